#include "desktop/jobs/thumbs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"
#include "raw/probe.hpp"
#include "tools/skygen/fixed_math.hpp"

extern char** environ;

namespace lumivane::jobs {
namespace thumbs_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
namespace dng = tools::dng;

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using platform::SchemeAnswer;
using Bytes = std::vector<std::uint8_t>;

// A JPEG cut short, or caught while another writer fills it, lacks its
// start or end marker; cheap enough to check on every read.
bool has_both_markers(const Bytes& bytes) {
  return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
         bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9;
}

bool is_complete_jpeg(const Bytes& bytes) {
  return has_both_markers(bytes) && formats::decode_rgb8_bytes(bytes).ok();
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// `b3sum --no-names FILE`: the oracle for the cache names.
std::string b3sum_of(const fs::path& file) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("b3sum"), const_cast<char*>("--no-names"),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned != 0) return "b3sum could not be started (install b3sum)";
  ::waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

template <std::size_t N>
void append_le(Bytes& out, unsigned __int128 value) {
  for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The key's bytes laid out by hand, apart from the code under test.
Bytes key_bytes(const std::string& path, unsigned __int128 ns, std::uint64_t length,
                std::uint32_t edge) {
  Bytes bytes;
  bytes.reserve(1 + path.size() + 28);
  bytes.push_back(0x02);
  for (const char c : path) bytes.push_back(static_cast<std::uint8_t>(c));
  append_le<16>(bytes, ns);
  append_le<8>(bytes, length);
  append_le<4>(bytes, edge);
  return bytes;
}

class ThumbsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(cache_); }

  // A noisy picture, so that its JPEG has some size.
  std::string write_jpeg(const std::string& name, std::uint32_t width, std::uint32_t height,
                         std::uint64_t seed = 1) {
    sky::Image16 image{width, height, std::vector<std::uint16_t>(std::size_t{width} * height * 3)};
    sky::SplitMix random(seed);
    for (std::uint16_t& sample : image.rgb) sample = static_cast<std::uint16_t>(random.next());
    return testing::write_image_file(root_ / name, image);
  }

  // A 600 × 400 camera raw file, with or without its embedded picture.
  std::string write_dng(const std::string& name, dng::PreviewEncoding preview) {
    sky::Image16 image{600, 400, std::vector<std::uint16_t>(std::size_t{600} * 400 * 3)};
    for (std::size_t i = 0; i < image.rgb.size(); ++i) {
      image.rgb[i] = static_cast<std::uint16_t>((i * 37) % 60000);
    }
    sky::RawOptions raw;
    raw.preview = preview;
    return testing::write_image_file(root_ / name, image, {},
                                     sky::WriteOptions(sky::FileFormat::Dng, 92, raw));
  }

  std::vector<std::string> cache_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_)) {
      names.insert(entry.path().filename().string());
    }
    return {names.begin(), names.end()};
  }

  const TempDir root_;
  const std::string cache_ = (root_ / "cache").string();
};

const std::vector<std::pair<std::string, std::string>> kFoundHeaders = {
    {"Content-Type", "image/jpeg"}, {"Cache-Control", "public, max-age=31536000, immutable"}};

TEST_F(ThumbsTest, AnswersAFittedJpegWithItsHeadersAndStoresIt) {
  const std::string photo = write_jpeg("a.jpg", 400, 300);
  struct Case {
    std::uint32_t edge;
    std::uint32_t width, height;
  };
  const Case cases[] = {{320, 320, 240}, {64, 64, 48}, {1024, 400, 300}};  // never enlarged
  std::set<Bytes> answered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    const SchemeAnswer response = serve_thumb(cache_, photo, c.edge);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, kFoundHeaders);
    const auto picture = formats::decode_rgb8_bytes(response.body);
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    answered.insert(response.body);
  }
  // One file per edge, each holding exactly what was answered.
  const std::vector<std::string> files = cache_files();
  ASSERT_EQ(files.size(), 3u);
  std::set<Bytes> stored;
  for (const std::string& name : files) {
    EXPECT_EQ(name.size(), 64u + 4u) << name;
    EXPECT_TRUE(name.ends_with(".jpg")) << name;
    stored.insert(read_file(fs::path(cache_) / name));
  }
  EXPECT_EQ(stored, answered);
}

