// The autosaved session, project files and the About box's pages through the
// dispatcher: every answer and rejection text, a document that survives a
// failed or interrupted save byte for byte, and only the two fixed addresses
// reaching the browser.
#include "desktop/app/session_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"
#include "core/tests/child_process.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/about_links.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::app {
namespace session_tests {

using testing::ok;
using testing::rejected;

namespace fs = std::filesystem;
using core::testing::in_child;
using core::testing::listing;
using core::testing::read_file;
using core::testing::write_file;
using platform::Reply;
using testing::AppHarness;

std::string text_of(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  return Json(std::map<std::string, Json>(members));
}

// Sets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class SessionTest : public ::testing::Test {
 protected:
  const core::testing::TempDir dir_;
  const fs::path data_ = dir_.path() / "data";
  const fs::path folder_ = data_ / "com.lumivane.desktop";
  const fs::path session_ = folder_ / "session.json";
  ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
  AppHarness app_;

  Reply save(const std::string& json) {
    return app_.invoke("save_session", args({{"json", json}}).dump());
  }
  Reply write(const fs::path& path, const std::string& json) {
    return app_.invoke("write_project", args({{"path", path.string()}, {"json", json}}).dump());
  }
  Reply read(const fs::path& path) {
    return app_.invoke("read_project", args({{"path", path.string()}}).dump());
  }
};

TEST(SessionFolder, FollowsTheDataHomeThenTheHomeFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;  // nothing: "unknown path"
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/com.lumivane.desktop"},
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/com.lumivane.desktop"},
      {{{"HOME", "/h"}}, "/h/.local/share/com.lumivane.desktop"},
      {{{"XDG_DATA_HOME", "rel"}}, std::nullopt},
      {{{"HOME", "rel"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto folder = session_folder([&](std::string_view name) {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    });
    if (c.folder) {
      ASSERT_TRUE(folder) << *c.folder;
      EXPECT_EQ(folder->string(), *c.folder);
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error(), "unknown path");
    }
  }
}

TEST_F(SessionTest, AFreshInstallationHasNoSessionAndLoadingCreatesNothing) {
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok("null"));
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(app_.invoke("clear_session", "{}"), ok("null"));
  EXPECT_EQ(app_.invoke("clear_session", "{}"), ok("null"));
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(SessionTest, ASavedSessionComesBackByteForByte) {
  const std::string json = "{\"lights\":[\"/p/\xC3\xA9toile.jpg\"],\"n\":1}";
  EXPECT_EQ(save(json), ok("null"));
  EXPECT_EQ(text_of(session_), json);  // nothing added, no line end
  struct stat info {};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok(Json(json).dump()));
  EXPECT_EQ(listing(folder_), std::set<fs::path>{session_});

  EXPECT_EQ(save("{}"), ok("null"));
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok(R"("{}")"));
  EXPECT_EQ(app_.invoke("clear_session", "{}"), ok("null"));
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok("null"));
  EXPECT_EQ(app_.invoke("clear_session", "{}"), ok("null"));
}

TEST_F(SessionTest, AnUnreadableSessionLoadsAsNone) {
  fs::create_directories(folder_);
  write_file(session_, {'{', 0xFF, '}'});
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok("null"));
  fs::remove(session_);
  fs::create_directory(session_);  // a folder where the file should be
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok("null"));
  EXPECT_EQ(app_.invoke("clear_session", "{}"), rejected(os_error_text(EISDIR)));
  EXPECT_EQ(save("{}"), rejected("not a regular file: " + session_.string()));
}

TEST(SessionWithoutFolder, SavingAndClearingNeedAKnownFolder) {
  const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  AppHarness app;
  EXPECT_EQ(app.invoke("save_session", R"({"json": "{}"})"), rejected("unknown path"));
  EXPECT_EQ(app.invoke("clear_session", "{}"), rejected("unknown path"));
  EXPECT_EQ(app.invoke("load_session", "{}"), ok("null"));
}

TEST_F(SessionTest, ProjectsAreReadAndWrittenWhole) {
  const fs::path project = dir_.path() / "night.lmv";
  const std::string json = "{\n  \"version\": 1\n}";
  EXPECT_EQ(write(project, json), ok("null"));
  EXPECT_EQ(text_of(project), json);
  EXPECT_EQ(read(project), ok(Json(json).dump()));
  EXPECT_EQ(write(project, "{}"), ok("null"));
  EXPECT_EQ(read(project), ok(R"("{}")"));
  EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{project});
}

