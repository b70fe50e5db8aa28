// Private temporary files: where the private directory goes, what it takes
// for a directory to count as private, and files that never have a name
// another process could open or replace.
#include "desktop/platform/temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/support/os_error.hpp"
#include "core/tests/test_files.hpp"

namespace lumivane::platform {
namespace temp_files_tests {

namespace fs = std::filesystem;

class TempFilesTest : public ::testing::Test {
 protected:
  // Uses lstat, so a link would be reported as itself and not as the directory it names.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  const core::testing::TempDir dir_;
};

TEST(PrivateTempLocation, PrefersTheRuntimeFolderThenTmpdirThenTmp) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* expected;
  };
  // A relative value counts as not set: with "run" as runtime folder the choice falls to /var/tmp,
  // and with "tmp" as TMPDIR to /tmp. The user id 1000 ends the name in every case.
  const Case cases[] = {
      {"runtime folder",
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}},
       "/run/user/1000/lumivane-1000"},
      {"relative runtime folder",
       {{"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "/var/tmp"}},
       "/var/tmp/lumivane-1000"},
      {"TMPDIR", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/lumivane-1000"},
      {"relative TMPDIR", {{"TMPDIR", "tmp"}}, "/tmp/lumivane-1000"},
      {"nothing set", {}, "/tmp/lumivane-1000"},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the test neither reads nor changes the real one. A
    // variable that is not set answers with an empty string.
    const auto env = [&](std::string_view name) {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(private_temp_location(env, 1000), fs::path(c.expected)) << c.name;
  }
}

TEST_F(TempFilesTest, APrivateDirectoryIsMadeOrMadePrivate) {
  const fs::path fresh = dir_ / "fresh";
  ASSERT_TRUE(ensure_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  // Set explicitly, because the umask would narrow the mode given at creation. An existing
  // directory open to everyone is tightened to 0700, not refused.
  fs::permissions(open, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);
}

TEST_F(TempFilesTest, ALinkOrAFileIsNoPrivateDirectory) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  // Wide open on purpose: had the link been followed, the directory behind it would now be 0700.
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_directory_symlink(elsewhere, dir_ / "link");
  const auto linked = ensure_private_dir(dir_ / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), os_error_text(ENOTDIR));  // O_NOFOLLOW with O_DIRECTORY
  EXPECT_EQ(mode_of(elsewhere), 0777u);               // the link's target is left alone

  std::ofstream(dir_ / "file") << "x";
  const auto file = ensure_private_dir(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), os_error_text(ENOTDIR));
}

// A link count of 0 means that no folder holds a name for the file; it lives only as long as a
// descriptor is open. An ASSERT here ends the helper, not the calling test.
void expect_private_and_nameless(const UniqueFd& fd) {
  ASSERT_TRUE(fd);
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);
  // Readable and writable through the descriptor alone.
  const char text[] = "state";
  // Reads and writes at offset 0 without using the file position, so no seek is needed between
  // them. The size counts the closing NUL, 6 bytes in all, which ends the string read back.
  ASSERT_EQ(::pwrite(fd.get(), text, sizeof text, 0), static_cast<ssize_t>(sizeof text));
  char back[sizeof text] = {};
  ASSERT_EQ(::pread(fd.get(), back, sizeof back, 0), static_cast<ssize_t>(sizeof back));
  EXPECT_STREQ(back, text);
}

TEST_F(TempFilesTest, AnUnnamedFileLeavesNoEntry) {
  int names = 0;
  // The callback gives a new name on each call, states-1.bin and then states-2.bin. Nothing below
  // depends on how often it is asked.
  auto fd = create_unnamed_file(dir_.path(),
                                [&] { return "states-" + std::to_string(++names) + ".bin"; });
  ASSERT_TRUE(fd) << fd.error();
  expect_private_and_nameless(*fd);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(TempFilesTest, TheNamedWayIsUnlinkedAtOnce) {
  auto fd = create_unlinked_file(dir_.path(), "states-1.bin");
  ASSERT_TRUE(fd) << fd.error();
  expect_private_and_nameless(*fd);
  // The descriptor is still open here, so the folder is empty because the name is already gone and
  // not because the file was closed.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Something already at the name, a link planted there included, is never
// opened, followed or changed.
TEST_F(TempFilesTest, TheNamedWayRefusesAnythingAtItsName) {
  std::ofstream(dir_ / "taken.bin") << "someone's";
  const auto taken = create_unlinked_file(dir_.path(), "taken.bin");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), os_error_text(EEXIST));
  std::ifstream kept(dir_ / "taken.bin");
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "someone's");

  // The link dangles: a create that followed it would make target.bin, which the last check would
  // find. Exclusive creation treats the link itself as an existing entry, hence EEXIST.
  fs::create_symlink(dir_ / "target.bin", dir_ / "planted.bin");
  const auto planted = create_unlinked_file(dir_.path(), "planted.bin");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), os_error_text(EEXIST));
  EXPECT_FALSE(fs::exists(dir_ / "target.bin"));
}

}  // namespace temp_files_tests
}  // namespace lumivane::platform
