/*
 * Checks the shell's start-up helpers: reading switches, finding and creating the thumbnail
 * folder, the fixed texts and the way the process ends. Environment values come from a map wrapped
 * as an EnvLookup, so the tests that read them do not depend on the machine's own variables. The
 * folder tests each get a new temporary directory, and the exit test runs in a child process
 * because the call under test does not return.
 */
#include "desktop/shell/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "desktop/shell/app_config.hpp"

namespace lumivane::shell {
namespace startup_tests {

namespace fs = std::filesystem;

// The map is moved into the closure, so the lookup stays valid after this returns. An unset name
// reads as an empty string.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) {
    const auto it = values.find(std::string(name));
    return it == values.end() ? std::string() : it->second;
  };
}

TEST(Options, SwitchesFromArgumentsAndEnvironment) {
  char program[] = "lumivane";
  char automation[] = "--automation";
  char other[] = "--gtk-debug=x";
  char* args[] = {program, other, automation};
  const ShellOptions all =
      read_options(args, env_of({{"LUMIVANE_TEST_HOOKS", "1"}, {"LUMIVANE_DEVTOOLS", "1"}}));
  EXPECT_TRUE(all.automation);
  EXPECT_TRUE(all.test_hooks);
  EXPECT_TRUE(all.devtools);

  char* plain_args[] = {program};
  // Just the exact text "1" turns a switch on; "1 " would catch trimming or a prefix match.
  for (const char* value : {"", "0", "true", "yes", "1 "}) {
    const ShellOptions plain = read_options(
        plain_args, env_of({{"LUMIVANE_TEST_HOOKS", value}, {"LUMIVANE_DEVTOOLS", value}}));
    EXPECT_FALSE(plain.automation);
    EXPECT_FALSE(plain.test_hooks) << value;
    EXPECT_FALSE(plain.devtools) << value;
  }
}

TEST(ThumbsDirectory, UnderTheUsersCacheFolder) {
  EXPECT_EQ(*thumbs_directory(env_of({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}})),
            "/c/com.lumivane.desktop/thumbs");
  EXPECT_EQ(*thumbs_directory(env_of({{"HOME", "/h"}})), "/h/.cache/com.lumivane.desktop/thumbs");
  EXPECT_EQ(*thumbs_directory(env_of({{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.cache/com.lumivane.desktop/thumbs");  // relative values are ignored
  EXPECT_EQ(thumbs_directory(env_of({})).error(), "unknown path");
}

class CreateDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
    // real name.
    std::string pattern = (fs::temp_directory_path() / "lumivane-shell-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(CreateDirectoriesTest, MakesMissingParentsAndKeepsExistingOnes) {
  const std::string thumbs = (root / "cache/com.lumivane.desktop/thumbs").string();
  ASSERT_TRUE(create_directories(thumbs));
  EXPECT_TRUE(fs::is_directory(thumbs));
  for (const fs::path& made :
       {root / "cache", root / "cache/com.lumivane.desktop", fs::path(thumbs)}) {
    // Equality with 0700, so a group or other bit on a created parent fails too.
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
  std::ofstream(fs::path(thumbs) / "kept.jpg") << "x";
  ASSERT_TRUE(create_directories(thumbs));  // an existing directory is used unchanged
  EXPECT_TRUE(fs::exists(fs::path(thumbs) / "kept.jpg"));
  EXPECT_TRUE(create_directories(thumbs + "/"));
}

TEST_F(CreateDirectoriesTest, AFileInTheWayFailsWithTheSystemsText) {
  std::ofstream(root / "thumbs") << "not a folder";
  const auto blocked = create_directories((root / "thumbs").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
  // Here the file is a parent of the target, not the target itself, hence error 20 instead of 17.
  const auto below = create_directories((root / "thumbs/deeper").string());
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Not a directory (os error 20)");
}

TEST(Startup, FixedTexts) {
  EXPECT_EQ(setup_failure_text("unknown path"),
            "Failed to setup app: error encountered during setup hook: unknown path");
  EXPECT_EQ(std::string(kMainTitle), "Lumivane " + std::string(kVersion));
  EXPECT_EQ(std::to_string(kVersionParts[0]) + "." + std::to_string(kVersionParts[1]) + "." +
                std::to_string(kVersionParts[2]),
            kVersion);
  EXPECT_EQ(kStartupFailure, 101);
}

struct LoudAtExit {
  ~LoudAtExit() { std::fputs("static destructor ran\n", stderr); }
};

[[noreturn]] void write_buffered_then_end() {
  // Constructed on reaching this line, which registers its destructor for a normal exit.
  static LoudAtExit loud;
  static char buffer[256];
  // stderr is normally unbuffered; with full buffering the text stays in memory unless end_process
  // flushes it.
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  std::fputs("flushed", stderr);
  end_process(7);
}

TEST(EndProcessDeathTest, FlushesThenEndsWithoutStaticDestructors) {
  // The anchors cover the whole output: a missing flush leaves it empty, and a static destructor
  // would add its line.
  EXPECT_EXIT(write_buffered_then_end(), ::testing::ExitedWithCode(7), "^flushed$");
}

}  // namespace startup_tests
}  // namespace lumivane::shell
