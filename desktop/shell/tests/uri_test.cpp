#include "desktop/shell/uri.hpp"

#include <gtest/gtest.h>

namespace lumivane::shell {
namespace {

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

TEST(ThumbUri, EdgeDefaultsAndClamps) {
  struct Case {
    const char* query;
    std::uint32_t edge;
  };
  const Case cases[] = {
      {"", 320},
      {"edge=640", 640},
      {"edge=10", 64},
      {"edge=99999", 16384},
      {"edge=64", 64},
      {"edge=16384", 16384},
      {"edge=abc", 320},
      {"edge=", 320},
      {"edge=-5", 320},
      {"edge=+", 320},
      {"edge=4294967296", 320},
      {"edge=4294967295", 16384},
      {"edge=+500", 500},
      {"edge=5%30", 320},  // the query is not decoded
      {"m=17&edge=640", 640},
      {"edge=abc&edge=640", 320},  // the first edge piece decides
      {"EDGE=640", 320},
      {"edges=640", 320},
      {"m=1", 320},
  };
  for (const Case& c : cases) {
    const std::string uri = std::string("thumb://localhost/a.jpg") +
                            (*c.query ? std::string("?") + c.query : std::string());
    EXPECT_EQ(parse_thumb_uri(uri).edge, c.edge) << uri;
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
      {"thumb://localhost/C%3A/photos/a.jpg", "C:/photos/a.jpg"},
      {"thumb://localhost///a%20b.jpg", "a b.jpg"},
      {"thumb://localhost/%2Fph%C3%B6tos%2F%E6%98%9F.tif", "/ph\xC3\xB6tos/\xE6\x98\x9F.tif"},
      {"thumb://localhost/%2Fbad%FF.jpg", "/bad" + kFFFD + ".jpg"},
      {"thumb://localhost", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_thumb_uri(c.uri).path, c.path) << c.uri;
}

}  // namespace
}  // namespace lumivane::shell
