// Outputs written safely: the target changes only when a whole file is
// committed, a dropped output or a failed write leaves it byte for byte, the
// paths an output may not take are refused before anything is made, and the
// exit path removes what is still being written.
#include "desktop/platform/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"
#include "core/tests/child_process.hpp"
#include "core/tests/test_files.hpp"

namespace lumivane::platform {
namespace {

namespace fs = std::filesystem;
using core::testing::in_child;
using core::testing::listing;
using core::testing::read_file;
using core::testing::write_file;

const std::vector<std::uint8_t> kOld = {'o', 'l', 'd'};
const std::vector<std::uint8_t> kNew = {'n', 'e', 'w', ' ', 'o', 'n', 'e'};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class OutputFileTest : public ::testing::Test {
 protected:
  const core::testing::TempDir dir_;
};

TEST_F(OutputFileTest, TheTargetChangesOnlyWhenTheWholeFileIsCommitted) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "a new file");
    const fs::path target = dir_ / (existed ? "old.img" : "new.img");
    if (existed) write_file(target, kOld);
    auto out = OutputFile::create(target);
    ASSERT_TRUE(out) << out.error();
    // A hidden sibling in the same folder, so the rename never crosses file systems.
    EXPECT_EQ(out->temp_path().parent_path(), dir_.path());
    EXPECT_TRUE(out->temp_path().filename().string().starts_with(".lumivane-"));
    write_all(out->fd(), kNew);
    EXPECT_EQ(fs::exists(target), existed);
    if (existed) {
      EXPECT_EQ(read_file(target), kOld);
    }

    ASSERT_TRUE(out->commit());
    EXPECT_EQ(read_file(target), kNew);
    EXPECT_FALSE(fs::exists(out->temp_path()));
    EXPECT_FALSE(out->commit()) << "an output is placed once";
  }
  EXPECT_EQ(listing(dir_.path()), (std::set<fs::path>{dir_ / "old.img", dir_ / "new.img"}));
}

TEST_F(OutputFileTest, ADroppedOrDiscardedOutputLeavesTheFolderAsItWas) {
  write_file(dir_ / "old.img", kOld);
  const std::set<fs::path> before = listing(dir_.path());
  for (const char* name : {"old.img", "new.img"}) {
    {
      auto dropped = OutputFile::create(dir_ / name);
      ASSERT_TRUE(dropped) << dropped.error();
      write_all(dropped->fd(), kNew);
    }
    auto discarded = OutputFile::create(dir_ / name);
    ASSERT_TRUE(discarded) << discarded.error();
    write_all(discarded->fd(), kNew);
    discarded->discard();
    EXPECT_FALSE(discarded->commit());
    EXPECT_EQ(listing(dir_.path()), before) << name;
  }
  EXPECT_EQ(read_file(dir_ / "old.img"), kOld);
}

TEST_F(OutputFileTest, AReplacedFileKeepsItsPermissions) {
  const fs::path target = dir_ / "private.img";
  write_file(target, kOld);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto out = OutputFile::create(target);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST_F(OutputFileTest, KeepNeverReplacesAFileEvenOneThatAppearsMeanwhile) {
  const fs::path taken = dir_ / "taken.avi";
  write_file(taken, kOld);
  auto refused = OutputFile::create(taken, ExistingFile::Keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "already exists: " + taken.string());

  const fs::path late = dir_ / "late.avi";
  auto out = OutputFile::create(late, ExistingFile::Keep);
  ASSERT_TRUE(out) << out.error();
  write_all(out->fd(), kNew);
  write_file(late, kOld);
  const auto placed = out->commit();
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "already exists: " + late.string());
  EXPECT_EQ(read_file(late), kOld);
  EXPECT_EQ(listing(dir_.path()), (std::set<fs::path>{taken, late}));

  auto fresh = OutputFile::create(dir_ / "fresh.avi", ExistingFile::Keep);
  ASSERT_TRUE(fresh) << fresh.error();
  write_all(fresh->fd(), kNew);
  ASSERT_TRUE(fresh->commit());
  EXPECT_EQ(read_file(dir_ / "fresh.avi"), kNew);
}

