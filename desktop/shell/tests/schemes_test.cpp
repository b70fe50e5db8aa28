#include "desktop/shell/schemes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/tests/test_files.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/read.hpp"

namespace lumivane::shell {
namespace schemes_tests {

struct Answers {
  std::vector<SchemeAnswer> answers;
};

class RecordingSink final : public SchemeSink {
 public:
  explicit RecordingSink(Answers& out) : out_(out) {}
  void deliver(SchemeAnswer answer) noexcept override { out_.answers.push_back(std::move(answer)); }

 private:
  Answers& out_;
};

TEST(SchemeResponder, AnswersExactlyOnce) {
  Answers got;
  {
    const SchemeResponder responder(std::make_unique<RecordingSink>(got));
    const SchemeResponder copy = responder;
    EXPECT_TRUE(copy.answer(SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, {1, 2}}));
    EXPECT_FALSE(responder.answer(not_found_answer()));
  }
  ASSERT_EQ(got.answers.size(), 1u);
  EXPECT_EQ(got.answers[0].status, 200);
  EXPECT_EQ(got.answers[0].header("Content-Type"), "image/jpeg");
}

TEST(SchemeResponder, ADroppedRequestIsNotFound) {
  Answers got;
  { const SchemeResponder responder(std::make_unique<RecordingSink>(got)); }
  ASSERT_EQ(got.answers.size(), 1u);
  EXPECT_EQ(got.answers[0], not_found_answer());
}

// Answers of thumb and preview go to the page with the app's origin allowed,
// added after the headers they had, whatever their status.
TEST(SchemeAnswers, ForThePageOriginAddTheOriginLast) {
  const std::pair<std::string, std::string> origin{"Access-Control-Allow-Origin",
                                                   "lumivane://localhost"};
  const SchemeAnswer cases[] = {
      not_found_answer(),
      SchemeAnswer{200, {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, {0xFF}},
  };
  for (const SchemeAnswer& answer : cases) {
    SCOPED_TRACE(answer.status);
    SchemeAnswer want = answer;
    want.headers.push_back(origin);
    EXPECT_EQ(for_page_origin(answer), want);
  }
}

// Collects the answer of a request that is answered on another thread.
class WaitingSink final : public SchemeSink {
 public:
  struct Box {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<SchemeAnswer> answer;
    std::thread::id thread;
  };
  explicit WaitingSink(std::shared_ptr<Box> box) : box_(std::move(box)) {}
  void deliver(SchemeAnswer answer) noexcept override {
    const std::lock_guard lock(box_->mutex);
    box_->answer = std::move(answer);
    box_->thread = std::this_thread::get_id();
    box_->answered.notify_all();
  }

 private:
  std::shared_ptr<Box> box_;
};

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

// The scheme hands each request to the thumbnail pool and returns: the
// answer comes later, from a pool thread, with the edge of the address.
TEST(Schemes, ThumbnailsAreAnsweredLaterFromThePool) {
  namespace fs = std::filesystem;
  // Declared before the pool, so the pool is joined before the folder goes.
  const core::testing::TempDir root;
  fs::create_directories(root / "cache");
  const std::vector<std::uint8_t> grey(std::size_t{400} * 300 * 3, 128);
  const auto jpeg = formats::encode_jpeg(grey, 400, 300, 90);
  ASSERT_TRUE(jpeg);
  const fs::path photo = root / "night sky.jpg";
  core::testing::write_file(photo, *jpeg);
  auto thumbs = jobs::make_thumb_state((root / "cache").string(), 1);
  ASSERT_TRUE(thumbs) << thumbs.error();

  struct Case {
    std::string query;
    std::string file;
    std::uint32_t width, height;  // 0: not found
  };
  const Case cases[] = {
      {"?m=3&edge=10", photo.string(), 64, 48},
      {"", photo.string(), 320, 240},
      {"?edge=640", (root / "missing.jpg").string(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.file);
    // The pool's one thread is held until the handler has returned.
    std::latch release(1);
    (*thumbs)->pool->spawn([&release] { release.wait(); });
    auto box = std::make_shared<WaitingSink::Box>();
    thumb_protocol("thumb://localhost/" + percent_encoded(c.file) + c.query, thumbs->get(),
                   SchemeResponder(std::make_unique<WaitingSink>(box)));
    {
      const std::lock_guard lock(box->mutex);
      EXPECT_FALSE(box->answer) << "answered on the handler's thread";
    }
    release.count_down();
    std::unique_lock lock(box->mutex);
    box->answered.wait(lock, [&] { return box->answer.has_value(); });
    EXPECT_NE(box->thread, std::this_thread::get_id());
    if (c.width == 0) {
      EXPECT_EQ(*box->answer, not_found_answer());
      continue;
    }
    EXPECT_EQ(box->answer->status, 200);
    EXPECT_EQ(box->answer->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(box->answer->header("Cache-Control"), "public, max-age=31536000, immutable");
    const auto picture = formats::decode_rgb8_bytes(box->answer->body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
}

// Addresses the page never makes are answered 404 at once, on the handler's
// thread, although each names a photo that the pool would serve.
TEST(Schemes, RefusedThumbnailAddressesNeverReachThePool) {
  namespace fs = std::filesystem;
  const core::testing::TempDir root;
  const std::vector<std::uint8_t> grey(std::size_t{40} * 30 * 3, 128);
  const auto jpeg = formats::encode_jpeg(grey, 40, 30, 90);
  ASSERT_TRUE(jpeg);
  const fs::path photo = root / "a.jpg";
  core::testing::write_file(photo, *jpeg);
  // The pool's one thread is held for the whole test: only an answer made
  // on this thread can arrive. Declared before the pool, which is joined first.
  std::latch release(1);
  auto thumbs = jobs::make_thumb_state((root / "cache").string(), 1);
  ASSERT_TRUE(thumbs) << thumbs.error();
  (*thumbs)->pool->spawn([&release] { release.wait(); });

  const std::string encoded = percent_encoded(photo.string());
  const std::string relative = fs::relative(photo, fs::current_path()).string();
  struct Case {
    const char* why;
    std::string uri;
  };
  const Case cases[] = {
      {"a path relative to the working folder", "thumb://localhost/" + percent_encoded(relative)},
      {"another authority", "thumb://example.com/" + encoded},
      {"an edge above the page's largest", "thumb://localhost/" + encoded + "?edge=16385"},
  };
  std::vector<Answers> got(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    thumb_protocol(cases[i].uri, thumbs->get(),
                   SchemeResponder(std::make_unique<RecordingSink>(got[i])));
  }
  release.count_down();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].why) + ": " + cases[i].uri);
    EXPECT_EQ(got[i].answers, std::vector<SchemeAnswer>{not_found_answer()});
  }
  EXPECT_TRUE(fs::is_empty(root / "cache"));
}

// Before start-up has made the cache and pool, a request is a miss at once.
TEST(Schemes, ThumbnailsBeforeStartUpAreNotFound) {
  Answers got;
  thumb_protocol("thumb://localhost/%2Fphotos%2Fa.jpg?edge=320&m=1", nullptr,
                 SchemeResponder(std::make_unique<RecordingSink>(got)));
  ASSERT_EQ(got.answers.size(), 1u);
  EXPECT_EQ(got.answers[0], not_found_answer());
  EXPECT_TRUE(not_found_answer().headers.empty());
  EXPECT_TRUE(not_found_answer().body.empty());
}

// The preview scheme answers at once from the two maps: the full-size entry
// for a query piece "full=1", else the small one; every miss is a 404.
TEST(Schemes, PreviewsComeFromTheirMaps) {
  app::FullPreviews full;
  app::PreviewMap small;
  const auto jpeg = [](std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  };
  (*full.entries.write())[7] = app::PreviewEntry{3, jpeg({0xFF, 0xD8, 0xF1})};
  (*small.entries.write())[7] = app::PreviewEntry{9, jpeg({0xFF, 0xD8, 0x51})};
  struct Case {
    const char* uri;
    std::vector<unsigned char> body;  // empty: 404
  };
  const Case cases[] = {
      {"preview://localhost/7?v=9", {0xFF, 0xD8, 0x51}},
      {"preview://localhost/7?v=3&full=1", {0xFF, 0xD8, 0xF1}},
      {"preview://localhost/7?full=true", {0xFF, 0xD8, 0x51}},
      {"preview://localhost/8?full=1", {}},
      {"preview://localhost/x", {}},
      {"not an address", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Answers got;
    serve_preview(c.uri, full, small, SchemeResponder(std::make_unique<RecordingSink>(got)));
    ASSERT_EQ(got.answers.size(), 1u);
    if (c.body.empty()) {
      EXPECT_EQ(got.answers[0], not_found_answer());
      continue;
    }
    EXPECT_EQ(got.answers[0],
              (SchemeAnswer{
                  200, {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, c.body}));
  }
}

}  // namespace schemes_tests
}  // namespace lumivane::shell
