// The time-lapse commands and both time-lapse jobs, through the dispatcher,
// with the videos read back by FFmpeg. Exports that must overlap run on the
// thread pool and hold the first export at the opening of its MP4 writer
// (a stand-in for the writer's open that waits until released), so the next
// export starts while the first is still busy.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/invariant.hpp"
#include "core/tests/child_process.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/app/timelapse_commands.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "desktop/video/tests/media_probe.hpp"

namespace lumivane::app {
namespace timelapse_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using core::testing::in_child;
using core::testing::read_file;
using core::testing::write_file;
using testing::AppHarness;
using testing::channel_arg;
using testing::events;
using testing::of_type;
using testing::wait_until;
using video::testing_support::decode_video;
using video::testing_support::mean;
using video::testing_support::probe_media;
using PoolKind = AppHarness::PoolKind;

constexpr std::uint32_t kFps = 10;
constexpr const char* kLighten = R"({"mode": "lighten"})";

// --- stand-ins for the MP4 writer's open --------------------------------------

Result<video::H264Writer, std::string> refusing_h264(const fs::path&, std::uint32_t, std::uint32_t,
                                                     std::uint32_t, std::uint32_t) {
  return err(std::string("SetInputMediaType: Invalid argument"));
}

Result<video::H264Writer, std::string> breaking_h264(const fs::path&, std::uint32_t, std::uint32_t,
                                                     std::uint32_t, std::uint32_t) {
  throw InvariantError("a broken invariant");
}

// Holds the first opening until released; runs `on_later_open` before each
// later one. The job bodies are plain functions, so the gate is one object
// for the test binary, set up afresh by each test that uses it.
class OpenGate {
 public:
  static OpenGate& instance() {
    static OpenGate gate;
    return gate;
  }

  void reset(std::function<void()> on_later_open = {}) {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    released_ = false;
    on_later_open_ = std::move(on_later_open);
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static Result<video::H264Writer, std::string> open(const fs::path& path, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t kbps) {
    OpenGate& gate = instance();
    std::function<void()> check;
    {
      std::unique_lock lock(gate.mutex_);
      if (gate.calls_++ == 0) {
        gate.changed_.notify_all();
        gate.changed_.wait(lock, [&] { return gate.released_; });
      } else {
        check = gate.on_later_open_;
      }
    }
    if (check) check();
    return video::h264_open(path, width, height, fps, kbps);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool released_ = false;
  std::function<void()> on_later_open_;
};

BodyResult export_refusing_mp4(const AppContext& c, const ExportTimelapseArgs& args) {
  return export_timelapse_with(c, args, TimelapseSeams{refusing_h264});
}
BodyResult export_breaking(const AppContext& c, const ExportTimelapseArgs& args) {
  return export_timelapse_with(c, args, TimelapseSeams{breaking_h264});
}
BodyResult export_gated(const AppContext& c, const ExportTimelapseArgs& args) {
  return export_timelapse_with(c, args, TimelapseSeams{OpenGate::open});
}

template <auto export_body>
BodyTable bodies_with() {
  BodyTable bodies = command_bodies();
  std::erase_if(bodies, [](const BodyEntry& e) { return e.name() == "export_timelapse"; });
  bodies.push_back(body<"export_timelapse", export_body>());
  return bodies;
}

// --- arguments and messages ---------------------------------------------------

enum class Kind { Plain, Cumulative, Melt };

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Plain: return "plain";
    case Kind::Cumulative: return "cumulative";
    case Kind::Melt: return "melt";
  }
  return "?";
}

void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }

struct Export {
  Kind kind = Kind::Plain;
  bool reverse = false;
  bool melt_flag = false;  // "melt" of a plain export, which ignores it
  const char* mode = kLighten;
  std::uint32_t max_edge = 48;
  float exposure = 0;
  float contrast = 0;
  std::vector<std::string> darks;
};

