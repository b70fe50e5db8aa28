/*
 * Drives the scan_paths command through the app harness and checks the order and content of the
 * rows it answers with, the progress messages on its channel and the refusal of mistyped
 * arguments. The tests lay out files in a temporary folder, then send paths through the fixture,
 * which gathers the reply, the channel's messages and the parsed rows into one value. Most
 * comparisons reduce the rows to short string lists, so a mismatch in order, status, path or
 * message shows directly. Files must be in place before the scan call, since the answer reflects
 * the disk at that time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"

namespace lumivane::app {
namespace scan_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using testing::AppHarness;

// One finished call. When the reply is not ok, rows stays a null Json, so the tests assert
// reply.ok before they look at rows.
struct Scan {
  platform::Reply reply;
  std::vector<std::string> messages;
  Json rows;  // the parsed answer
};

// Built by hand as exact text, so key order and the lack of spaces are part of the check:
// progress(16, 40) gives {"type":"scanProgress","done":16,"total":40}.
std::string progress(std::uint64_t done, std::uint64_t total) {
  return R"({"type":"scanProgress","done":)" + std::to_string(done) + R"(,"total":)" +
         std::to_string(total) + "}";
}

// GoogleTest builds a new fixture for each test, so the folder starts empty and the channel ids
// start over.
class ScanPaths : public ::testing::Test {
 protected:
  // A 4×3 frame; BMP carries no capture time, JPEG the given one.
  std::string write(const fs::path& rel, const std::string& taken_at = "2024:08:12 22:30:00",
                    sky::FileFormat format = sky::FileFormat::Jpeg) {
    const fs::path path = dir_ / rel;
    // Creating the parents here lets a test name a nested file such as deep/a/b/c/d.bmp without
    // further setup.
    fs::create_directories(path.parent_path());
    // 4 × 3 pixels with three samples each make 36 equal values; only the size and the capture
    // data matter to these tests.
    const sky::Image16 image{4, 3, std::vector<std::uint16_t>(4 * 3 * 3, 30000)};
    sky::CaptureData capture;
    capture.taken_at = taken_at;
    return jobs::testing::write_image_file(path, image, capture, {format});
  }
  std::string write_bmp(const fs::path& rel) { return write(rel, "", sky::FileFormat::Bmp); }
  std::string write_bytes(const fs::path& rel, const std::string& bytes) {
    const fs::path path = dir_ / rel;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // a scan can open the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Only joins text and never touches the disk, so it can also name a missing file or keep an odd
  // spelling such as sky//x.jpg.
  std::string at(const fs::path& rel) const { return (dir_ / rel).string(); }

  Scan scan(const std::vector<std::string>& paths) {
    // A new id for each call keeps the messages of two scans in one test apart; the first id is 1.
    const std::uint64_t id = ++next_channel_;
    const Json args{{"paths", paths}, {"onEvent", testing::channel_arg(id)}};
    Scan out;
    out.reply = app_.invoke("scan_paths", args.dump());
    // The answer has arrived: every progress message must be there already.
    if (const auto channel = app_.channels().channel(id)) out.messages = channel->messages();
    // The body of a refusal is plain text, not JSON, so it is parsed only on success.
    if (out.reply.ok) out.rows = Json::parse(out.reply.body);
    return out;
  }

  // Declared before app_ and so destroyed after it: the harness and its threads are gone before
  // the folder is removed.
  const core::testing::TempDir dir_;
  // Real threads: the answer comes from the pool, as in the program.
  AppHarness app_{AppHarness::PoolKind::Threads};
  std::uint64_t next_channel_ = 0;
};

// (status, path, message or null) of every row, in answer order.
std::vector<std::vector<std::string>> summary(const Json& rows) {
  std::vector<std::vector<std::string>> out;
  for (const Json& row : rows) {
    std::vector<std::string> item = {row["status"], row["path"]};
    // A row without the key gives two strings and one with it gives three, so an expected {"ok",
    // path} also proves that the row has no message.
    if (row.contains("message")) item.push_back(row["message"]);
    out.push_back(std::move(item));
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// Expects rows without a capture time first, then rising capture times, with the path deciding
// between equals.
TEST_F(ScanPaths, OkRowsByCaptureTimeThenPath) {
  write_bmp("IMG_9.bmp");
  // Names compare as text, not by number: '1' is below '9', so IMG_10 comes before IMG_9.
  write_bmp("IMG_10.bmp");
  write("a b/1.jpg", "2024:08:12 22:30:05");
  // Same second as the file above, so the path decides. Folder "a" sorts before "a b" when paths
  // compare part by part; as raw bytes the space would come before the slash and turn the two
  // around.
  write("a/1.jpg", "2024:08:12 22:30:05");
  write("late.jpg", "2024:08:12 22:31:00");
  // Written last but one second before 22:30:00, so neither the order of creation nor the name can
  // explain its place ahead of a/1.jpg.
  write("early.jpg", "2024:08:12 22:29:59");
  const Scan got = scan({dir_.path().string()});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  EXPECT_EQ(summary(got.rows), (Rows{{"ok", at("IMG_10.bmp")},
                                     {"ok", at("IMG_9.bmp")},
                                     {"ok", at("early.jpg")},
                                     {"ok", at("a/1.jpg")},
                                     {"ok", at("a b/1.jpg")},
                                     {"ok", at("late.jpg")}}));
}

TEST_F(ScanPaths, RowsCarryTheProbeAndTheFileTime) {
  const std::string jpeg = write("x.jpg", "2024:08:12 22:30:00");
  const std::string bmp = write_bmp("y.bmp");
  const std::string old = write_bmp("old.bmp");
  // The access time is left alone. The modification time sits one nanosecond short of the next
  // second, and the row must still say 1700000000: the fraction is cut, not rounded.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, jpeg.c_str(), times, 0), 0);
  // One day before 1970 plus half a second. The row's mtime is unsigned, and such a time is
  // expected as 0.
  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-86400, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before_1970, 0), 0);

  const Scan got = scan({jpeg, bmp, old});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  ASSERT_EQ(got.rows.size(), 3u);
  // Neither BMP has a capture time, so both precede the JPEG, and old.bmp sorts before y.bmp.
  EXPECT_EQ(got.rows[0]["path"], old);
  EXPECT_EQ(got.rows[0]["mtime"], 0);
  // Comparing dumps checks the key order as well as the values. The mtime is taken from the row
  // itself because the file was written just now; the next check bounds it.
  EXPECT_EQ(got.rows[1].dump(), Json({{"status", "ok"},
                                      {"path", bmp},
                                      {"width", 4},
                                      {"height", 3},
                                      {"kind", "Bmp"},
                                      {"taken_at", nullptr},
                                      {"iso", nullptr},
                                      {"exposure_s", nullptr},
                                      {"aperture", nullptr},
                                      {"mtime", got.rows[1]["mtime"]}})
                                    .dump());
  EXPECT_GT(got.rows[1]["mtime"].get<std::uint64_t>(), 1700000000u);
  // Takes the text from the last row's opening brace to the end of the answer, so the raw number
  // formats, such as 20.0, and the closing bracket are checked too.
  EXPECT_EQ(got.reply.body.substr(got.reply.body.rfind("{\"status\"")),
            R"({"status":"ok","path":")" + jpeg +
                R"(","width":4,"height":3,"kind":"Jpeg","taken_at":"2024:08:12 22:30:00",)"
                R"("iso":1600,"exposure_s":20.0,"aperture":2.8,"mtime":1700000000}])");
}

// Expects one message at 0, one at each multiple of 16 and one at the total. With 16 files the
// last two coincide and are sent once; 17 files give 0, 16 and 17.
TEST_F(ScanPaths, ProgressEverySixteenProbesBeforeTheAnswer) {
  // Encoded once and copied for each case; it lies outside the scanned folders, so it adds no row.
  const std::string jpeg = write("one.jpg");
  struct Case {
    int files;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {0, {progress(0, 0)}},
      {16, {progress(0, 16), progress(16, 16)}},
      {17, {progress(0, 17), progress(16, 17), progress(17, 17)}},
      {40, {progress(0, 40), progress(16, 40), progress(32, 40), progress(40, 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const fs::path folder = dir_ / ("n" + std::to_string(c.files));
    fs::create_directories(folder);
    for (int i = 0; i < c.files; ++i) {
      fs::copy_file(jpeg, folder / ("f" + std::to_string(i) + ".jpg"));
    }
    // Refused and skipped files are not probed and do not count.
    write_bytes(folder / "b.heic", "x");
    write_bytes(folder / "notes.txt", "x");
    const Scan got = scan({folder.string()});
    ASSERT_TRUE(got.reply.ok) << got.reply.body;
    EXPECT_EQ(got.messages, c.messages);
    // The extra row is the refusal of b.heic; notes.txt leaves none, being found in a folder.
    EXPECT_EQ(got.rows.size(), static_cast<std::size_t>(c.files) + 1);
  }
  // No paths at all is a valid request: an empty list, and still one message, 0 of 0.
  const Scan none = scan({});
  EXPECT_EQ(none.reply, (platform::Reply{true, "[]"}));
  EXPECT_EQ(none.messages, std::vector<std::string>{progress(0, 0)});
}

TEST_F(ScanPaths, RefusalsThenProbeFailuresAfterTheOkRows) {
  write("sky/a.jpg");
  write_bytes("sky/b.heic", "not an image");
  // An unknown type is dropped silently when found in a folder, while the same type given directly
  // below gets an error row.
  write_bytes("sky/notes.txt", "skipped in a folder");
  write_bytes("sky/.jpg", "no extension");
  write_bytes("sky/x.jfif", "skipped");
  write_bytes("sky/z.jpg", "not a jpeg");  // fails its probe
  // The upper-case extension must be taken as a JPEG.
  const std::string upper = write("x.JPG");
  const std::string nef = write_bytes("x.NEF", "raw bytes");
  const std::string notes = write_bytes("notes.txt", "text");
  const std::string hidden = write_bytes(".jpg", "text");
  const std::string jpe = write_bytes("x.jpe", "text");
  const std::string missing = at("missing.jpg");
  const std::string psd = write_bytes("y.psd", "text");

  const Scan got =
      scan({notes, nef, dir_.path().string() + "/sky", upper, missing, jpe, hidden, psd});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  // Failures carry the probe's own text; x.NEF gets the raw pipeline's.
  const auto probe_error = [](const std::string& path) { return jobs::probe_input(path).error(); };
  // Three groups, each in path order: ok rows, files refused by their name, then files whose probe
  // failed. That is why missing.jpg comes after y.psd.
  EXPECT_EQ(summary(got.rows),
            (Rows{{"ok", at("sky/a.jpg")},
                  {"ok", upper},
                  {"error", hidden, "unsupported file type"},
                  {"error", notes, "unsupported file type"},
                  {"error", at("sky/b.heic"), "image format is not supported as input"},
                  {"error", jpe, "unsupported file type"},
                  {"error", psd, "image format is not supported as input"},
                  {"error", missing, probe_error(missing)},
                  {"error", at("sky/z.jpg"), probe_error(at("sky/z.jpg"))},
                  {"error", nef, probe_error(nef)}}));
  // Five files reach the probe: sky/a.jpg, x.JPG, missing.jpg, sky/z.jpg and x.NEF. Failed probes
  // count, refusals do not.
  EXPECT_EQ(got.messages.back(), progress(5, 5));
}

// A path longer than the system opens is named so, whether it looks like a folder or a
// photo, not as a type the scan does not take.
TEST_F(ScanPaths, APathTooLongToOpenIsListedSo) {
  // Linux takes at most 255 bytes for one name and 4096 for a path, so 5000 letters break both
  // limits.
  const std::string long_folder = dir_.path().string() + "/" + std::string(5000, 'a');
  const std::string long_photo = long_folder + "/x.jpg";
  const Scan got = scan({long_folder, long_photo});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  EXPECT_EQ(summary(got.rows), (Rows{{"error", long_folder, "file name too long"},
                                     {"error", long_photo, "file name too long"}}));
}

// A FIFO named like a frame would hold its open until a writer came: it is
// an error row of its own, and the scan answers.
TEST_F(ScanPaths, AFifoNamedLikeAFrameIsAnErrorRow) {
  const std::string good = write("sky/a.jpg");
  // The two extensions lead to different readers, as the differing prefixes of the expected texts
  // show, and both must refuse the pipe.
  for (const char* name : {"sky/pipe.dng", "sky/pipe.jpg"}) {
    ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0);
  }
  const Scan got = scan({at("sky")});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(summary(got.rows)[0], (std::vector<std::string>{"ok", good}));
  EXPECT_EQ(summary(got.rows)[1],
            (std::vector<std::string>{"error", at("sky/pipe.dng"), "io: not a regular file"}));
  EXPECT_EQ(summary(got.rows)[2], (std::vector<std::string>{"error", at("sky/pipe.jpg"),
                                                            "image error: not a regular file"}));
}

TEST_F(ScanPaths, AFileReachedTwiceIsListedOnce) {
  const std::string x = write("sky/x.jpg");
  write("sky/sub/y.jpg");
  const std::string folder = at("sky");
  const std::string refused = write_bytes("sky/r.heic", "x");
  // The spelling reached first stays.
  const Scan got = scan({at("sky//x.jpg"), folder, x, folder + "/", folder + "/sub", refused});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  // Both photos have the same capture time, so the path decides: compared by parts, sub comes
  // before x.jpg, whatever the doubled slash.
  EXPECT_EQ(summary(got.rows),
            (Rows{{"ok", at("sky/sub/y.jpg")},
                  {"ok", at("sky//x.jpg")},
                  {"error", refused, "image format is not supported as input"}}));
}

TEST_F(ScanPaths, LinksInsideFoldersAreIgnoredButFollowedWhenGiven) {
  const std::string real = write("sky/real.jpg");
  write("elsewhere/far.jpg");
  fs::create_symlink(real, at("sky/linked.jpg"));
  fs::create_directory_symlink(at("sky"), at("sky/loop"));  // a cycle
  fs::create_directory_symlink(at("elsewhere"), at("sky/out"));
  fs::create_symlink(at("gone.jpg"), at("sky/dangling.jpg"));
  const Scan inside = scan({at("sky")});
  ASSERT_TRUE(inside.reply.ok) << inside.reply.body;
  // None of the four links leaves a row, not even an error for the dangling one.
  EXPECT_EQ(summary(inside.rows), (Rows{{"ok", real}}));

  const Scan given = scan({at("sky/linked.jpg"), at("sky/out")});
  ASSERT_TRUE(given.reply.ok) << given.reply.body;
  // Rows keep the path through the link as it was given, not the path of its target.
  EXPECT_EQ(summary(given.rows),
            (Rows{{"ok", at("sky/linked.jpg")}, {"ok", at("sky/out/far.jpg")}}));

  // A folder reached again through a link given directly is read once.
  const Scan twice = scan({at("elsewhere"), at("sky/out")});
  ASSERT_TRUE(twice.reply.ok) << twice.reply.body;
  EXPECT_EQ(summary(twice.rows), (Rows{{"ok", at("elsewhere/far.jpg")}}));
}

TEST_F(ScanPaths, FoldersAreWalkedWhateverTheirName) {
  // The folder's name ends like a photo's, so it must be seen as a folder before its extension is
  // judged.
  const std::string inner = write("set.jpg/in.jpg");
  write_bmp("deep/a/b/c/d.bmp");
  const Scan got = scan({at("set.jpg"), at("deep")});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  EXPECT_EQ(summary(got.rows), (Rows{{"ok", at("deep/a/b/c/d.bmp")}, {"ok", inner}}));
}

// Only a folder listing can yield such a name: the page sends UTF-8. Shown
// with replacements, such a path would name another file, so it is an error
// row and never probed; a refused format keeps its own text.
TEST_F(ScanPaths, NamesThatAreNotUtf8AreErrorRows) {
  write("sky/ok.jpg");
  write("sky/caf\xff.jpg");
  write("sky/n\xe9/in.jpg");  // a Latin-1 folder name
  write_bytes("sky/bad\xfe.heic", "x");
  write_bytes("sky/bad\xfe.txt", "skipped in a folder");
  const Scan got = scan({at("sky")});
  ASSERT_TRUE(got.reply.ok) << got.reply.body;
  // The UTF-8 bytes of U+FFFD, which stands in for each invalid byte in the shown path.
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(
      summary(got.rows),
      (Rows{{"ok", at("sky/ok.jpg")},
            {"error", at("sky/bad" + fffd + ".heic"), "image format is not supported as input"},
            {"error", at("sky/caf" + fffd + ".jpg"), "file name is not valid UTF-8"},
            {"error", at("sky/n" + fffd + "/in.jpg"), "file name is not valid UTF-8"}}));
  // Only ok.jpg is probed, so the total is 1 although four rows come back.
  EXPECT_EQ(got.messages, (std::vector<std::string>{progress(0, 1), progress(1, 1)}));
}

TEST_F(ScanPaths, MistypedArgumentsAreRejectedBeforeAnyWork) {
  // A single string where a list is due. The channel stays unknown, so not even the 0 of 0 message
  // was sent.
  const platform::Reply reply = app_.invoke(
      "scan_paths", Json{{"paths", "x.jpg"}, {"onEvent", testing::channel_arg(99)}}.dump());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(app_.channels().channel(99), nullptr);
}

}  // namespace scan_tests
}  // namespace lumivane::app
