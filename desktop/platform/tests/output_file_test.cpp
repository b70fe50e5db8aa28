// Outputs written safely: the target changes only when a whole file is
// committed, a dropped output or a failed write leaves it byte for byte, the
// paths an output may not take are refused before anything is made, and the
// exit path removes what is still being written.
#include "desktop/platform/output_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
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
namespace output_file_tests {

namespace fs = std::filesystem;
using core::testing::in_child;
using core::testing::listing;
using core::testing::read_file;
using core::testing::write_file;

// The two contents differ in length as well as in bytes, 3 against 7, so a target that was partly
// overwritten or only truncated matches neither.
const std::vector<std::uint8_t> kOld = {'o', 'l', 'd'};
const std::vector<std::uint8_t> kNew = {'n', 'e', 'w', ' ', 'o', 'n', 'e'};

// Follows links, since it uses stat. The mask 07777 keeps the set-id and sticky bits next to the
// nine permission bits. A failed stat is recorded as a test failure and the zeroed struct then
// gives mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Expects a single write to take all the bytes, so a short write fails the test too. The ASSERT
// returns from this helper only; the calling test runs on.
void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class OutputFileTest : public ::testing::Test {
 protected:
  // A fixture object is built for each test, so the listings compared below hold only what that
  // test itself made.
  const core::testing::TempDir dir_;
};

TEST_F(OutputFileTest, TheTargetChangesOnlyWhenTheWholeFileIsCommitted) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "a new file");
    const fs::path target = dir_ / (existed ? "old.img" : "new.img");
    if (existed) write_file(target, kOld);
    // Taken after the old file is in place. In the second pass it also holds old.img from the
    // first, so the comparison is against the folder as it stands and not against an empty one.
    const std::set<fs::path> before = listing(dir_.path());
    auto out = OutputFile::create(target);
    ASSERT_TRUE(out) << out.error();
    write_all(out->fd(), kNew);
    // Nothing shows in the folder until the file is whole.
    EXPECT_EQ(listing(dir_.path()), before);
    EXPECT_EQ(fs::exists(target), existed);
    if (existed) {
      EXPECT_EQ(read_file(target), kOld);
    }

    ASSERT_TRUE(out->commit());
    EXPECT_EQ(read_file(target), kNew);
    // A second commit must answer with an error and not place the file again.
    EXPECT_FALSE(out->commit()) << "an output is placed once";
  }
  EXPECT_EQ(listing(dir_.path()), (std::set<fs::path>{dir_ / "old.img", dir_ / "new.img"}));
}

TEST_F(OutputFileTest, ADroppedOrDiscardedOutputLeavesTheFolderAsItWas) {
  write_file(dir_ / "old.img", kOld);
  const std::set<fs::path> before = listing(dir_.path());
  for (const char* name : {"old.img", "new.img"}) {
    {
      // The block ends without commit or discard, so the destructor alone has to clean up.
      auto dropped = OutputFile::create(dir_ / name);
      ASSERT_TRUE(dropped) << dropped.error();
      write_all(dropped->fd(), kNew);
    }
    auto discarded = OutputFile::create(dir_ / name);
    ASSERT_TRUE(discarded) << discarded.error();
    write_all(discarded->fd(), kNew);
    discarded->discard();
    // A discarded output stays discarded: a later commit fails instead of bringing the bytes back.
    EXPECT_FALSE(discarded->commit());
    EXPECT_EQ(listing(dir_.path()), before) << name;
  }
  EXPECT_EQ(read_file(dir_ / "old.img"), kOld);
}