std::string export_args(const std::vector<std::string>& paths, const fs::path& out, const Export& e,
                        std::uint64_t channel) {
  Json args;
  args["paths"] = paths;
  args["darks"] = e.darks;
  args["selfHot"] = false;
  args["mode"] = Json::parse(e.mode);
  args["cumulative"] = e.kind != Kind::Plain;
  args["melt"] = e.kind == Kind::Melt || e.melt_flag;
  args["reverse"] = e.reverse;
  args["outPath"] = out.string();
  args["fps"] = kFps;
  args["maxEdge"] = e.max_edge;
  args["bitrateKbps"] = 2000;
  args["exposureEv"] = e.exposure;
  args["contrast"] = e.contrast;
  args["warmth"] = 0;
  args["tint"] = 0;
  args["onEvent"] = channel_arg(channel);
  return args.dump();
}

bool is_terminal(const Json& e) {
  return e["type"] == "videoDone" || e["type"] == "videoFailed" || e["type"] == "videoCancelled";
}

bool has_ended(AppHarness& app, std::uint64_t channel) {
  const std::vector<Json> all = events(app, channel);
  return std::any_of(all.begin(), all.end(), is_terminal);
}

// Every export ends with exactly one terminal message, as its last; that
// message is answered.
Json only_terminal(const std::vector<Json>& all) {
  EXPECT_FALSE(all.empty());
  if (all.empty()) return Json();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), is_terminal), 1);
  EXPECT_TRUE(is_terminal(all.back())) << all.back().dump();
  return all.back();
}

std::vector<std::string> progress_of(const std::vector<Json>& all) {
  std::vector<std::string> out;
  for (const Json& e : of_type(all, "videoProgress")) {
    out.push_back(e["phase"].get<std::string>() + " " + e["done"].dump() + "/" + e["total"].dump());
  }
  return out;
}

std::vector<double> luma_means(const fs::path& path) {
  auto pictures = decode_video(path);
  EXPECT_TRUE(pictures) << pictures.error();
  std::vector<double> means;
  if (!pictures) return means;
  for (const auto& picture : *pictures) means.push_back(mean(picture.y));
  return means;
}

// --- fixture ------------------------------------------------------------------

class TimelapseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The melt stores of this test go to a runtime folder of its own.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previous_runtime_ = previous;
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    if (previous_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", previous_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Frames of a turning sky; with `brightening`, frame i has (i + 1) / n of
  // the light, so a lighten stack after k folds is frame k and each state of
  // the video is brighter than the one before.
  std::vector<std::string> write_series(const std::string& stem, std::uint32_t frames,
                                        std::uint32_t width = 66, std::uint32_t height = 50,
                                        bool brightening = false,
                                        sky::FileFormat format = sky::FileFormat::Tiff16) {
    const sky::SkyModel model =
        jobs::testing::make_sky(jobs::testing::raw_sky(width, height, frames));
    return jobs::testing::write_series(dir_.path(), stem, frames,
                                       [&](std::uint32_t i) {
                                         sky::Image16 image = model.render(i);
                                         if (brightening) {
                                           for (std::uint16_t& v : image.rgb)
                                             v = static_cast<std::uint16_t>(v * (i + 1) / frames);
                                         }
                                         return image;
                                       },
                                       {format});
  }

  std::vector<std::string> write_corrupt(std::uint32_t count) {
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < count; ++i) {
      const fs::path path = dir_ / ("broken" + std::to_string(i) + ".tif");
      std::ofstream(path, std::ios::binary) << "II*\0 this is no image";
      paths.push_back(path.string());
    }
    return paths;
  }

  fs::path melt_dir() const {
    return dir_ / "run" / ("lumivane-" + std::to_string(::geteuid())) / "lumivane-melt";
  }

  // Descriptors of this process into the melt folder; a nameless store
  // shows as "…/lumivane-melt/#123 (deleted)".
  int open_melt_stores() const {
    const std::string prefix = melt_dir().string() + "/";
    int open = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(prefix)) ++open;
    }
    return open;
  }

  bool melt_dir_is_empty() const { return !fs::exists(melt_dir()) || fs::is_empty(melt_dir()); }

  const core::testing::TempDir dir_;
  std::optional<std::string> previous_runtime_;
};

