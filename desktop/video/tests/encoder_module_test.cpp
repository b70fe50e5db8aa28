// The video module through the loader: the module the build made, loaded by
// its path and by the search beside this test program, writes a clip that
// FFmpeg reads back; every way of not finding a usable module is refused
// with the text the user sees, never a crash.
#include "desktop/video/encoder_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/video/h264.hpp"
#include "desktop/video/tests/media_probe.hpp"

namespace lumivane::video {
namespace encoder_module_tests {

namespace fs = std::filesystem;
using testing_support::probe_media;
using testing_support::solid_rgb;
using testing_support::TempDir;

const fs::path kBuiltModule = LUMIVANE_TEST_VIDEO_MODULE;

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(VideoModule, TheBuiltModuleWritesAClipThroughItsEncoders) {
  const auto module = load_video_module(kBuiltModule);
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(module->file(), kBuiltModule);
  TempDir dir;
  const fs::path path = dir / "clip.mp4";
  {
    auto encoder = module->encoders().open_h264(path, 64, 48, 12, 2000);
    ASSERT_TRUE(encoder) << encoder.error();
    for (int i = 0; i < 6; ++i) {
      const auto v = static_cast<std::uint8_t>(40 * i);
      ASSERT_TRUE((*encoder)->add_frame(solid_rgb(64, 48, v, v, v)));
    }
    EXPECT_EQ((*encoder)->frames(), 6u);
    ASSERT_TRUE((*encoder)->finalize());
  }
  const auto info = probe_media(path);
  ASSERT_TRUE(info) << info.error();
  ASSERT_NE(info->find("video"), nullptr);
  EXPECT_EQ(info->find("video")->codec, "h264");
  EXPECT_EQ(info->find("video")->packets, 6u);
}

// The build puts a link to the module beside this program, as it puts the
// module itself beside the real one; h264_open loads it once.
TEST(VideoModule, TheProgramsOwnModuleIsFoundBesideItAndLoadedOnce) {
  const auto first = video_encoders();
  ASSERT_TRUE(first) << first.error();
  const auto second = video_encoders();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);

  TempDir dir;
  auto writer = h264_open(dir / "found.mp4", 32, 32, 25, 2000);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(h264_add_frame(*writer, solid_rgb(32, 32, 9, 9, 9)));
  EXPECT_TRUE(h264_finalize(*writer));
}

TEST(VideoModule, IsLookedForBesideTheProgramThenInTheInstalledLibFolder) {
  const std::string name(video_module_name());
  const std::vector<fs::path> expected = {"/opt/lv/bin/" + name, "/opt/lv/lib/lumivane/" + name};
  EXPECT_EQ(video_module_paths("/opt/lv/bin/lumivane"), expected);
  EXPECT_EQ(name, kBuiltModule.filename().string());
}

TEST(VideoModule, WhatCannotBeLoadedIsRefusedWithTheUnavailableText) {
  TempDir dir;
  const fs::path text_file = dir / "not-a-library.so";
  std::ofstream(text_file) << "plain text\n";
  struct Case {
    const char* name;
    fs::path file;
    std::string reason;  // what follows the fixed text; empty: the loader's own words
  };
  const Case cases[] = {
      {"a missing file", dir / "missing.so", "no video module at " + (dir / "missing.so").string()},
      {"a folder", dir.path(), "no video module at " + dir.path().string()},
      {"a relative path", video_module_name(),
       std::string(video_module_name()) + " is not an absolute path"},
      {"a file that is no library", text_file, ""},
      {"a library without the entry", LUMIVANE_TEST_NO_ENTRY_MODULE,
       std::string(LUMIVANE_TEST_NO_ENTRY_MODULE) + " has no lumivane_video_encoders_v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_video_module(c.file);
    ASSERT_FALSE(loaded);
    ASSERT_TRUE(starts_with(loaded.error(), kVideoUnavailable)) << loaded.error();
    const std::string reason = loaded.error().substr(kVideoUnavailable.size());
    if (c.reason.empty())
      EXPECT_NE(reason.find(c.file.string()), std::string::npos) << reason;
    else
      EXPECT_EQ(reason, c.reason);
  }
}

// Neither place holds it: the search names both, and nothing else is tried
// (a relative name is never handed to the system loader's own search).
TEST(VideoModule, AMissingModuleNamesEveryPlaceLookedAt) {
  TempDir dir;
  const std::vector<fs::path> places = video_module_paths(dir / "bin" / "lumivane");
  const auto loaded = load_first_video_module(places);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), std::string(kVideoUnavailable) + "no video module at " +
                                places[0].string() + " or " + places[1].string());

  const std::vector<fs::path> relative = {fs::path(video_module_name())};
  const auto refused = load_first_video_module(relative);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(starts_with(refused.error(), kVideoUnavailable)) << refused.error();
}

// The second place serves when the first is empty, as in an installed tree.
TEST(VideoModule, TheInstalledLayoutIsFound) {
  TempDir dir;
  const std::vector<fs::path> places = video_module_paths(dir / "bin" / "lumivane");
  fs::create_directories(places[1].parent_path());
  fs::create_symlink(kBuiltModule, places[1]);
  const auto loaded = load_first_video_module(places);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->file(), places[1]);
}

}  // namespace encoder_module_tests
}  // namespace lumivane::video
