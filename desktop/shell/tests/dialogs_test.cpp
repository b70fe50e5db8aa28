/*
 * Checks the parts of the file dialogs that need no window. Options sent by the page are read into
 * filters, a default path and the multiple flag; filters become file patterns and supply a missing
 * extension; the chosen paths go back as JSON. The rest covers where a save dialog opens: the
 * default name gives a kind, and SaveFolders picks a folder for it from earlier saves, the first
 * light and a list of fallbacks.
 */
#include "desktop/shell/dialogs.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/test_files.hpp"

namespace lumivane::shell {
namespace dialogs_tests {

using app::Json;

// fnmatch returns 0 for a match and compares the whole name, which is why "x.cr2.xmp" doesn't pass
// a pattern ending in "cr2".
bool matches(const std::string& pattern, const char* name) {
  return fnmatch(pattern.c_str(), name, 0) == 0;
}

TEST(DialogFilters, PatternsIgnoreLetterCase) {
  // Each letter becomes a bracket with both cases and digits stay as they are. A lone "*" stays
  // bare instead of becoming "*.*", so names without a dot match too.
  EXPECT_EQ(case_insensitive_pattern("cr2"), "*.[cC][rR]2");
  EXPECT_EQ(case_insensitive_pattern("JPG"), "*.[jJ][pP][gG]");
  EXPECT_EQ(case_insensitive_pattern("3fr"), "*.3[fF][rR]");
  EXPECT_EQ(case_insensitive_pattern("*"), "*");

  const std::string raw = case_insensitive_pattern("cr2");
  EXPECT_TRUE(matches(raw, "IMG_0001.CR2"));
  EXPECT_TRUE(matches(raw, "img_0001.cr2"));
  EXPECT_TRUE(matches(raw, "x.Cr2"));
  EXPECT_FALSE(matches(raw, "x.cr3"));
  EXPECT_FALSE(matches(raw, "x.cr2.xmp"));
  EXPECT_FALSE(matches(case_insensitive_pattern("a?"), "x.ab"));  // page text is literal
}

TEST(SaveDialog, AddsTheActiveFiltersFirstExtension) {
  const std::vector<DialogFilter> filters{{"Lumivane", {"lmv", "lumivane"}}, {"PNG", {"png"}}};
  struct Case {
    const char* path;
    std::optional<std::size_t> filter;
    const char* saved;
  };
  // The number is the position of the active filter, counted from 0. Filter 0 adds "lmv", its
  // first extension, and never "lumivane". With 5, past the end of the two filters, the path stays
  // as chosen. A trailing dot is reused, so "night." becomes "night.lmv" and not "night..lmv".
  const Case cases[] = {
      {"/w/night", 0, "/w/night.lmv"},
      {"/w/night", 1, "/w/night.png"},
      {"/w/night.lmv", 0, "/w/night.lmv"},
      {"/w/night.tar", 0, "/w/night.tar"},  // any extension of its own is kept
      {"/w.d/night", 0, "/w.d/night.lmv"},  // a dot in a folder name is no extension
      {"/w/.hidden", 0, "/w/.hidden.lmv"},
      {"/w/night.", 0, "/w/night.lmv"},
      {"/w/night", std::nullopt, "/w/night"},  // no filter active
      {"/w/night", 5, "/w/night"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_default_extension(SaveChoice{c.path, c.filter}, filters), c.saved) << c.path;
  }
  // Neither filter offers an extension to add: "*" is a wildcard, and the other list is empty. The
  // path must come back unchanged, not as "/w/x.*".
  const std::vector<DialogFilter> any{{"All", {"*"}}, {"None", {}}};
  EXPECT_EQ(with_default_extension(SaveChoice{"/w/x", 0}, any), "/w/x");
  EXPECT_EQ(with_default_extension(SaveChoice{"/w/x", 1}, any), "/w/x");
}

TEST(DialogOptions, ReadsWhatThePageSends) {
  const auto open = read_open_options(Json::parse(
      R"({"options":{"multiple":true,"filters":[{"name":"Images","extensions":["jpg","cr2"]},)"
      R"({"name":"RAW","extensions":["cr2"]}]}})"));
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->multiple);
  EXPECT_EQ(open->filters,
            (std::vector<DialogFilter>{{"Images", {"jpg", "cr2"}}, {"RAW", {"cr2"}}}));