// --- videos read back ---------------------------------------------------------

class TimelapseVideo : public TimelapseTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(TimelapseVideo, IsH264OfTheEvenSizeWithASilentTrackAndEveryFrame) {
  const Kind kind = GetParam();
  const std::vector<std::string> paths = write_series("f", 5);
  const fs::path out = dir_ / "video.mp4";
  AppHarness app;
  // 66 × 50 fitted into 49 is 49 × 37, trimmed to 48 × 36.
  Export e;
  e.kind = kind;
  e.max_edge = 49;
  EXPECT_EQ(app.invoke("export_timelapse", export_args(paths, out, e, 1)),
            (platform::Reply{true, "null"}));

  const std::vector<Json> all = events(app, 1);
  EXPECT_EQ(only_terminal(all),
            (Json{{"type", "videoDone"}, {"path", out.string()}, {"frames", 5}}));
  std::vector<std::string> progress = progress_of(all);
  if (kind == Kind::Plain) std::sort(progress.begin(), progress.end());  // sent from the pool
  std::vector<std::string> expected = {"frames 1/5", "frames 2/5", "frames 3/5", "frames 4/5",
                                       "frames 5/5"};
  if (kind == Kind::Melt) {
    for (int i = 1; i <= 5; ++i) expected.push_back("melt " + std::to_string(i) + "/5");
  }
  EXPECT_EQ(progress, expected);
  EXPECT_TRUE(of_type(all, "videoStatus").empty());

  const auto info = probe_media(out);
  ASSERT_TRUE(info) << info.error();
  const auto* video = info->find("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 48);
  EXPECT_EQ(video->height, 36);
  EXPECT_EQ(video->packets, 5u);
  EXPECT_NEAR(video->duration, 5.0 / kFps, 1e-6);
  const auto* audio = info->find("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, "aac");
  EXPECT_TRUE(melt_dir_is_empty());
}

// When the MP4 writer cannot be made, the video is an AVI beside the path
// asked for, and that is the path reported.
TEST_P(TimelapseVideo, FallsBackToMotionJpegWithTheExtensionAvi) {
  const Kind kind = GetParam();
  const std::vector<std::string> paths = write_series("f", 4);
  const fs::path out = dir_ / "video.mp4";
  AppHarness app(PoolKind::Inline, bodies_with<export_refusing_mp4>());
  Export e;
  e.kind = kind;
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, out, e, 1)).ok);

  const fs::path avi = dir_ / "video.avi";
  EXPECT_EQ(only_terminal(events(app, 1)),
            (Json{{"type", "videoDone"}, {"path", avi.string()}, {"frames", 4}}));
  EXPECT_FALSE(fs::exists(out));
  const auto info = probe_media(avi);
  ASSERT_TRUE(info) << info.error();
  const auto* video = info->find("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec, "mjpeg");
  EXPECT_EQ(video->packets, 4u);
  EXPECT_EQ(video->width, 48);
  EXPECT_EQ(video->height, 36);
}

// A broken invariant inside a job still ends it with one message that says so.
TEST_P(TimelapseVideo, ABrokenInvariantEndsTheExportWithItsText) {
  const Kind kind = GetParam();
  const std::vector<std::string> paths = write_series("f", 3);
  AppHarness app(PoolKind::Inline, bodies_with<export_breaking>());
  Export e;
  e.kind = kind;
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "video.mp4", e, 1)).ok);
  EXPECT_EQ(only_terminal(events(app, 1)),
            (Json{{"type", "videoFailed"}, {"message", "a broken invariant"}}));
  EXPECT_EQ(open_melt_stores(), 0);
  EXPECT_TRUE(melt_dir_is_empty());
}