TEST_F(OutputFileTest, AReplacedFileKeepsItsPermissions) {
  const fs::path target = dir_ / "private.img";
  write_file(target, kOld);
  // chmod is not subject to the umask, so the file has exactly 0640 whatever environment the test
  // runs in.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto out = OutputFile::create(target);
  ASSERT_TRUE(out) << out.error();
  // Nothing was written, so this places an empty file over the old one. Only the mode matters
  // here: it has to come from the replaced file.
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST_F(OutputFileTest, KeepNeverReplacesAFileEvenOneThatAppearsMeanwhile) {
  const fs::path taken = dir_ / "taken.avi";
  write_file(taken, kOld);
  // With Keep, a name already in use is refused at creation, before the caller spends work on the
  // contents.
  auto refused = OutputFile::create(taken, ExistingFile::Keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "already exists: " + taken.string());

  const fs::path late = dir_ / "late.avi";
  auto out = OutputFile::create(late, ExistingFile::Keep);
  ASSERT_TRUE(out) << out.error();
  write_all(out->fd(), kNew);
  // The file appears after create has accepted the name, so only a check made as part of the
  // commit can notice it.
  write_file(late, kOld);
  const auto placed = out->commit();
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "already exists: " + late.string());
  EXPECT_EQ(read_file(late), kOld);
  // The failed commit also leaves no temporary beside the two files.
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
  // Opening a pipe for writing can block until a reader comes, so a create that opened its target
  // before looking at its kind could hang here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  write_file(dir_ / "plain", kOld);
  struct Case {
    fs::path target;
    std::string text;
  };
  // The last two cases differ in the parent: "missing" does not exist and is not created on the
  // way, which gives ENOENT, while "plain" is a regular file used as a folder, which gives
  // ENOTDIR.
  const Case cases[] = {
      {"/dev/null", "not a regular file: /dev/null"},
      {dir_ / "folder", "not a regular file: " + (dir_ / "folder").string()},
      {dir_ / "pipe", "not a regular file: " + (dir_ / "pipe").string()},
      {dir_ / "missing" / "out.img", os_error_text(ENOENT)},
      {dir_ / "plain" / "out.img", os_error_text(ENOTDIR)},
  };
  const std::set<fs::path> before = listing(dir_.path());
  for (const Case& c : cases) {
    // Both modes must give the same text. Under Keep the folder, the pipe and the device do exist,
    // yet the answer is "not a regular file" and not "already exists".
    for (const ExistingFile existing : {ExistingFile::Replace, ExistingFile::Keep}) {
      const auto out = OutputFile::create(c.target, existing);
      ASSERT_FALSE(out) << c.target;
      EXPECT_EQ(out.error(), c.text);
    }
  }
  EXPECT_EQ(listing(dir_.path()), before);
  // The device lies outside the listed folder, so the listing could not show that it had been
  // replaced by a plain file.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(OutputFileTest, AnOutputMayNotBeAnInputUnderAnyName) {
  write_file(dir_ / "light.tif", kOld);
  write_file(dir_ / "dark.tif", kOld);
  write_file(dir_ / "other.tif", kOld);
  // A hard link is the same file under a second name with nothing pointing back to the first, so
  // comparing path texts or resolving links would not find the match.
  fs::create_hard_link(dir_ / "light.tif", dir_ / "hard.tif");
  fs::create_symlink(dir_ / "dark.tif", dir_ / "link.tif");
  fs::create_directories(dir_ / "folder");
  // An input that does not exist must not make the check fail: the accepted targets below are
  // tested with missing.tif in the list.
  const std::vector<std::string> lights = {(dir_ / "light.tif").string(),
                                           (dir_ / "missing.tif").string()};
  const std::vector<std::string> darks = {(dir_ / "dark.tif").string()};
  struct Case {
    fs::path target;
    // Empty when the path is accepted.
    std::optional<std::string> refusal;
  };
  // The message quotes the target as the caller gave it, not the input it matches: hard.tif is
  // reported as hard.tif although light.tif is the input.
  const auto input = [](const fs::path& p) { return "output is one of the inputs: " + p.string(); };
  // The last case passes here although its parent folder is missing. This check answers only for
  // inputs and for the kind of file; the missing folder comes up when the output is created.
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
    // The inputs come as several lists. dark.tif stands in the second one, so a check that stopped
    // after the first would let it through.
    const auto checked = check_output_path(c.target, {lights, darks});
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.target;
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      // The text after the macro is evaluated only on failure, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(checked) << c.target << ": " << checked.error();
    }
  }
}

// A write past the file-size limit fails as a full disk does.
TEST_F(OutputFileTest, AFailedWriteLeavesTheTargetByteForByte) {
  const fs::path target = dir_ / "kept.img";
  // The old content is filled with 0x5A and the new with 1, so a single replaced byte would show,
  // and 3000 bytes against 5000 shows a changed length.
  const std::vector<std::uint8_t> old(3000, 0x5A);
  write_file(target, old);
  const std::string answer = in_child(
      [&] {
        // The result travels back as text, because a failed expectation inside the child would not
        // be counted in the parent.
        const auto written = write_output_file(target, std::vector<std::uint8_t>(5000, 1));
        return written ? std::string("written") : written.error();
      },
      1000);
  EXPECT_EQ(answer, os_error_text(EFBIG));
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{target});

  // The parent is not under the child's limit, so the same target can be replaced here, which
  // shows that the failed attempt left nothing in the way.
  ASSERT_TRUE(write_output_file(target, kNew));
  EXPECT_EQ(read_file(target), kNew);
}

