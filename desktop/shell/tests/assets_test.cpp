/*
 * Checks how a path or address of the page becomes an asset's key, type and bytes. The fixture
 * collects plain texts, compresses them into a table and asks serve_asset or app_asset_answer for
 * them, so the lookup rules are tested without the real front end. Separate tests cover damaged
 * data and the types by extension. The last one decodes the embedded table and follows the
 * document's references to its script and style sheet.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace lumivane::shell {
namespace assets_tests {

// Compresses in one call. `size` goes in as the room in the buffer and comes back as the bytes
// written, so the buffer is cut to it; leftover zeros would otherwise become part of the packed
// asset.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// A table built the way the build builds the real one, with extra entries
// for the ".html" and "/index.html" fallbacks.
class AssetTableTest : public ::testing::Test {
 protected:
  // Keys and contents grow together: index i in one belongs to index i in the other, and table()
  // relies on that.
  void add(std::string key, std::string content) {
    keys_.push_back(std::move(key));
    contents_.push_back(std::move(content));
  }
  // Rebuilds the table from what has been added so far. The packed bytes and rows stay in members,
  // not locals, so they are still there while the caller uses the result. Each call refills them,
  // so take a new table after adding entries and don't go on using an older one.
  AssetTable table() {
    // served() calls table() for each path; without clearing, the rows would pile up from call to
    // call.
    packed_.clear();
    assets_.clear();
    for (const std::string& c : contents_) packed_.push_back(brotli(c));
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      // The size recorded is that of the plain text, not of the packed bytes; decoding checks
      // against it.
      assets_.push_back(Asset{keys_[i], packed_[i], contents_[i].size()});
    }
    return assets_;
  }
  // Puts key, type and body in one string, such as "/about.html text/html ABOUT", so a test sees
  // which entry answered and not just that something did.
  std::string served(std::string_view path) {
    auto s = serve_asset(table(), path);
    if (!s) return "error: " + s.error();
    return std::string(s->key) + " " + std::string(s->mime) + " " +
           std::string(s->bytes.begin(), s->bytes.end());
  }

  std::vector<std::string> keys_;
  std::vector<std::string> contents_;
  std::vector<std::vector<std::uint8_t>> packed_;
  std::vector<Asset> assets_;
};

TEST_F(AssetTableTest, LookupRules) {
  add("/index.html", "DOC");
  add("/assets/index-AbCd_12-.js", "JS");
  add("/assets/index-AbCd_12-.css", "CSS");
  add("/app-icon.png", "PNG");
  add("/about.html", "ABOUT");
  add("/guide/index.html", "GUIDE");
  struct Case {
    const char* path;
    const char* answer;
  };
  // A path is tried as a key, with ".html" and with "/index.html" added, and a miss gets the
  // document, so page routes such as "/made/up/page" load the app. Percent escapes are decoded
  // first: "%2D" becomes "-" and finds the icon. The encoded ".." path matches no key and ends as
  // a miss like the others.
  const Case cases[] = {
      {"/", "/index.html text/html DOC"},
      {"", "/index.html text/html DOC"},
      {"/index.html", "/index.html text/html DOC"},
      {"/index.html/", "/index.html text/html DOC"},  // one trailing slash dropped
      {"/assets/index-AbCd_12-.js", "/assets/index-AbCd_12-.js text/javascript JS"},
      {"/assets/index-AbCd_12-.css", "/assets/index-AbCd_12-.css text/css CSS"},
      {"/app-icon.png", "/app-icon.png image/png PNG"},
      {"/app%2Dicon.png", "/app-icon.png image/png PNG"},
      {"/about", "/about.html text/html ABOUT"},
      {"/guide", "/guide/index.html text/html GUIDE"},
      {"/guide/", "/guide/index.html text/html GUIDE"},
      {"/APP-ICON.PNG", "/index.html text/html DOC"},  // keys match with case
      {"/favicon.ico", "/index.html text/html DOC"},
      {"/made/up/page", "/index.html text/html DOC"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html text/html DOC"},
  };
  for (const Case& c : cases) EXPECT_EQ(served(c.path), c.answer) << c.path;
}

TEST_F(AssetTableTest, WithoutTheDocumentAMissIsAnError) {
  // With no "/index.html" in the table the last fallback is gone and a miss becomes visible. The
  // error names the decoded path without its leading slash, and "/" as index.html.
  add("/app-icon.png", "PNG");
  EXPECT_EQ(served("/nothing%20here"), "error: asset not found: nothing here");
  EXPECT_EQ(served("/"), "error: asset not found: index.html");
}

TEST_F(AssetTableTest, DocumentTextIsRepairedToUtf8) {
  // The literal is split because "b" is a hex digit: "\xFFb" would be read as one escape. The lone
  // FF byte is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD, while its neighbours
  // stay.
  add("/index.html",
      "a\xFF"
      "b");
  EXPECT_EQ(served("/"),
            "/index.html text/html a\xEF\xBF\xBD"
            "b");
}

// A request of the app's origin becomes an answer of 200 with the asset's
// type as its one header; other addresses and misses are errors.
TEST_F(AssetTableTest, AppOriginRequestsBecomeAnswers) {
  add("/index.html", "DOC");
  add("/assets/index-AbCd_12-.js", "JS");
  add("/app-icon.png", "PNG");
  const AssetTable assets = table();
  struct Case {
    const char* uri;
    const char* type;  // null: an error with `text`
    const char* text;  // the body, or the error
  };
  // A query is ignored for the lookup, and an address without a path counts as "/". A foreign host
  // or an unparsable address is refused with the whole address in the error, unlike a missing
  // asset, which is named by its path.
  const Case cases[] = {
      {"lumivane://localhost/", "text/html", "DOC"},
      {"lumivane://localhost", "text/html", "DOC"},
      {"lumivane://localhost/assets/index-AbCd_12-.js?v=1", "text/javascript", "JS"},
      {"lumivane://localhost/app-icon.png", "image/png", "PNG"},
      {"lumivane://localhost/made/up", "text/html", "DOC"},
      {"lumivane://example.com/index.html", nullptr,
       "asset not found: lumivane://example.com/index.html"},
      {"not an address", nullptr, "asset not found: not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto answer = app_asset_answer(assets, c.uri);
    if (c.type == nullptr) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.text);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    const std::string text(c.text);
    // Compares the whole answer, so an extra header fails the test as well as a wrong status or
    // body.
    EXPECT_EQ(
        *answer,
        (platform::SchemeAnswer{
            200, {{"Content-Type", c.type}}, std::vector<std::uint8_t>(text.begin(), text.end())}));
  }
  // Starts again without the document, since with it an unknown path would be answered by the
  // fallback and never give an error.
  keys_.clear();
  contents_.clear();
  add("/app-icon.png", "PNG");
  const auto missing = app_asset_answer(table(), "lumivane://localhost/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: nothing");
}

TEST(Assets, DamagedBytesAreAnError) {
  const std::vector<std::uint8_t> junk{1, 2, 3, 4};
  const Asset asset{"/x.js", junk, 10};
  const auto decoded = decode_asset(asset);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "asset /x.js is damaged");

  // This stream is intact: the text has 12 bytes but the row says 11, so it is the length that
  // makes decoding fail.
  const std::vector<std::uint8_t> packed = brotli("twelve bytes");
  EXPECT_FALSE(decode_asset(Asset{"/short.js", packed, 11}));  // recorded length differs
}

TEST(Assets, MimeTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/app-icon.png"), "image/png");
  EXPECT_EQ(mime_type_for("/data.bin"), "application/octet-stream");
}

// The table the build made from the front end: one document, one script,
// one style sheet and the icon, all decodable, the document naming the two.
TEST(EmbeddedAssets, HoldTheBuiltFrontEnd) {
  const AssetTable table = embedded_assets();
  // Four rows leave room for one document, one script, one style sheet and the icon. Another file
  // in the front end's build needs this count changed.
  ASSERT_EQ(table.size(), 4u);
  std::string script, sheet;
  for (const Asset& asset : table) {
    const auto bytes = decode_asset(asset);
    ASSERT_TRUE(bytes) << asset.key;
    EXPECT_EQ(bytes->size(), asset.size);
    const std::string key(asset.key);
    // The eight characters before the extension are matched by pattern, not fixed, so a rebuilt
    // front end still passes. The keys found are kept for the check of the document below.
    if (std::regex_match(key, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.js"))) script = key;
    if (std::regex_match(key, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.css"))) sheet = key;
  }
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(sheet.empty());
  ASSERT_NE(find_asset(table, "/app-icon.png"), nullptr);

  const auto document = serve_asset(table, "/");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->mime, "text/html");
  const std::string html(document->bytes.begin(), document->bytes.end());
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  // The quotes are part of the search, so the attribute must hold exactly the key and not just
  // begin with it.
  EXPECT_NE(html.find("src=\"" + script + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"" + sheet + "\""), std::string::npos);

  // Asked for without the leading slash. The type check below would notice if the document had
  // answered instead.
  const auto icon = serve_asset(table, "app-icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  // A PNG file opens with an eight-byte signature whose bytes 1 to 3 are the letters "PNG". The
  // size is asserted first because the next line reads into it.
  ASSERT_GE(icon->bytes.size(), 8u);
  EXPECT_EQ(std::string(icon->bytes.begin() + 1, icon->bytes.begin() + 4), "PNG");
}

}  // namespace assets_tests
}  // namespace lumivane::shell