// A photo of another size is left out without a word; JPEGs far larger than
// the video are decoded reduced, yet still judged by their whole size.
TEST_P(TimelapseVideo, APhotoOfAnotherSizeIsLeftOut) {
  struct Case {
    const char* stem;
    sky::FileFormat format;
    std::uint32_t width, height;
  };
  const Case cases[] = {{"tiff", sky::FileFormat::Tiff16, 66, 50},
                        {"jpeg", sky::FileFormat::Jpeg, 400, 300}};
  const Kind kind = GetParam();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    std::vector<std::string> paths = write_series(c.stem, 4, c.width, c.height, false, c.format);
    paths.insert(paths.begin() + 2, write_series(std::string(c.stem) + "-portrait", 1, c.height,
                                                 c.width, false, c.format)
                                        .front());
    AppHarness app;
    Export e;
    e.kind = kind;
    const fs::path out = dir_ / (std::string(c.stem) + ".mp4");
    ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, out, e, 1)).ok);
    const Json end = only_terminal(events(app, 1));
    EXPECT_EQ(end["type"], "videoDone");
    EXPECT_EQ(end["frames"], 4);
    const auto info = probe_media(out);
    ASSERT_TRUE(info) << info.error();
    const auto* video = info->find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->width, 48);
    EXPECT_EQ(video->height, 36);
    EXPECT_EQ(video->packets, 4u);
  }
}

// 66 × 50 photos of 16-bit TIFF (19800 bytes a frame) in a 48 × 36 video.
// A plain export renders a photo with its decode (twice the frame), an
// 8-bit copy and the fitted frame; a cumulative one stacks at the video
// size, and its one loader holds a decode with its resized copy and one
// frame waiting.
TEST_P(TimelapseVideo, PhotosOverTheBudgetGoFewerAtATimeOrFailAtOnce) {
  const Kind kind = GetParam();
  const std::uint64_t need =
      kind == Kind::Plain ? 39600 + 9900 + 5184 : 10368 + 5184 + 10368 + 39600 + 10368 + 10368;
  const std::vector<std::string> paths = write_series("f", 5);
  for (const std::uint64_t budget : {need, need - 1}) {
    SCOPED_TRACE(budget);
    const fs::path out = dir_ / ("video" + std::to_string(budget) + ".mp4");
    AppHarness app;
    app.state().memory_budget = budget;
    app.state().memory_limit = budget;
    Export e;
    e.kind = kind;
    ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, out, e, 1)).ok);
    const std::vector<Json> all = events(app, 1);
    if (budget == need) {
      EXPECT_EQ(only_terminal(all),
                (Json{{"type", "videoDone"}, {"path", out.string()}, {"frames", 5}}));
      continue;
    }
    EXPECT_EQ(
        all,
        (std::vector<Json>{Json{{"type", "videoFailed"},
                                {"message", core::over_budget_text({66, 50}, need, budget)}}}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(melt_dir_is_empty());
  }
}

// Below the budget one photo or loader at a time still runs, within the
// limit; files whose headers claim sizes no machine holds are left out
// unread and the others make the video.
TEST_P(TimelapseVideo, HugeHeadersAreLeftOutAndTheBudgetOnlyLimitsHowManyAtOnce) {
  const Kind kind = GetParam();
  std::vector<std::string> paths = write_series("f", 4);
  const auto huge = jobs::testing::write_huge_headers(dir_.path(), "huge");
  paths.insert(paths.begin() + 1, huge.begin(), huge.end());
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(budget);
    const fs::path out = dir_ / ("video" + std::to_string(budget) + ".mp4");
    AppHarness app;
    app.state().memory_budget = budget;
    app.state().memory_limit = std::uint64_t{1} << 30;
    Export e;
    e.kind = kind;
    ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, out, e, 1)).ok);
    EXPECT_EQ(only_terminal(events(app, 1)),
              (Json{{"type", "videoDone"}, {"path", out.string()}, {"frames", 4}}));
    EXPECT_TRUE(melt_dir_is_empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimelapseVideo,
                         ::testing::Values(Kind::Plain, Kind::Cumulative, Kind::Melt),
                         [](const auto& param_info) { return kind_name(param_info.param); });

