#include "desktop/shell/schemes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lumivane::shell {
namespace {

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

// Until thumbnails and previews are made, every request is a miss: 404, no
// headers, no body.
TEST(Schemes, AnswerNotFoundForNow) {
  for (const char* uri :
       {"thumb://localhost/%2Fphotos%2Fa.jpg?edge=320&m=1", "thumb://localhost/"}) {
    Answers got;
    thumb_protocol(uri, SchemeResponder(std::make_unique<RecordingSink>(got)));
    ASSERT_EQ(got.answers.size(), 1u) << uri;
    EXPECT_EQ(got.answers[0], not_found_answer());
  }
  for (const char* uri : {"preview://localhost/1?v=2", "preview://localhost/x"}) {
    Answers got;
    serve_preview(uri, SchemeResponder(std::make_unique<RecordingSink>(got)));
    ASSERT_EQ(got.answers.size(), 1u) << uri;
    EXPECT_EQ(got.answers[0], not_found_answer());
  }
  EXPECT_TRUE(not_found_answer().headers.empty());
  EXPECT_TRUE(not_found_answer().body.empty());
}

}  // namespace
}  // namespace lumivane::shell