TEST_F(SessionTest, ProjectFailuresGiveTheirTexts) {
  const fs::path bad = dir_.path() / "bad.lmv";
  write_file(bad, {'{', 0xC3, 0x28, '}'});
  const fs::path missing_folder = dir_.path() / "gone" / "x.lmv";
  struct Case {
    const char* what;
    Reply reply;
    Reply expected;
  };
  const Case cases[] = {
      {"bytes that are not UTF-8", read(bad), rejected("stream did not contain valid UTF-8")},
      {"a missing file", read(dir_.path() / "none.lmv"), rejected(os_error_text(ENOENT))},
      {"a folder", read(dir_.path()), rejected(os_error_text(EISDIR))},
      {"a folder that does not exist", write(missing_folder, "{}"),
       rejected(os_error_text(ENOENT))},
      {"onto a folder", write(dir_.path(), "{}"),
       rejected("not a regular file: " + dir_.path().string())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, c.expected) << c.what;
  EXPECT_FALSE(fs::exists(missing_folder.parent_path()));
  EXPECT_EQ(app_.invoke("write_project", R"({"path": "/tmp/x.lmv"})"),
            rejected("invalid args `json` for command `write_project`: "
                     "command write_project missing required key json"));
}

// A save that fails half-way (the disk fills) leaves the earlier document as
// it was and no temporary beside it; the limit applies to a child only.
TEST_F(SessionTest, AFailedSaveLeavesTheOldDocumentByteForByte) {
  const fs::path project = dir_.path() / "kept.lmv";
  const std::string old_project(3000, 'o');
  const std::string old_session(3000, 's');
  ASSERT_EQ(write(project, old_project), ok("null"));
  ASSERT_EQ(save(old_session), ok("null"));
  const std::string big(8000, 'n');
  const std::string answers = in_child(
      [&] {
        const Reply project_reply = write(project, big);
        const Reply session_reply = save(big);
        return project_reply.body + "|" + session_reply.body;
      },
      5000);
  EXPECT_EQ(answers, os_error_text(EFBIG) + "|" + os_error_text(EFBIG));
  EXPECT_EQ(text_of(project), old_project);
  EXPECT_EQ(text_of(session_), old_session);
  EXPECT_EQ(listing(dir_.path()), (std::set<fs::path>{project, data_, folder_, session_}));
}

// However a save is interrupted, the file holds one whole document.
TEST_F(SessionTest, AKilledSaverLeavesAWholeDocument) {
  const fs::path project = dir_.path() / "loop.lmv";
  const std::string first(200000, 'a');
  const std::string second(300000, 'b');
  ASSERT_EQ(write(project, first), ok("null"));
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        (void)write(project, i % 2 == 0 ? second : first);
        (void)save(i % 2 == 0 ? second : first);
      }
    }
    // Stops the saver at a different point of its loop each round.
    ::usleep(static_cast<useconds_t>(2000 + round * 1700));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string found = text_of(project);
    EXPECT_TRUE(found == first || found == second) << "round " << round << ": " << found.size();
    if (fs::exists(session_)) {
      const std::string session = text_of(session_);
      EXPECT_TRUE(session == first || session == second) << "round " << round;
    }
  }
}

// What is not a regular file is refused at once, without waiting for a pipe's writer or
// reading a device without end; a file past the size limit likewise.
TEST_F(SessionTest, ReadingRefusesWhatIsNotARegularFileAtOnce) {
  const fs::path pipe = dir_.path() / "pipe.lmv";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = dir_.path() / "zero.lmv";
  fs::create_symlink("/dev/zero", zero);
  const fs::path big = dir_.path() / "big.lmv";
  {
    std::ofstream out(big);
    out << '{';
  }
  fs::resize_file(big, kMaxTextFileBytes + 1);
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {pipe, "not a regular file: " + pipe.string()},
      {zero, "not a regular file: " + zero.string()},
      {big, "the file is larger than 64 MiB, too large for a project"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.path), rejected(c.text)) << c.path;

  // A session file that is a pipe does not hold the start-up either.
  fs::create_directories(folder_);
  ASSERT_EQ(::mkfifo(session_.c_str(), 0600), 0);
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok("null"));
}