TEST_F(ThumbsTest, ASecondRequestIsServedFromTheCacheFile) {
  const std::string photo = write_jpeg("a.jpg", 200, 100);
  ASSERT_EQ(serve_thumb(cache_, photo, 320).status, 200);
  ASSERT_EQ(cache_files().size(), 1u);
  // Planted bytes that are no JPEG come back as they are: nothing was decoded.
  const fs::path cached = fs::path(cache_) / cache_files()[0];
  const Bytes planted = {'c', 'a', 'c', 'h', 'e', 'd'};
  write_file(cached, planted);
  const SchemeAnswer hit = serve_thumb(cache_, photo, 320);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.headers, kFoundHeaders);
  EXPECT_EQ(hit.body, planted);
  EXPECT_EQ(cache_files().size(), 1u);
}

TEST_F(ThumbsTest, AChangedFileGetsANewThumbnailAndTheOldOneStays) {
  struct Case {
    const char* change;
    bool rewrite;  // else only the modification time moves
  };
  for (const Case& c : {Case{"modification time", false}, Case{"length", true}}) {
    SCOPED_TRACE(c.change);
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    const std::string photo = write_jpeg("a.jpg", 200, 100);
    set_mtime(photo, 1700000000, 500);
    ASSERT_EQ(serve_thumb(cache_, photo, 320).status, 200);
    const fs::path old_file = fs::path(cache_) / cache_files().at(0);
    const Bytes planted = {'o', 'l', 'd'};
    write_file(old_file, planted);

    if (c.rewrite) {
      const Bytes original = read_file(photo);
      write_jpeg("a.jpg", 201, 100, 2);
      ASSERT_NE(read_file(photo).size(), original.size());
      set_mtime(photo, 1700000000, 500);  // the same time as before
    } else {
      set_mtime(photo, 1700000000, 501);
    }
    const SchemeAnswer fresh = serve_thumb(cache_, photo, 320);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(is_complete_jpeg(fresh.body));
    EXPECT_EQ(cache_files().size(), 2u);
    EXPECT_EQ(read_file(old_file), planted);
  }
}

TEST_F(ThumbsTest, EveryFailureAnswersNotFoundAndStoresNothing) {
  const std::string photo = write_jpeg("a.jpg", 40, 30);
  fs::copy_file(photo, root_ / "a.txt");
  fs::create_directories(root_ / "folder.jpg");
  write_file(root_ / "broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00});
  write_file(root_ / "IMG_0001.CR2", {'I', 'I', '*', 0, 1, 2, 3});
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a missing file", (root_ / "missing.jpg").string()},
      {"an empty path", ""},
      {"a folder", (root_ / "folder.jpg").string()},
      {"an undecodable file", (root_ / "broken.jpg").string()},
      {"an unsupported extension", (root_ / "a.txt").string()},
      {"an unreadable camera raw file", (root_ / "IMG_0001.CR2").string()},
      // The system would stop reading the path at the NUL and find a.jpg.
      {"a path with a NUL byte", photo + std::string("\0.png", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SchemeAnswer response = serve_thumb(cache_, c.path, 320);
    EXPECT_EQ(response, platform::not_found_answer());
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(cache_files().empty());
  }
}

// A raw file's embedded picture is used whatever its size and never
// enlarged; only a file without one is developed in full.
TEST_F(ThumbsTest, CameraRawFilesUseTheirEmbeddedPicture) {
  const std::string with_preview = write_dng("preview.dng", dng::PreviewEncoding::Jpeg);
  const std::string bare = write_dng("bare.DNG", dng::PreviewEncoding::None);
  auto embedded = raw::raw_thumbnail(with_preview);
  ASSERT_TRUE(embedded && embedded->has_value());
  const std::uint32_t pw = (*embedded)->width, ph = (*embedded)->height;
  ASSERT_LT(std::max(pw, ph), 320u);  // smaller than the edge asked for below

  struct Case {
    std::string path;
    std::uint32_t edge;
    formats::ImageSize size;
  };
  const Case cases[] = {
      {with_preview, 320, {pw, ph}},  // the preview's own size, not the frame fitted
      {with_preview, 64, formats::fit_within(pw, ph, 64)},
      {bare, 320, {320, 213}},  // developed from the raw samples
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.edge));
    const SchemeAnswer response = serve_thumb(cache_, c.path, c.edge);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, kFoundHeaders);
    const auto picture = formats::decode_rgb8_bytes(response.body);
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_EQ(picture->width, c.size.width);
    EXPECT_EQ(picture->height, c.size.height);
  }
}

