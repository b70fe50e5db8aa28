/*
 * Pins the rules for scanning input files: how paths are ordered, which extensions are accepted,
 * how a path is turned into displayable text, and how probed images are sorted. Most checks are
 * tables of literal paths run through one function. The sort test builds probes by hand, so no
 * image file is read.
 */
#include "desktop/jobs/scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumivane::jobs {
namespace scan_tests {

// Reduces a comparison result to -1, 0 or 1, since only its sign is checked and not its size.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(ComparePaths, ComponentOrderNotTextOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare_paths(a, b)
  };
  const Case cases[] = {
      // The name "a" is a prefix of "a b": the text order (' ' < '/') says otherwise.
      {"/sky/a/1.jpg", "/sky/a b/1.jpg", -1},
      {"IMG_10.jpg", "IMG_9.jpg", -1},
      {"/sky/B.jpg", "/sky/a.jpg", -1},  // bytes, with case
      {"/sky/x.jpg", "/sky//x.jpg", 0},
      {"/sky/./x.jpg", "/sky/x.jpg", 0},
      {"/sky/x.jpg/", "/sky/x.jpg", 0},
      {"./x.jpg", "x.jpg", -1},  // a leading "." is a component, ordered before names
      {"../x.jpg", "./x.jpg", 1},
      {"/x.jpg", "x.jpg", -1},  // the root before anything else
      {"/sky", "/sky/x.jpg", -1},
      {"", "a", -1},
      // "\" is an ordinary name character here, not a separator.
      {"/sky\\x.jpg", "/sky/x.jpg", 1},
      {"a\\b", "a/b", 1},
      {"/sky/\xff.jpg", "/sky/z.jpg", 1},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(compare_paths(c.a, c.b)), c.expected);
    // Swapping the arguments must flip the sign, and equal paths must stay at 0, as a sort needs
    // from its comparison.
    EXPECT_EQ(sign(compare_paths(c.b, c.a)), -c.expected);
  }
}

TEST(ClassifyExtension, AcceptedRefusedAndOther) {
  using enum InputClass;
  // Only the last component counts, and a name that merely starts with its dot has no extension:
  // ".jpg" is Other, while "..jpg" has the stem "." and is a Candidate. Case is ignored, and a
  // trailing slash does not hide the name before it.
  struct Case {
    const char* path;
    InputClass expected;
  };
  const Case cases[] = {
      {"/sky/x.JPG", Candidate},
      {"/sky/x.jpeg", Candidate},
      {"y.Nef", Candidate},
      {"IMG_0001.CR2", Candidate},
      {"a.b.tiff", Candidate},
      {"..jpg", Candidate},
      {"/sky/x.jpg/", Candidate},
      {"b.heic", Refused},
      {"b.PSD", Refused},
      {"b.ico", Refused},
      {".jpg", Other},
      {"/sky/.jpg", Other},
      {"x.jpe", Other},
      {"x.jfif", Other},
      {"notes.txt", Other},
      {"a.", Other},
      {"noext", Other},
      {"..", Other},
      {"/sky/..", Other},
      {"/", Other},
      {"x.jp\xffg", Other},
      {"x.\xc3\xa9jpg", Other},
      {"dir.jpg/..", Other},
      {"x.jpgjpgjpg", Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_extension(c.path), c.expected);
  }
}

TEST(PathDisplayText, BytesThatAreNotUtf8BecomeReplacements) {
  EXPECT_EQ(path_display_text("/sky/caf\xc3\xa9.jpg"), "/sky/caf\xc3\xa9.jpg");
  // Each bad byte gets its own U+FFFD (ef bf bd). Here \xc3 would open a two-byte character, but
  // the "." after it cannot continue one, so two bytes give two replacements and the "." survives.
  EXPECT_EQ(path_display_text("/sky/\xff\xc3.jpg"), "/sky/\xef\xbf\xbd\xef\xbf\xbd.jpg");
  EXPECT_EQ(path_display_text("/sky\\x.jpg"), "/sky\\x.jpg");
}

// Sets just the two fields the sort test relies on; std::nullopt stands for an image without a
// capture time.
core::ImageProbe probe(const char* path, std::optional<std::string> taken_at) {
  core::ImageProbe p;
  p.path = path;
  p.taken_at = std::move(taken_at);
  return p;
}

TEST(SortProbes, NoTimeFirstThenTimeBytesThenPath) {
  std::vector<core::ImageProbe> probes = {
      probe("/s/c.jpg", "2024:08:12 22:30:01"), probe("/s/b.jpg", "2024:08:12 22:30:00"),
      probe("/s/IMG_9.jpg", std::nullopt),      probe("/s/a.jpg", "2024:08:12 22:30:00"),
      probe("/s/IMG_10.jpg", std::nullopt),     probe("/s/d.jpg", "2024:08:12 22:30"),
  };
  // The two probes without a time lead, and IMG_10 precedes IMG_9 because '1' < '9'. Then a.jpg
  // and b.jpg share 22:30:00, so the path decides, and c.jpg, one second later, ends the list.
  sort_probes(probes);
  std::vector<std::string> order;
  for (const auto& p : probes) order.push_back(p.path.string());
  // A time that is a prefix of another sorts first.
  EXPECT_EQ(order, (std::vector<std::string>{"/s/IMG_10.jpg", "/s/IMG_9.jpg", "/s/d.jpg",
                                             "/s/a.jpg", "/s/b.jpg", "/s/c.jpg"}));
}

}  // namespace scan_tests
}  // namespace lumivane::jobs