// Devices, folders and pipes are refused before anything is created; paths
// that cannot be made answer the system's text.
TEST_F(OutputFileTest, RefusesWhatCannotBeAnOutput) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  write_file(dir_ / "plain", kOld);
  struct Case {
    fs::path target;
    std::string text;
  };
  const Case cases[] = {
      {"/dev/null", "not a regular file: /dev/null"},
      {dir_ / "folder", "not a regular file: " + (dir_ / "folder").string()},
      {dir_ / "pipe", "not a regular file: " + (dir_ / "pipe").string()},
      {dir_ / "missing" / "out.img", os_error_text(ENOENT)},
      {dir_ / "plain" / "out.img", os_error_text(ENOTDIR)},
  };
  const std::set<fs::path> before = listing(dir_.path());
  for (const Case& c : cases) {
    for (const ExistingFile existing : {ExistingFile::Replace, ExistingFile::Keep}) {
      const auto out = OutputFile::create(c.target, existing);
      ASSERT_FALSE(out) << c.target;
      EXPECT_EQ(out.error(), c.text);
    }
  }
  EXPECT_EQ(listing(dir_.path()), before);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(OutputFileTest, AnOutputMayNotBeAnInputUnderAnyName) {
  write_file(dir_ / "light.tif", kOld);
  write_file(dir_ / "dark.tif", kOld);
  write_file(dir_ / "other.tif", kOld);
  fs::create_hard_link(dir_ / "light.tif", dir_ / "hard.tif");
  fs::create_symlink(dir_ / "dark.tif", dir_ / "link.tif");
  fs::create_directories(dir_ / "folder");
  const std::vector<std::string> lights = {(dir_ / "light.tif").string(),
                                           (dir_ / "missing.tif").string()};
  const std::vector<std::string> darks = {(dir_ / "dark.tif").string()};
  struct Case {
    fs::path target;
    std::optional<std::string> refusal;
  };
  const auto input = [](const fs::path& p) { return "output is one of the inputs: " + p.string(); };
  const Case cases[] = {
      {dir_ / "light.tif", input(dir_ / "light.tif")},
      {dir_ / "." / "light.tif", input(dir_ / "." / "light.tif")},
      {dir_ / "hard.tif", input(dir_ / "hard.tif")},
      {dir_ / "dark.tif", input(dir_ / "dark.tif")},
      {dir_ / "link.tif", input(dir_ / "link.tif")},
      {dir_ / "folder", "not a regular file: " + (dir_ / "folder").string()},
      {"/dev/null", "not a regular file: /dev/null"},
      {dir_ / "other.tif", std::nullopt},
      {dir_ / "new.tif", std::nullopt},
      {dir_ / "missing" / "x.tif", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto checked = check_output_path(c.target, {lights, darks});
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.target;
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      EXPECT_TRUE(checked) << c.target << ": " << checked.error();
    }
  }
}

// A write past the file-size limit fails as a full disk does.
TEST_F(OutputFileTest, AFailedWriteLeavesTheTargetByteForByte) {
  const fs::path target = dir_ / "kept.img";
  const std::vector<std::uint8_t> old(3000, 0x5A);
  write_file(target, old);
  const std::string answer = in_child(
      [&] {
        const auto written = write_output_file(target, std::vector<std::uint8_t>(5000, 1));
        return written ? std::string("written") : written.error();
      },
      1000);
  EXPECT_EQ(answer, os_error_text(EFBIG));
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{target});

  ASSERT_TRUE(write_output_file(target, kNew));
  EXPECT_EQ(read_file(target), kNew);
}

// The exit path runs no destructor: it removes every temporary itself and
// lets no new one begin. Run in a child, whose state ends with it.
TEST_F(OutputFileTest, TheExitPathRemovesEveryTemporaryStillOpen) {
  write_file(dir_ / "a.mp4", kOld);
  const std::string answer = in_child([&] {
    auto first = OutputFile::create(dir_ / "a.mp4");
    auto second = OutputFile::create(dir_ / "b.mp4");
    if (!first || !second) return std::string("not created");
    write_all(first->fd(), kNew);
    remove_pending_outputs();
    if (fs::exists(first->temp_path()) || fs::exists(second->temp_path())) {
      return std::string("a temporary is left");
    }
    const auto late = OutputFile::create(dir_ / "c.mp4");
    const auto placed = first->commit();
    return (late ? std::string("created") : late.error()) + " / " +
           (placed ? std::string("placed") : placed.error());
  });
  EXPECT_EQ(answer, "the program is closing / the program is closing");
  EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{dir_ / "a.mp4"});
  EXPECT_EQ(read_file(dir_ / "a.mp4"), kOld);
}

}  // namespace
}  // namespace lumivane::platform