TEST_F(TimelapseTest, TheMeltingVideoRunsNewestStateFirst) {
  const std::vector<std::string> paths = write_series("f", 5, 66, 50, true);
  AppHarness app;
  Export growing;
  growing.kind = Kind::Cumulative;
  Export melting;
  melting.kind = Kind::Melt;
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "grow.mp4", growing, 1)).ok);
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "melt.mp4", melting, 2)).ok);

  const std::vector<double> grow = luma_means(dir_ / "grow.mp4");
  const std::vector<double> melt = luma_means(dir_ / "melt.mp4");
  ASSERT_EQ(grow.size(), 5u);
  ASSERT_EQ(melt.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_GT(grow[i], grow[i - 1] + 1) << i;
    EXPECT_LT(melt[i], melt[i - 1] - 1) << i;
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(melt[i], grow[4 - i], 1.0) << i;
}

// The list is reversed before the job; a plain export takes no "melt".
TEST_F(TimelapseTest, AReversedPlainExportRunsLastPhotoFirstAndIgnoresMelt) {
  const std::vector<std::string> paths = write_series("f", 4, 66, 50, true);
  AppHarness app;
  Export e;
  e.reverse = true;
  e.melt_flag = true;
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "video.mp4", e, 1)).ok);
  const std::vector<Json> all = events(app, 1);
  EXPECT_EQ(only_terminal(all)["frames"], 4);
  for (const std::string& p : progress_of(all)) EXPECT_TRUE(p.starts_with("frames ")) << p;
  const std::vector<double> means = luma_means(dir_ / "video.mp4");
  ASSERT_EQ(means.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_LT(means[i], means[i - 1] - 1) << i;
}

// The export's own look, by the neutral rule: compared as Motion-JPEG files,
// which come out byte for byte the same for the same frames.
TEST_F(TimelapseTest, AnExportAppliesItsOwnLookUnlessItIsNeutral) {
  const std::vector<std::string> paths = write_series("f", 3);
  struct Case {
    const char* name;
    Kind kind;
    float exposure, contrast;
    bool changes;
  };
  const Case cases[] = {
      {"plain, contrast below 0", Kind::Plain, 0, -1, false},
      {"plain, contrast 0.01", Kind::Plain, 0, 0.01f, true},
      {"plain, one stop", Kind::Plain, 1, 0, true},
      {"cumulative, contrast below 0", Kind::Cumulative, 0, -1, false},
      {"cumulative, one stop", Kind::Cumulative, 1, 0, true},
      {"melt, one stop", Kind::Melt, 1, 0, true},
  };
  AppHarness app(PoolKind::Inline, bodies_with<export_refusing_mp4>());
  std::uint64_t channel = 0;
  for (const Case& c : cases) {
    Export plain;
    plain.kind = c.kind;
    Export looked = plain;
    looked.exposure = c.exposure;
    looked.contrast = c.contrast;
    // Names of their own: the AVI beside a path never replaces another file.
    const std::string stem = std::to_string(channel);
    ASSERT_TRUE(app.invoke("export_timelapse",
                           export_args(paths, dir_ / ("a" + stem + ".mp4"), plain, ++channel))
                    .ok);
    ASSERT_TRUE(app.invoke("export_timelapse",
                           export_args(paths, dir_ / ("b" + stem + ".mp4"), looked, ++channel))
                    .ok);
    const auto reference = read_file(dir_ / ("a" + stem + ".avi"));
    ASSERT_FALSE(reference.empty()) << c.name;
    EXPECT_EQ(read_file(dir_ / ("b" + stem + ".avi")) != reference, c.changes) << c.name;
  }
  // The look of the previews is neither read nor changed.
  EXPECT_EQ(*app.state().current_look->read(), nullptr);
}

struct FailureCase {
  const char* name;
  Kind kind;
  std::function<std::vector<std::string>(TimelapseTest&)> paths;
  std::uint32_t max_edge;
  const char* message;
};

class TimelapseFailure : public TimelapseTest {
 public:
  using TimelapseTest::write_corrupt;
  using TimelapseTest::write_series;
};