  const auto save = read_save_options(Json::parse(
      R"({"options":{"defaultPath":"lumivane_20240611_2315.jpg","filters":[{"name":"JPEG","extensions":["jpg"]}]}})"));
  ASSERT_TRUE(save);
  EXPECT_EQ(save->default_path, "lumivane_20240611_2315.jpg");
  EXPECT_EQ(save->filters, (std::vector<DialogFilter>{{"JPEG", {"jpg"}}}));

  // The fields inside `options` may be left out and then read as false or empty; the `options` key
  // itself may not, as the next test shows.
  const auto plain = read_open_options(Json::parse(R"({"options":{}})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->multiple);
  EXPECT_TRUE(plain->filters.empty());
}

TEST(DialogOptions, RejectsMalformedOptionsNamingThem) {
  const auto missing = read_open_options(Json::parse("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `options` for command `plugin:dialog|open`: command "
            "plugin:dialog|open missing required key options");

  // A filter without `extensions` is refused, not taken as an empty list. The error names the save
  // command, so each reader reports under its own command.
  const auto no_extensions =
      read_save_options(Json::parse(R"({"options":{"filters":[{"name":"JPEG"}]}})"));
  ASSERT_FALSE(no_extensions);
  EXPECT_EQ(no_extensions.error(),
            "invalid args `options` for command `plugin:dialog|save`: missing field `extensions`");

  // Wrong types at each level: the options, the flag, the filter list and a single extension. Only
  // the common start of the error is compared, which leaves the wording of the detail free.
  for (const char* args :
       {R"({"options":5})", R"({"options":{"multiple":"yes"}})", R"({"options":{"filters":{}}})",
        R"({"options":{"filters":[{"name":"A","extensions":[1]}]}})"}) {
    const auto bad = read_open_options(Json::parse(args));
    ASSERT_FALSE(bad) << args;
    EXPECT_TRUE(
        bad.error().starts_with("invalid args `options` for command `plugin:dialog|open`: "))
        << bad.error();
  }
}

TEST(DialogAnswers, AsThePageReadsThem) {
  // No choice and an empty choice both become null, so the page has one case to handle.
  EXPECT_EQ(open_answer_json(std::nullopt, true), "null");
  EXPECT_EQ(open_answer_json(std::vector<std::string>{}, true), "null");
  // The flag sets the shape of the answer, not the number of files: false gives a bare string, and
  // true gives an array even for one file. Quotes in a file name are escaped, so the answer stays
  // valid JSON.
  EXPECT_EQ(open_answer_json(std::vector<std::string>{"/a b/\"x\".jpg"}, false),
            R"("/a b/\"x\".jpg")");
  EXPECT_EQ(open_answer_json(std::vector<std::string>{"/a.jpg", "/b.cr2"}, true),
            R"(["/a.jpg","/b.cr2"])");
  EXPECT_EQ(open_answer_json(std::vector<std::string>{"/a.jpg"}, true), R"(["/a.jpg"])");
  EXPECT_EQ(save_answer_json(std::nullopt), "null");
  EXPECT_EQ(save_answer_json(std::string("/w/x.lmv")), R"("/w/x.lmv")");
}

TEST(SaveFolders, KindsComeFromTheDefaultNamesExtension) {
  // Image is the kind for anything that is neither video nor project, including a name with no
  // extension. Letter case doesn't matter.
  EXPECT_EQ(save_kind("lumivane_20240611_2315.jpg"), SaveKind::image);
  EXPECT_EQ(save_kind("lumivane_20240611_2315.psd"), SaveKind::image);
  EXPECT_EQ(save_kind("no_extension"), SaveKind::image);
  EXPECT_EQ(save_kind("lumivane_timelapse_20240611_2315.mp4"), SaveKind::video);
  EXPECT_EQ(save_kind("x.AVI"), SaveKind::video);
  EXPECT_EQ(save_kind("20240611_2315.lmv"), SaveKind::project);
  EXPECT_EQ(save_kind("/a.mp4/x.Lumivane"), SaveKind::project);
  EXPECT_EQ(save_kind("/a.mp4/x"), SaveKind::image);  // a folder's dot is no extension
}

// Each kind opens where its last file went, then at the first light's folder,
// then at the first fallback that is a folder; a folder removed meanwhile
// passes the choice on, and nothing relative (the working directory) is ever
// taken.
TEST(SaveFolders, LastUsedThenFirstLightThenTheFallbacks) {
  namespace fs = std::filesystem;
  const core::testing::TempDir root;
  for (const char* name : {"pictures", "home", "night", "out", "videos"}) {
    fs::create_directories(root / name);
  }
  const auto at = [&](const char* name) { return (root / name).string(); };
  // The fallbacks are tried in order. The first three are empty, relative and never created, so
  // "pictures" is the first one that can be used.
  SaveFolders folders({"", "relative", at("missing"), at("pictures"), at("home")});
  EXPECT_EQ(folders.folder_for(SaveKind::image), at("pictures"));

  folders.first_light("IMG_0001.CR2");  // relative: not a place
  EXPECT_EQ(folders.folder_for(SaveKind::image), at("pictures"));
  // Takes the path of a file and keeps its folder. The photo itself is never created here; only
  // the folder has to exist. Nothing has been saved yet, so the three kinds all open there.
  folders.first_light(at("night") + "/IMG_0001.CR2");
  for (SaveKind kind : {SaveKind::image, SaveKind::video, SaveKind::project}) {
    EXPECT_EQ(folders.folder_for(kind), at("night"));
  }

  // Each kind remembers its own last folder. Project has had no save, so it stays with the first
  // light's folder.
  folders.saved(SaveKind::image, at("out") + "/stack.jpg");
  folders.saved(SaveKind::video, at("videos") + "/night.mp4");
  EXPECT_EQ(folders.folder_for(SaveKind::image), at("out"));
  EXPECT_EQ(folders.folder_for(SaveKind::video), at("videos"));
  EXPECT_EQ(folders.folder_for(SaveKind::project), at("night"));
  folders.saved(SaveKind::image, "stack.jpg");  // relative: the last folder stays
  EXPECT_EQ(folders.folder_for(SaveKind::image), at("out"));

  // Folders are checked when asked for, not when remembered. With "out" and "night" gone, image
  // passes its last folder and the first light's and lands on "pictures", while video still has
  // its own. fs::remove deletes only empty folders, which works because no file was written into
  // these.
  fs::remove(root / "out");
  fs::remove(root / "night");
  EXPECT_EQ(folders.folder_for(SaveKind::image), at("pictures"));
  EXPECT_EQ(folders.folder_for(SaveKind::video), at("videos"));
  fs::remove(root / "pictures");
  EXPECT_EQ(folders.folder_for(SaveKind::project), at("home"));
  fs::remove(root / "home");
  // When nothing is left the answer is an empty string, so callers must be ready for no folder at
  // all.
  EXPECT_EQ(folders.folder_for(SaveKind::project), "");

  // The folder of a file directly under the root is "/", not the empty text before the slash,
  // which would read as no folder. There are no fallbacks here to hide a mistake.
  SaveFolders rooted({});
  rooted.first_light("/IMG_0001.CR2");
  EXPECT_EQ(rooted.folder_for(SaveKind::image), "/");
}

TEST(SaveFolders, TheFirstLightOfADocument) {
  struct Case {
    const char* json;
    std::optional<std::string> first;
  };
  // `lights` counts only as a key of the outermost object: one inside "inner" or inside an array
  // is passed over, and keys may come in any order. The first entry must be a string; with
  // [7,"/n/a.jpg"] the result is nothing, not the second entry. Text that ends too early or is
  // empty gives nothing as well.
  const Case cases[] = {
      {R"({"version":1,"lights":["/n/a.jpg","/n/b.jpg"],"darks":["/d/1.jpg"]})", "/n/a.jpg"},
      {R"({"darks":["/d/1.jpg"],"strokes":[{"points":[[1,2]]}],"lights":["/n/a.jpg"]})",
       "/n/a.jpg"},
      // Anything after the first light is not read, broken or not.
      {R"({"lights":["/n/a.jpg", oops)", "/n/a.jpg"},
      {R"({"version":1,"lights":[],"darks":["/d/1.jpg"]})", std::nullopt},
      {R"({"version":1,"darks":["/d/1.jpg"]})", std::nullopt},
      {R"({"inner":{"lights":["/x.jpg"]},"lights":"no list"})", std::nullopt},
      {R"({"lights":[7,"/n/a.jpg"]})", std::nullopt},
      {R"([{"lights":["/n/a.jpg"]}])", std::nullopt},
      {R"({"lights":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_light_of_document(c.json), c.first) << c.json;
}

}  // namespace dialogs_tests
}  // namespace lumivane::shell