// The system would act on the path up to its NUL: nothing is read or written.
TEST_F(SessionTest, APathWithANulIsRefused) {
  const fs::path kept = dir_.path() / "a.lmv";
  write_file(kept, {'{', '}'});
  const fs::path cut(kept.string() + std::string("\0/../x", 6));
  EXPECT_EQ(write(cut, "{\"lost\":1}"), rejected("the path contains a NUL character"));
  EXPECT_EQ(read(cut), rejected("the path contains a NUL character"));
  EXPECT_EQ(text_of(kept), "{}");
  EXPECT_EQ(listing(dir_.path()), std::set<fs::path>{kept});
}

// Some editors begin a UTF-8 file with a byte-order mark; the document is what follows.
TEST_F(SessionTest, AProjectWithAByteOrderMarkIsRead) {
  const fs::path project = dir_.path() / "bom.lmv";
  write_file(project, {0xEF, 0xBB, 0xBF, '{', '}'});
  EXPECT_EQ(read(project), ok(R"("{}")"));
  write_file(project, {0xEF, 0xBB, '{', '}'});  // a cut mark is no text
  EXPECT_EQ(read(project), rejected("stream did not contain valid UTF-8"));
}

// A project path that is a link: the file it names takes the document, the link stays.
TEST_F(SessionTest, WritingAProjectThroughALinkKeepsTheLink) {
  fs::create_directories(dir_.path() / "real");
  const fs::path file = dir_.path() / "real" / "night.lmv";
  write_file(file, {'{', '}'});
  const fs::path link = dir_.path() / "night.lmv";
  fs::create_symlink(file, link);
  EXPECT_EQ(write(link, "{\"n\":2}"), ok("null"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(text_of(file), "{\"n\":2}");
  EXPECT_EQ(read(link), ok(Json("{\"n\":2}").dump()));
}

// The program's data folder may be a link to a folder of the same user; the session is
// saved into the folder it names, which becomes private.
TEST_F(SessionTest, ADataFolderThatIsALinkWorks) {
  const fs::path real = dir_.path() / "elsewhere";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(data_);
  fs::create_symlink(real, folder_);
  EXPECT_EQ(save("{\"a\":1}"), ok("null"));
  EXPECT_TRUE(fs::is_symlink(folder_));
  EXPECT_EQ(text_of(real / "session.json"), "{\"a\":1}");
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(app_.invoke("load_session", "{}"), ok(Json("{\"a\":1}").dump()));

  // A link to something that is not a folder still fails with the system's text.
  fs::remove(folder_);
  write_file(dir_.path() / "plain", {'x'});
  fs::create_symlink(dir_.path() / "plain", folder_);
  EXPECT_EQ(save("{}"), rejected(os_error_text(ENOTDIR)));
}

// Saves that a killed program left half done go at the next start, and nothing else.
TEST_F(SessionTest, TheStartUpSweepRemovesOldLeftoversOfSaves) {
  fs::create_directories(folder_);
  const fs::path leftover = folder_ / ".lumivane-00112233445566ff.tmp";
  write_file(leftover, {'{'});
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
  ASSERT_EQ(save("{}"), ok("null"));
  sweep_session_leftovers();
  EXPECT_EQ(listing(folder_), std::set<fs::path>{session_});
}

TEST_F(SessionTest, OnlyTheTwoAboutPagesOpen) {
  const std::string site(kWebsiteUrl);
  const std::string inspired(kInspiredUrl);
  for (const std::string& url : {site, inspired}) {
    EXPECT_EQ(app_.invoke("open_external", args({{"url", url}}).dump()), ok("null")) << url;
  }
  const std::string refused[] = {
      site.substr(0, site.size() - 1),  // without its trailing "/"
      site + "/",
      inspired + "/",
      "HTTPS://lumivane.app/",
      "https://DarkSky.org/",
      " " + site,
      site + " ",
      "http://lumivane.app/",
      "file:///etc/passwd",
      "",
  };
  for (const std::string& url : refused) {
    EXPECT_EQ(app_.invoke("open_external", args({{"url", url}}).dump()),
              rejected("url is not allowed"))
        << url;
  }
  EXPECT_EQ(app_.launched(), (std::vector<std::string>{site, inspired}));
}

}  // namespace session_tests
}  // namespace lumivane::app
