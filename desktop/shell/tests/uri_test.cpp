#include "desktop/shell/uri.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace lumivane::shell {
namespace uri_tests {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(SplitUri, SeparatesAuthorityPathAndQuery) {
  const auto parts = split_uri("thumb://localhost/a%2Fb.jpg?edge=640&m=1#frag");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "thumb");
  EXPECT_EQ(parts->authority, "localhost");
  EXPECT_EQ(parts->path, "/a%2Fb.jpg");
  EXPECT_EQ(parts->query, "edge=640&m=1");

  const auto bare = split_uri("lumivane://localhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(split_uri("not an address"));
}

TEST(PercentDecode, DecodesEscapesAndRepairsUtf8) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%2Fphotos%2Fa.jpg", "/photos/a.jpg"},
      {"app%2dicon.png", "app-icon.png"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"100%", "100%"},   // no digits after it
      {"%4", "%4"},       // one digit only
      {"%zz", "%zz"},     // not hex
      {"%FF", kFFFD},     // never a UTF-8 byte
      {"%E2%82", kFFFD},  // a sequence cut short is one replacement
      {"%E2%82x", kFFFD + "x"},
      {"%ED%A0%80", kFFFD + kFFFD + kFFFD},  // a surrogate: each byte on its own
      {"%F0%9F%8C%99", "\xF0\x9F\x8C\x99"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
  // Without the repair the bytes come back as they are.
  EXPECT_EQ(percent_decode("%2Fbad%FF%E2%82x"), "/bad\xFF\xE2\x82x");
}

TEST(AppUrl, OnlyTheAppsOwnOrigin) {
  EXPECT_TRUE(is_app_url("lumivane://localhost/"));
  EXPECT_TRUE(is_app_url("lumivane://localhost/index.html?x#y"));
  EXPECT_TRUE(is_app_url("lumivane://localhost"));
  EXPECT_FALSE(is_app_url("lumivane://localhost.example.com/"));
  EXPECT_FALSE(is_app_url("lumivane://localhost@example.com/"));
  EXPECT_FALSE(is_app_url("lumivane://localhost:8080/"));
  EXPECT_FALSE(is_app_url("lumivane://other/"));
  EXPECT_FALSE(is_app_url("https://localhost/"));
  EXPECT_FALSE(is_app_url("thumb://localhost/x"));
  EXPECT_FALSE(is_app_url("about:blank"));
}

// The edge the page asked for, raised to 64; a value above the page's
// largest ask (the loupe's 1:1 view) is refused, not served smaller.
TEST(ThumbUri, EdgeIsRaisedToTheLeastAndRefusedAboveTheLargest) {
  constexpr std::optional<std::uint32_t> kRefused;
  struct Case {
    const char* query;
    std::optional<std::uint32_t> edge;
  };
  const Case cases[] = {
      {"", 320},
      {"edge=640", 640},
      {"edge=10", 64},
      {"edge=0", 64},
      {"edge=64", 64},
      {"edge=16384", 16384},
      {"edge=+16384", 16384},
      {"edge=16385", kRefused},
      {"edge=99999", kRefused},
      {"edge=4294967295", kRefused},
      {"m=17&edge=20000", kRefused},
      {"edge=abc", 320},
      {"edge=", 320},
      {"edge=-5", 320},
      {"edge=+", 320},
      {"edge=4294967296", 320},  // no number: as if absent
      {"edge=+500", 500},
      {"edge=5%30", 320},  // the query is not decoded
      {"m=17&edge=640", 640},
      {"edge=abc&edge=640", 320},    // the first edge piece decides
      {"edge=640&edge=99999", 640},  // the later one is not read
      {"edge=abc&edge=99999", 320},
      {"EDGE=640", 320},
      {"edges=640", 320},
      {"m=1", 320},
  };
  for (const Case& c : cases) {
    const std::string uri = std::string("thumb://localhost/%2Fa.jpg") +
                            (*c.query ? std::string("?") + c.query : std::string());
    const std::optional<ThumbRequest> request = parse_thumb_uri(uri);
    if (!c.edge) {
      EXPECT_FALSE(request) << uri;
      continue;
    }
    ASSERT_TRUE(request) << uri;
    EXPECT_EQ(request->edge, *c.edge) << uri;
    EXPECT_EQ(request->path, "/a.jpg") << uri;
  }
}

TEST(ThumbUri, PathIsDecodedWithoutLeadingSlashes) {
  struct Case {
    const char* uri;
    std::string path;
  };
  const Case cases[] = {
      {"thumb://localhost/%2Fphotos%2Fnight%2FIMG_0001.CR2?edge=320&m=5",
       "/photos/night/IMG_0001.CR2"},
      {"thumb://localhost/%2Fph%C3%B6tos%2F%E6%98%9F.tif", "/ph\xC3\xB6tos/\xE6\x98\x9F.tif"},
      {"thumb://localhost/%2Fsky/a%20b.jpg#x", "/sky/a b.jpg"},
      {"thumb://localhost///%2Fa.jpg", "/a.jpg"},
      {"thumb://localhost/%2F..%2Fa.jpg", "/../a.jpg"},  // absolute all the same
  };
  for (const Case& c : cases) {
    const std::optional<ThumbRequest> request = parse_thumb_uri(c.uri);
    ASSERT_TRUE(request) << c.uri;
    EXPECT_EQ(request->path, c.path) << c.uri;
  }
}

// Every address the page never makes is refused: the scheme serves the files
// the scan listed (absolute UTF-8 paths), to its own origin only.
TEST(ThumbUri, RefusesWhatThePageNeverAsks) {
  struct Case {
    const char* why;
    const char* uri;
  };
  const Case cases[] = {
      {"a relative path", "thumb://localhost/photos%2Fa.jpg"},
      {"a path with a drive letter", "thumb://localhost/C%3A/photos/a.jpg"},
      {"a relative path after slashes", "thumb://localhost///a%20b.jpg"},
      {"no path", "thumb://localhost"},
      {"only a slash", "thumb://localhost/"},
      {"another authority", "thumb://example.com/%2Fa.jpg"},
      {"no authority", "thumb:///%2Fa.jpg"},
      {"a port", "thumb://localhost:8080/%2Fa.jpg"},
      {"user information", "thumb://me@localhost/%2Fa.jpg"},
      {"another case", "thumb://LOCALHOST/%2Fa.jpg"},
      {"a longer name", "thumb://localhost.example.com/%2Fa.jpg"},
      {"bytes that are not UTF-8", "thumb://localhost/%2Fbad%FF.jpg"},
      {"a surrogate", "thumb://localhost/%2F%ED%A0%80.jpg"},
      {"a NUL byte", "thumb://localhost/%2Fa.jpg%00.png"},
      {"an edge above the largest", "thumb://localhost/%2Fa.jpg?edge=16385"},
      {"no address at all", "not an address"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_thumb_uri(c.uri)) << c.why << ": " << c.uri;
}

}  // namespace uri_tests
}  // namespace lumivane::shell