TEST_F(ThumbsTest, AThumbnailThatCannotBeStoredIsAnsweredAllTheSame) {
  const std::string photo = write_jpeg("a.jpg", 40, 30);
  const SchemeAnswer response = serve_thumb((root_ / "no such folder").string(), photo, 320);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(is_complete_jpeg(response.body));
}

// A build takes its decode's memory first: a picture that alone needs more
// than the budget is not decoded; a camera raw file's embedded picture needs
// only the picture, its development the decode as well.
TEST_F(ThumbsTest, ABuildNeedingMoreThanTheBudgetAnswersNotFound) {
  const std::string photo = write_jpeg("a.jpg", 400, 300);
  const std::string with_preview = write_dng("preview.dng", dng::PreviewEncoding::Jpeg);
  const std::string bare = write_dng("bare.dng", dng::PreviewEncoding::None);
  // 400 × 300 decodes into 720000 bytes, and its decoder may hold as much
  // again; a 600 × 400 raw picture and its fitted copy take 1440000 bytes,
  // the development three frames (4320000) more.
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t budget;
    int status;
  };
  const Case cases[] = {
      {"a still image within the budget", photo, 1440000, 200},
      {"a still image over it", photo, 1439999, 404},
      {"an embedded picture within it", with_preview, 1440000, 200},
      {"an embedded picture over it", with_preview, 1439999, 404},
      {"a development within it", bare, 5760000, 200},
      {"a development over it", bare, 5759999, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    platform::MemoryGate memory(c.budget);
    EXPECT_EQ(serve_thumb(cache_, c.path, 320, memory).status, c.status);
    EXPECT_EQ(cache_files().size(), c.status == 200 ? 1u : 0u);
    EXPECT_EQ(memory.held(), 0u);
  }
}

// While other work holds the budget, a build waits for its share instead of
// failing.
TEST_F(ThumbsTest, ABuildWaitsWhileTheBudgetIsHeld) {
  const std::string photo = write_jpeg("a.jpg", 400, 300);
  platform::MemoryGate memory(1440000);
  std::optional<platform::MemoryGate::Lease> busy = memory.take(1);
  SchemeAnswer response;
  std::thread build([&] { response = serve_thumb(cache_, photo, 320, memory); });
  while (memory.waiting() == 0) std::this_thread::yield();
  EXPECT_TRUE(cache_files().empty());
  busy.reset();
  build.join();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(memory.held(), 0u);
}

TEST(ThumbKey, MatchesB3sumOfTheKeyBytes) {
  struct Case {
    std::string path;
    unsigned __int128 ns;
    std::uint64_t length;
    std::uint32_t edge;
  };
  const unsigned __int128 big =
      (static_cast<unsigned __int128>(0x0123456789ABCDEFull) << 64) | 0xFEDCBA9876543210ull;
  const Case cases[] = {
      {"", 0, 0, 0},
      {"/photos/a.jpg", 1700000000123456789ull, 5000000, 320},
      {"C:/ph\xC3\xB6tos/\xE6\x98\x9F.tif", big, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
  };
  const TempDir dir;
  const fs::path file = dir / "key.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(file, key_bytes(c.path, c.ns, c.length, c.edge));
    EXPECT_EQ(thumb_file_name(thumb_key(c.path, c.ns, c.length, c.edge)), b3sum_of(file) + ".jpg");
  }
}