// Under a file-size limit the program lives on and the write fails with the
// system's text; without the start's call the signal would end the child.
TEST_F(OutputFileTest, AFileSizeLimitIsAWriteErrorNotTheEnd) {
  const fs::path target = dir_ / "big.img";
  // Carries the child's answer to the parent, as the two share no memory after the fork.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_DFL);
    // The order matters: the default action is restored just before, since an ignored signal stays
    // ignored across fork and would let the test pass even if this call did nothing.
    ignore_file_size_signal();
    // Both the soft and the hard limit are 1000 bytes and the output is 5000. The system may first
    // accept the part that fits; the write that starts at the limit fails with EFBIG.
    const rlimit limit{1000, 1000};
    // Leaves through _exit, as the child does below, so the copied fixture is not torn down in the
    // child. The pipe then stays empty and the parent's comparison of the answer fails.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const auto written = write_output_file(target, std::vector<std::uint8_t>(5000, 1));
    const std::string answer = written ? std::string("written") : written.error();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer(256, '\0');
  // Blocks until the child answers or its end of the pipe closes. The parent has to close its own
  // write end first, or a child that died silently would leave this read waiting for good.
  const ssize_t got = ::read(fds[0], answer.data(), answer.size());
  ::close(fds[0]);
  // End of file gives 0 and a failed read gives -1; both become an empty answer, which cannot
  // match the expected text.
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(answer, os_error_text(EFBIG));
  // The target did not exist before, so an empty folder shows that neither a cut-off file nor a
  // temporary was left.
  EXPECT_TRUE(listing(dir_.path()).empty());
}

// The exit path runs no destructor: it removes every temporary itself and
// lets no new one begin. Run in a child, whose state ends with it.
TEST_F(OutputFileTest, TheExitPathRemovesEveryTemporaryStillOpen) {
  write_file(dir_ / "a.mp4", kOld);
  const std::string answer = in_child([&] {
    // Two outputs are open at once, one over an existing file and one under a new name, so
    // removing only the latest would not do.
    auto first = OutputFile::create(dir_ / "a.mp4");
    auto second = OutputFile::create(dir_ / "b.mp4");
    if (!first || !second) return std::string("not created");
    write_all(first->fd(), kNew);
    remove_pending_outputs();
    if (listing(dir_.path()) != std::set<fs::path>{dir_ / "a.mp4"}) {
      return std::string("a temporary is left");
    }
    // The two refusals are separate: a new output may not begin, and one opened before the call
    // may not be committed. Both texts are joined into the one answer the child can return.
    const auto late = OutputFile::create(dir_ / "c.mp4");
    const auto placed = first->commit();
    return (late ? std::string("created") : late.error()) + " / " +
           (placed ? std::string("placed") : placed.error());
  });
  EXPECT_EQ(answer, "the program is closing / the program is closing");
  EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{dir_ / "a.mp4"});
  EXPECT_EQ(read_file(dir_ / "a.mp4"), kOld);
}

// A writer killed before it commits leaves the folder as it was: no hidden
// temporary, however much it had written.
TEST_F(OutputFileTest, AKilledWriterLeavesNothingInTheFolder) {
  write_file(dir_ / "kept.img", kOld);
  const std::set<fs::path> before = listing(dir_.path());
  for (const char* name : {"kept.img", "new.img"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto out = OutputFile::create(dir_ / name);
      // The result is ignored on purpose: a failed create or write still ends in the kill, and the
      // parent judges only the folder.
      if (out) (void)::write(out->fd(), kNew.data(), kNew.size());
      ::raise(SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a real kill from the child reaching _exit(1). SIGKILL cannot be caught, so no
    // destructor or handler has run.
    ASSERT_TRUE(WIFSIGNALED(status)) << name;
    EXPECT_EQ(listing(dir_.path()), before) << name;
  }
  EXPECT_EQ(read_file(dir_ / "kept.img"), kOld);
}

// A target that is a symbolic link: the file it names takes the new bytes
// and the link stays a link, also when it dangles or names another link.
TEST_F(OutputFileTest, WritingThroughALinkKeepsTheLink) {
  fs::create_directories(dir_ / "real");
  write_file(dir_ / "real" / "a.lmv", kOld);
  // A relative link is resolved from the folder that holds it, not from the working directory.
  // This one and the dangling one below would land elsewhere if that were mixed up.
  fs::create_symlink("real/a.lmv", dir_ / "rel.lmv");
  fs::create_symlink(dir_ / "rel.lmv", dir_ / "chain.lmv");
  fs::create_symlink("real/b.lmv", dir_ / "dangling.lmv");
  struct Case {
    fs::path link;
    fs::path lands_on;
  };
  const Case cases[] = {
      {dir_ / "rel.lmv", dir_ / "real" / "a.lmv"},
      {dir_ / "chain.lmv", dir_ / "real" / "a.lmv"},
      {dir_ / "dangling.lmv", dir_ / "real" / "b.lmv"},
  };
  for (const Case& c : cases) {
    // The first two cases land on the same file. Without this reset the chain case would find the
    // bytes the first case had written.
    write_file(dir_ / "real" / "a.lmv", kOld);
    ASSERT_TRUE(write_output_file(c.link, kNew)) << c.link;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(read_file(c.lands_on), kNew) << c.link;
  }
  // b.lmv was made through the dangling link, and no temporary stays in the folder where the files
  // really are.
  EXPECT_EQ(listing(dir_ / "real"),
            (std::set<fs::path>{dir_ / "real" / "a.lmv", dir_ / "real" / "b.lmv"}));
  // The link names itself, so following it never ends and the system's ELOOP text is expected.
  fs::create_symlink("loop.lmv", dir_ / "loop.lmv");
  const auto looped = write_output_file(dir_ / "loop.lmv", kNew);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), os_error_text(ELOOP));
}