TEST_F(TimelapseFailure, EndsWithItsTextAndLeavesNoFile) {
  const auto none = [](TimelapseTest&) { return std::vector<std::string>{}; };
  const auto broken = [](TimelapseTest& t) {
    return static_cast<TimelapseFailure&>(t).write_corrupt(3);
  };
  // One pixel wide: trimmed to even, nothing would be left to write.
  const auto sliver = [](TimelapseTest& t) {
    return static_cast<TimelapseFailure&>(t).write_series("sliver", 2, 1, 40);
  };
  const auto flat = [](TimelapseTest& t) {
    return static_cast<TimelapseFailure&>(t).write_series("flat", 2, 300, 2);
  };
  const FailureCase cases[] = {
      {"plain without photos", Kind::Plain, none, 48, "no frames"},
      {"plain, nothing decodes", Kind::Plain, broken, 48, "no frames could be decoded"},
      {"plain, a side trims to 0", Kind::Plain, sliver, 48, "no frames could be decoded"},
      {"cumulative without photos", Kind::Cumulative, none, 48, "no frames"},
      {"cumulative, nothing probes", Kind::Cumulative, broken, 48, "no frames"},
      {"cumulative, a side fits to 0", Kind::Cumulative, flat, 128, "frame is too small for video"},
      {"melt, nothing probes", Kind::Melt, broken, 48, "no frames"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    Export e;
    e.kind = c.kind;
    e.max_edge = c.max_edge;
    const fs::path out = dir_ / (std::string(c.name) + ".mp4");
    ASSERT_TRUE(app.invoke("export_timelapse", export_args(c.paths(*this), out, e, 1)).ok);
    const std::vector<Json> all = events(app, 1);
    EXPECT_EQ(all, (std::vector<Json>{Json{{"type", "videoFailed"}, {"message", c.message}}}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(fs::path(out).replace_extension("avi")));
  }
}

// Every file under `dir` with its bytes (folders with none).
std::map<fs::path, std::vector<std::uint8_t>> contents(const fs::path& dir) {
  std::map<fs::path, std::vector<std::uint8_t>> all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    all[entry.path()] =
        entry.is_regular_file() ? read_file(entry.path()) : std::vector<std::uint8_t>{};
  }
  return all;
}

// Paths a video may not be written to are refused with their text, and every
// one of them, the photos included, is as it was.
TEST_F(TimelapseTest, RefusesAnOutputThatIsNoFileOrOneOfItsInputs) {
  const std::vector<std::string> photos = write_series("f", 3);
  const std::vector<std::string> darks = write_series("d", 2);
  fs::create_directories(dir_ / "folder.mp4");
  write_file(dir_ / "video.avi", {'a', 'n', ' ', 'o', 'l', 'd', ' ', 'v', 'i', 'd', 'e', 'o'});
  const auto input = [](const std::string& p) { return "output is one of the inputs: " + p; };
  const std::string folder = (dir_ / "folder.mp4").string();
  const std::string avi_taken = "already exists: " + (dir_ / "video.avi").string();
  struct Case {
    const char* name;
    Kind kind;
    std::string out;
    bool refusing_mp4;
    std::string message;
  };
  const Case cases[] = {
      {"a device", Kind::Plain, "/dev/null", false, "not a regular file: /dev/null"},
      {"a device, melting", Kind::Melt, "/dev/null", false, "not a regular file: /dev/null"},
      {"a folder", Kind::Plain, folder, false, "not a regular file: " + folder},
      {"a folder, cumulative", Kind::Cumulative, folder, true, "not a regular file: " + folder},
      {"an AVI beside the path", Kind::Plain, (dir_ / "video.mp4").string(), true, avi_taken},
      {"an AVI beside, cumulative", Kind::Cumulative, (dir_ / "video.mp4").string(), true,
       avi_taken},
      {"one of its photos", Kind::Plain, photos[1], false, input(photos[1])},
      {"one of its photos, cumulative", Kind::Cumulative, photos[2], false, input(photos[2])},
      {"one of its darks", Kind::Cumulative, darks[0], false, input(darks[0])},
  };
  const auto before = contents(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app(PoolKind::Inline,
                   c.refusing_mp4 ? bodies_with<export_refusing_mp4>() : command_bodies());
    Export e;
    e.kind = c.kind;
    // Darks that reach the calibration would have to be real ones.
    if (c.message != avi_taken) e.darks = darks;
    ASSERT_TRUE(app.invoke("export_timelapse", export_args(photos, c.out, e, 1)).ok);
    EXPECT_EQ(only_terminal(events(app, 1)),
              (Json{{"type", "videoFailed"}, {"message", c.message}}));
    EXPECT_EQ(contents(dir_.path()), before);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A disk that fills up during a video (a file-size limit, in a child
// process): the system's text, and the video that was there keeps every byte.
TEST_F(TimelapseTest, AFullDiskFailsTheVideoAndKeepsTheFileThere) {
  if (!core::testing::kChildMayStartThreads)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  const std::vector<std::string> photos = write_series("f", 6, 200, 150);
  const std::string too_large = std::system_category().message(EFBIG);
  std::vector<std::uint8_t> earlier(20000);
  for (std::size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<std::uint8_t>(i * 13);
  struct Case {
    const char* name;
    Kind kind;
    const char* target;
    bool refusing_mp4;
  };
  const Case cases[] = {
      {"MP4", Kind::Plain, "video.mp4", false},
      {"MP4, cumulative", Kind::Cumulative, "video.mp4", false},
      {"AVI", Kind::Plain, "video.avi", true},
      {"AVI, cumulative", Kind::Cumulative, "video.avi", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / c.target;
    write_file(target, earlier);
    const auto before = contents(dir_.path());
    const std::string answer = in_child(
        [&] {
          AppHarness app(PoolKind::Inline,
                         c.refusing_mp4 ? bodies_with<export_refusing_mp4>() : command_bodies());
          Export e;
          e.kind = c.kind;
          e.max_edge = 200;
          app.invoke("export_timelapse", export_args(photos, target, e, 1));
          const std::vector<Json> all = events(app, 1);
          return all.empty() ? std::string("no message") : all.back().dump();
        },
        4096);
    const Json end = Json::parse(answer);
    EXPECT_EQ(end["type"], "videoFailed") << answer;
    EXPECT_NE(end.value("message", "").find(too_large), std::string::npos) << answer;
    EXPECT_EQ(contents(dir_.path()), before);
    fs::remove(target);
  }
}

TEST_F(TimelapseTest, ACancelWithNothingRunningOnlyAdvancesTheGeneration) {
  const std::vector<std::string> paths = write_series("f", 3);
  AppHarness app;
  EXPECT_EQ(app.invoke("cancel_timelapse", "{}"), (platform::Reply{true, "null"}));
  EXPECT_EQ(app.state().timelapse_generation->load(), 1u);
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "v.mp4", Export{}, 1)).ok);
  EXPECT_EQ(app.state().timelapse_generation->load(), 2u);
  EXPECT_EQ(only_terminal(events(app, 1))["frames"], 3);
}

// --- exports that overlap -----------------------------------------------------

// A Stop during the melting export's run: no video is made, the store is
// gone, and "videoCancelled" is all that is said at the end.
TEST_F(TimelapseTest, AMeltingExportStoppedBeforeItsPlaybackLeavesNothingBehind) {
  OpenGate::instance().reset();
  const std::vector<std::string> first = write_series("a", 6);
  const std::vector<std::string> second = write_series("b", 6);
  AppHarness app(PoolKind::Threads, bodies_with<export_gated>());
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(first, dir_ / "a.mp4", Export{}, 1)).ok);
  OpenGate::instance().wait_until_held();

  Export melt;
  melt.kind = Kind::Melt;
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(second, dir_ / "b.mp4", melt, 2)).ok);
  // Every state is stored; the melting export now waits for the first one.
  wait_until(app, 2, [](const std::vector<Json>& all) {
    const auto progress = progress_of(all);
    return std::find(progress.begin(), progress.end(), "frames 6/6") != progress.end();
  });
  EXPECT_EQ(open_melt_stores(), 1);
  EXPECT_TRUE(melt_dir_is_empty());  // the store has no name to find

  ASSERT_EQ(app.invoke("cancel_timelapse", "{}"), (platform::Reply{true, "null"}));
  OpenGate::instance().release();
  app.wait_idle();

  EXPECT_EQ(only_terminal(events(app, 2)), (Json{{"type", "videoCancelled"}}));
  EXPECT_EQ(of_type(events(app, 2), "videoProgress").size(), 6u);  // no "melt" step
  EXPECT_FALSE(fs::exists(dir_ / "b.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "b.avi"));
  EXPECT_EQ(open_melt_stores(), 0);
  EXPECT_TRUE(melt_dir_is_empty());
  // The first export was stopped after its group and finished its video.
  const Json first_end = only_terminal(events(app, 1));
  EXPECT_EQ(first_end["type"], "videoDone");
}

struct RestartCase {
  const char* name;
  const char* second_path;
  friend void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
};

class TimelapseRestart : public TimelapseTest, public ::testing::WithParamInterface<RestartCase> {};

// A new export started right after a Stop opens its video only once the
// stopped one has ended, so the stopped one never writes into the new file.
TEST_P(TimelapseRestart, WaitsForTheStoppedExportAndBothVideosAreWhole) {
  bool first_had_ended = false;
  AppHarness app(PoolKind::Threads, bodies_with<export_gated>());
  OpenGate::instance().reset([&] { first_had_ended = has_ended(app, 1); });
  const std::vector<std::string> paths = write_series("f", 8);
  const fs::path first_out = dir_ / "video.mp4";
  const fs::path second_out = dir_ / GetParam().second_path;

  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, first_out, Export{}, 1)).ok);
  OpenGate::instance().wait_until_held();
  ASSERT_TRUE(app.invoke("cancel_timelapse", "{}").ok);
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, second_out, Export{}, 2)).ok);
  // The new export has its first frames ready; without a turn to wait for
  // it would open its file now.
  wait_until(app, 2, [](const std::vector<Json>& all) {
    return of_type(all, "videoProgress").size() >= 4;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  OpenGate::instance().release();
  app.wait_idle();

  EXPECT_TRUE(first_had_ended);
  // The stopped export still writes the group it had rendered.
  EXPECT_EQ(only_terminal(events(app, 1)),
            (Json{{"type", "videoDone"}, {"path", first_out.string()}, {"frames", 4}}));
  EXPECT_EQ(only_terminal(events(app, 2)),
            (Json{{"type", "videoDone"}, {"path", second_out.string()}, {"frames", 8}}));
  const auto second = probe_media(second_out);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->find("video")->packets, 8u);
  if (first_out != second_out) {
    const auto first = probe_media(first_out);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->find("video")->packets, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TimelapseRestart,
                         ::testing::Values(RestartCase{"samePath", "video.mp4"},
                                           RestartCase{"otherPath", "again.mp4"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A new export stops a running cumulative one through its cancel flag; that
// one keeps the states it wrote and ends on its own channel.
TEST_F(TimelapseTest, ANewExportStopsTheRunningCumulativeOne) {
  OpenGate::instance().reset();
  const std::vector<std::string> paths = write_series("f", 6);
  AppHarness app(PoolKind::Threads, bodies_with<export_gated>());
  Export cumulative;
  cumulative.kind = Kind::Cumulative;
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "a.mp4", cumulative, 1)).ok);
  OpenGate::instance().wait_until_held();  // the first state is being written
  ASSERT_TRUE(app.invoke("export_timelapse", export_args(paths, dir_ / "b.mp4", Export{}, 2)).ok);
  OpenGate::instance().release();
  app.wait_idle();

  const Json first = only_terminal(events(app, 1));
  ASSERT_EQ(first["type"], "videoDone");
  const std::uint64_t written = first["frames"];
  EXPECT_GE(written, 1u);
  EXPECT_LT(written, 6u);
  const auto info = probe_media(dir_ / "a.mp4");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->find("video")->packets, written);
  EXPECT_EQ(only_terminal(events(app, 2))["frames"], 6);
}

}  // namespace timelapse_tests
}  // namespace lumivane::app