// The whole chain from the file's metadata to the name on disk, against b3sum.
TEST_F(ThumbsTest, CacheFileNamesFollowTheFilesTimeAndLength) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    long nanoseconds;
    std::uint32_t edge;
    unsigned __int128 key_ns;
  };
  const Case cases[] = {
      {"a.jpg", 1700000000, 123456789, 320, 1700000000123456789ull},
      {"Stern \xE2\x9C\xA6.jpg", 1, 1, 16384, 1000000001},
      {"before-epoch.jpg", -86400, 5, 64, 0},  // a time before 1970 counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    const std::string photo = write_jpeg(c.name, 30, 20);
    set_mtime(photo, c.seconds, c.nanoseconds);
    ASSERT_EQ(serve_thumb(cache_, photo, c.edge).status, 200);
    const fs::path key_file = root_ / "key.bin";
    write_file(key_file, key_bytes(photo, c.key_ns, fs::file_size(photo), c.edge));
    EXPECT_EQ(cache_files(), std::vector<std::string>{b3sum_of(key_file) + ".jpg"});
  }
}

// Builders of one key run at once: eight requests for the same thumbnail,
// round after round, while a reader keeps reading every cache file. Neither
// an answer nor a file on disk may ever be a cut-off JPEG.
TEST_F(ThumbsTest, SameKeyBuildersNeverExposeATruncatedJpeg) {
  constexpr int kRequesters = 8;
  constexpr int kRounds = 12;
  const std::string photo = write_jpeg("noise.jpg", 720, 480);

  std::atomic<bool> stop{false};
  std::atomic<int> bad_files{0};
  std::atomic<int> files_read{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(cache_, ec)) {
        if (entry.path().extension() != ".jpg") continue;
        const Bytes bytes = read_file(entry.path());
        if (bytes.empty() && !fs::exists(entry.path())) continue;
        files_read.fetch_add(1);
        if (!has_both_markers(bytes)) bad_files.fetch_add(1);
      }
    }
  });

  std::vector<std::vector<SchemeAnswer>> answers(kRounds, std::vector<SchemeAnswer>(kRequesters));
  std::barrier start(kRequesters);
  std::vector<std::thread> requesters;
  for (int t = 0; t < kRequesters; ++t) {
    requesters.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        // Each round another edge, so another key, all above the picture's size.
        answers[round][t] = serve_thumb(cache_, photo, 1000 + static_cast<std::uint32_t>(round));
      }
    });
  }
  for (std::thread& thread : requesters) thread.join();
  stop.store(true);
  reader.join();

  EXPECT_EQ(bad_files.load(), 0) << "of " << files_read.load() << " cache files read";
  for (int round = 0; round < kRounds; ++round) {
    for (int t = 0; t < kRequesters; ++t) {
      const SchemeAnswer& answer = answers[round][t];
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(is_complete_jpeg(answer.body)) << "round " << round << ", requester " << t;
    }
  }
  // Every temporary file was renamed into place; one thumbnail per round.
  const std::vector<std::string> files = cache_files();
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kRounds));
  for (const std::string& name : files) {
    EXPECT_TRUE(name.ends_with(".jpg")) << name;
    EXPECT_TRUE(is_complete_jpeg(read_file(fs::path(cache_) / name))) << name;
  }
}

// --- privacy and the size bound ---

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// Sets the process's umask for one scope: the modes must not depend on it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Runs the state's pool dry: with one thread, everything queued before has run.
void drain(ThumbState& state) {
  std::latch done(1);
  state.pool->spawn([&done] { done.count_down(); });
  done.wait();
}

std::string key_name(char digit, std::string_view tail = ".jpg") {
  return std::string(64, digit) + std::string(tail);
}