// The system would act on the path up to its NUL: refused whole instead.
TEST_F(OutputFileTest, APathWithANulIsRefusedAndNothingIsWritten) {
  write_file(dir_ / "x.jpg", kOld);
  const std::set<fs::path> before = listing(dir_.path());
  // The explicit length keeps the NUL and what follows: 6 characters, the NUL and 4 more make 11.
  // Without it the string would end at the NUL and be an ordinary path to x.jpg.
  const fs::path cut(dir_.path().string() + std::string("/x.jpg\0.png", 11));
  const fs::path gone(dir_.path().string() + std::string("/new.lmv\0/../x", 14));
  for (const fs::path& target : {cut, gone}) {
    // The three entry points are asked separately, so each has to refuse the path with the same
    // text.
    EXPECT_EQ(check_output_path(target, {}).error(), "the path contains a NUL character");
    const auto out = OutputFile::create(target);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the path contains a NUL character");
    EXPECT_EQ(write_output_file(target, kNew).error(), "the path contains a NUL character");
  }
  EXPECT_EQ(listing(dir_.path()), before);
  EXPECT_EQ(read_file(dir_ / "x.jpg"), kOld);
}

// Only our own stale leftovers go: the exact name, a regular file, a minute
// old; never a folder, a link or a file of another name.
TEST_F(OutputFileTest, TheSweepRemovesOnlyOldLeftoversOfOurOwn) {
  // Sets the times of the entry itself: with AT_SYMLINK_NOFOLLOW the link is aged, and not the
  // file it names.
  const auto age = [](const fs::path& path, int seconds) {
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // The swept name has 16 lowercase hexadecimal digits. The uppercase and the 4-digit variants are
  // near misses that have to stay.
  const fs::path stale = dir_ / ".lumivane-0123456789abcdef.tmp";
  const fs::path fresh = dir_ / ".lumivane-fedcba9876543210.tmp";
  const fs::path upper = dir_ / ".lumivane-0123456789ABCDEF.tmp";
  const fs::path short_name = dir_ / ".lumivane-0123.tmp";
  const fs::path folder = dir_ / ".lumivane-00000000000000aa.tmp";
  const fs::path link = dir_ / ".lumivane-00000000000000bb.tmp";
  const fs::path kept = dir_ / "session.json";
  for (const fs::path& file : {stale, fresh, upper, short_name, kept}) write_file(file, kOld);
  fs::create_directory(folder);
  fs::create_symlink(kept, link);
  // Only fresh is left out: its name and kind both fit, so its age alone keeps it. The others are
  // an hour old, so those that stay do so for their name or kind.
  for (const fs::path& old : {stale, upper, short_name, folder, link, kept}) age(old, 3600);
  sweep_output_leftovers(dir_.path());
  EXPECT_EQ(listing(dir_.path()),
            (std::set<fs::path>{fresh, upper, short_name, folder, link, kept}));
  EXPECT_EQ(read_file(kept), kOld);
  // A folder that does not exist is passed over quietly; an exception here would fail the test.
  sweep_output_leftovers(dir_ / "missing");
}

}  // namespace output_file_tests
}  // namespace lumivane::platform