TEST_F(ThumbsTest, OnlyThisUserCanReadTheCache) {
  const ScopedUmask open_mask(0);
  const std::string photo = write_jpeg("a.jpg", 40, 30);
  // A fresh folder, and one that an earlier version left open to everyone.
  const fs::path fresh = root_ / "fresh" / "thumbs";
  fs::create_directories(fresh.parent_path());
  fs::permissions(cache_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path old_file = fs::path(cache_) / key_name('a');
  const fs::path old_temporary = fs::path(cache_) / key_name('b', ".77-1.tmp");
  for (const fs::path& planted : {old_file, old_temporary}) {
    write_file(planted, {1, 2, 3});
    fs::permissions(planted, kPrivateFile | fs::perms::group_read | fs::perms::others_read);
  }

  for (const fs::path& dir : {fresh, fs::path(cache_)}) {
    SCOPED_TRACE(dir);
    auto state = make_thumb_state(dir.string(), 1);
    ASSERT_TRUE(state) << state.error();
    drain(**state);
    EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
    ASSERT_EQ(serve_thumb(dir.string(), photo, 320).status, 200);
  }
  for (const auto& entry : fs::directory_iterator(cache_)) {
    EXPECT_EQ(mode_of(entry.path()), kPrivateFile) << entry.path();
  }
  EXPECT_EQ(fs::directory_iterator(fresh)->path().extension(), ".jpg");
  EXPECT_EQ(mode_of(fs::directory_iterator(fresh)->path()), kPrivateFile);
}

TEST_F(ThumbsTest, ACacheFolderThatCannotBeMadePrivateFailsTheStart) {
  fs::create_symlink(cache_, root_ / "linked");
  write_file(root_ / "file", {1});
  for (const fs::path& dir : {root_ / "linked", root_ / "file", root_ / "no" / "parent"}) {
    const auto state = make_thumb_state(dir.string(), 1);
    EXPECT_FALSE(state) << dir;
  }
}

// Files of the cache go oldest use first until the rest fits the bound; other
// names, links and folders are never the cache's to remove.
TEST_F(ThumbsTest, PruningRemovesTheLeastRecentlyUsedFilesFirst) {
  struct File {
    std::string name;
    std::size_t size;
    std::int64_t used;
  };
  const std::vector<File> files = {
      {key_name('a'), 400, 1000},
      {key_name('b'), 400, 3000},
      {key_name('c'), 400, 2000},
      {key_name('d', ".1234-5.tmp"), 100, 500},  // a builder that stopped
      {"notes.txt", 5000, 0},
      {key_name('A'), 5000, 0},  // not a key: upper case
      {key_name('e', ".png"), 5000, 0},
  };
  struct Case {
    std::uint64_t bound;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {kThumbCacheBytes, {}},
      {1300, {}},  // exactly the size of the cache's files
      {1299, {key_name('d', ".1234-5.tmp")}},
      {1000, {key_name('d', ".1234-5.tmp"), key_name('a')}},
      {400, {key_name('d', ".1234-5.tmp"), key_name('a'), key_name('c')}},
      {0, {key_name('d', ".1234-5.tmp"), key_name('a'), key_name('c'), key_name('b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    fs::remove_all(cache_);
    fs::create_directories(cache_ + "/" + key_name('f'));  // a folder with a key's name
    fs::create_symlink(root_ / "elsewhere.jpg", fs::path(cache_) / key_name('9'));
    std::set<std::string> expected = {key_name('f'), key_name('9')};
    for (const File& f : files) {
      const fs::path path = fs::path(cache_) / f.name;
      write_file(path, Bytes(f.size, 7));
      set_mtime(path, 1700000000 + f.used, 0);
      expected.insert(f.name);
    }
    for (const std::string& name : c.gone) expected.erase(name);
    prune_thumb_cache(cache_, c.bound);
    const std::vector<std::string> left = cache_files();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
  }
}

// The whole chain: thumbnails built and used, then the next start prunes to
// the bound, keeping what was used last, however long ago it was built.
TEST_F(ThumbsTest, StartUpPrunesToTheBoundAndAHitCountsAsAUse) {
  const std::vector<std::string> photos = {write_jpeg("a.jpg", 300, 200, 1),
                                           write_jpeg("b.jpg", 300, 200, 2),
                                           write_jpeg("c.jpg", 300, 200, 3)};
  std::vector<std::string> names;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::set<std::string> before = [&] {
      const auto list = cache_files();
      return std::set<std::string>(list.begin(), list.end());
    }();
    ASSERT_EQ(serve_thumb(cache_, photos[i], 320).status, 200);
    for (const std::string& name : cache_files()) {
      if (!before.contains(name)) names.push_back(name);
    }
    ASSERT_EQ(names.size(), i + 1);
    const fs::path file = fs::path(cache_) / names[i];
    largest = std::max<std::uint64_t>(largest, fs::file_size(file));
    set_mtime(file, 1700000000 + static_cast<std::int64_t>(i), 0);  // a built first, c last
  }
  // The oldest one is asked again: a hit, answered from the file.
  const Bytes stored = read_file(fs::path(cache_) / names[0]);
  EXPECT_EQ(serve_thumb(cache_, photos[0], 320).body, stored);

  // Room for two thumbnails, not three: b, now the least recently used, goes.
  auto state = make_thumb_state(cache_, 1, 2 * largest);
  ASSERT_TRUE(state) << state.error();
  drain(**state);
  const std::vector<std::string> left = cache_files();
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{names[0], names[2]}));
}

TEST(ThumbPoolSize, AtMostFourThreads) {
  struct Case {
    std::optional<unsigned> logical;
    std::size_t threads;
  };
  const Case cases[] = {{1, 1}, {2, 2}, {4, 4}, {8, 4}, {32, 4}, {std::nullopt, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(thumb_pool_size(c.logical), c.threads) << c.logical.value_or(0);
  }
}

TEST(ThumbPool, RunsEveryJobOnItsOwnThreadsAndOutlivesAThrowingOne) {
  constexpr int kJobs = 64;
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::latch done(kJobs);
  {
    ThumbPool pool(3);
    EXPECT_EQ(pool.threads(), 3u);
    for (int i = 0; i < kJobs; ++i) {
      pool.spawn([&, i] {
        {
          const std::lock_guard lock(mutex);
          seen.insert(std::this_thread::get_id());
        }
        done.count_down();
        if (i == 5) throw std::runtime_error("a failing job");
      });
    }
    done.wait();
  }
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST_F(ThumbsTest, AJobAnswersThroughItsResponderOnAPoolThread) {
  const std::string photo = write_jpeg("a.jpg", 40, 30);
  auto state = make_thumb_state(cache_, 2);
  ASSERT_TRUE(state) << state.error();
  std::mutex mutex;
  std::vector<SchemeAnswer> answers;
  std::set<std::thread::id> threads;
  std::latch done(2);
  for (const std::string& path : {photo, (root_ / "missing.jpg").string()}) {
    (*state)->pool->spawn([&, path, cache = (*state)->cache_dir] {
      thumb_job(cache, path, 320, [&](SchemeAnswer response) {
        const std::lock_guard lock(mutex);
        answers.push_back(std::move(response));
        threads.insert(std::this_thread::get_id());
        done.count_down();
      });
    });
  }
  done.wait();
  const std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status + answers[1].status, 200 + 404);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A camera-raw worker that stops answering while it reads a file's embedded
// picture (stopped, or spinning as LibRaw looping on a file): the pool stops
// without waiting for it, and the request answers 404.
TEST_F(ThumbsTest, AStoppingPoolGivesUpARawThumbnailWhoseWorkerStoppedAnswering) {
  for (const char* stall : {"picture:stop", "picture:spin"}) {
    SCOPED_TRACE(stall);
    const std::string raw =
        write_dng(std::string(stall).substr(8) + ".dng", dng::PreviewEncoding::Jpeg);
    std::atomic<int> status{0};
    std::latch started(1);
    ::setenv("LUMIVANE_RAW_TEST_STALL", stall, 1);
    {
      ThumbPool pool(1);
      pool.spawn([&] {
        started.count_down();
        thumb_job(cache_, raw, 64, [&](SchemeAnswer answer) { status = answer.status; });
      });
      started.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ::unsetenv("LUMIVANE_RAW_TEST_STALL");
    EXPECT_EQ(status.load(), 404);
  }
}

}  // namespace thumbs_tests
}  // namespace lumivane::jobs
