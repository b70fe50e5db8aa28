// The stacking engine against scripted frame sources: setup errors, the
// reference size, skips, both receiving orders, cancel, sink stop, resume,
// the preview throttle on a fake clock, and the bound on decoded frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/stack.hpp"
#include "core/stack_kernels.hpp"

namespace lumivane::core {
namespace stack_engine_tests {

using namespace std::chrono_literals;

std::uint16_t sample_of(std::uint64_t index, std::size_t i) {
  std::uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull ^ (i * 0xBF58476D1CE4E5B9ull);
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 29;
  return static_cast<std::uint16_t>(x);
}

std::vector<std::uint16_t> samples_of(std::uint64_t index, Size s) {
  std::vector<std::uint16_t> v(std::size_t{s.width} * s.height * 3);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = sample_of(index, i);
  return v;
}

// What one index of a scripted source does when loaded.
struct Script {
  Size probe{4, 3};                    // what info reports
  std::optional<Size> decoded;         // the loaded size when it differs from the probe
  std::optional<std::string> failure;  // load answers this error
  bool throws = false;                 // load unwinds
};

class ScriptedSource final : public FrameSource {
 public:
  explicit ScriptedSource(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    for (const auto& s : scripts_) {
      ImageProbe p;
      p.width = s.probe.width;
      p.height = s.probe.height;
      probes_.push_back(p);
    }
  }
  static ScriptedSource uniform(std::size_t n, Size size = {4, 3}) {
    return ScriptedSource(std::vector<Script>(n, Script{size, {}, {}, false}));
  }

  std::uint64_t len() const override { return scripts_.size(); }
  const ImageProbe& info(std::uint64_t index) const override {
    info_calls.fetch_add(1);
    return probes_.at(index);
  }
  std::uint64_t load_bytes(std::uint64_t index) const override {
    if (const auto it = load_bytes_at.find(index); it != load_bytes_at.end()) return it->second;
    return load_bytes_each.value_or(FrameSource::load_bytes(index));
  }
  std::uint64_t shared_bytes(std::uint32_t loaders, Size) const override {
    return shared_by_loaders[std::min<std::uint32_t>(loaders, kMostLoaders) - 1];
  }
  void plan_loaders(std::uint32_t loaders) const override { planned_loaders = loaders; }
  Result<Frame, std::string> load(std::uint64_t index) const override {
    const std::uint64_t started = load_calls.fetch_add(1) + 1;
    const std::uint64_t outstanding = started - consumed.load();
    std::uint64_t seen = max_outstanding.load();
    while (outstanding > seen && !max_outstanding.compare_exchange_weak(seen, outstanding)) {
    }
    if (random_delay) {
      std::mt19937 rng(static_cast<unsigned>(index * 7919 + 1));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    const Script& s = scripts_.at(index);
    if (s.throws) throw std::runtime_error("decoder exploded");
    if (s.failure) return err(*s.failure);
    const Size size = s.decoded.value_or(s.probe);
    return Frame(samples_of(index, size), size.width, size.height, SourceFormat::Png);
  }

  bool random_delay = false;
  std::optional<std::uint64_t> load_bytes_each;  // what a load holds, when not the frame alone
  std::map<std::uint64_t, std::uint64_t> load_bytes_at;         // the same for single indices
  std::array<std::uint64_t, kMostLoaders> shared_by_loaders{};  // what 1, 2, ... loaders share
  mutable std::atomic<std::uint32_t> planned_loaders{0};
  mutable std::atomic<std::uint64_t> info_calls{0};
  mutable std::atomic<std::uint64_t> load_calls{0};
  // Positions consumed by the fold (progress or skip), kept by the observer.
  mutable std::atomic<std::uint64_t> consumed{0};
  mutable std::atomic<std::uint64_t> max_outstanding{0};

 private:
  std::vector<Script> scripts_;
  std::vector<ImageProbe> probes_;
};

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void advance(std::int64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
};

EngineEnv fake_env(FakeClock& clock, std::optional<unsigned> processors) {
  return EngineEnv{[&clock] { return clock.now(); },
                   [](std::chrono::milliseconds) { std::this_thread::sleep_for(100us); },
                   [processors] { return processors; }};
}

struct Recorder final : StackObserver {
  explicit Recorder(const ScriptedSource* src = nullptr) : source(src) {}

  void progress(std::uint64_t index, std::uint64_t total, std::uint32_t ms) override {
    progress_indices.push_back(index);
    progress_ms.push_back(ms);
    totals.push_back(total);
    if (source) source->consumed.fetch_add(1);
    if (on_progress) on_progress(progress_indices.size());
  }
  void preview(const StackPreview& p) override {
    previews.push_back(p.frames_stacked);
    preview_folds.push_back(progress_indices.size());
  }
  void skip(std::uint64_t index, const SkipReason& reason) override {
    skips.push_back({index, reason});
    if (source) source->consumed.fetch_add(1);
  }

  const ScriptedSource* source;
  std::function<void(std::size_t folds)> on_progress;
  std::vector<std::uint64_t> progress_indices;
  std::vector<std::uint32_t> progress_ms;
  std::vector<std::uint64_t> totals;
  std::vector<std::uint64_t> previews;     // frames stacked of each preview
  std::vector<std::size_t> preview_folds;  // folds done when each preview came
  std::vector<SkippedFrame> skips;
};

Result<StackResult, StackError> run(const ScriptedSource& source, Recorder& rec,
                                    const RunFlags& flags, StackOptions options = {},
                                    unsigned processors = 8,
                                    std::optional<StackResult> earlier = std::nullopt,
                                    StateSink* sink = nullptr, std::span<const Stroke> strokes = {},
                                    FakeClock* clock = nullptr) {
  FakeClock own;
  const EngineEnv env = fake_env(clock ? *clock : own, processors);
  return stack_frames(source, options, rec, flags, std::move(earlier), sink, strokes, env);
}

std::vector<std::uint16_t> lighten_reference(const std::vector<std::uint64_t>& indices, Size s) {
  std::vector<std::uint16_t> acc(std::size_t{s.width} * s.height * 3, 0);
  for (auto i : indices) {
    const auto f = samples_of(i, s);
    for (std::size_t k = 0; k < acc.size(); ++k) acc[k] = std::max(acc[k], f[k]);
  }
  return acc;
}

TEST(EngineSetup, EmptySourceFailsEvenWhenCancelled) {
  const auto source = ScriptedSource::uniform(0);
  for (bool cancel : {false, true}) {
    RunFlags flags;
    if (cancel) flags.cancel();
    Recorder rec;
    const auto r = run(source, rec, flags);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StackError::empty());
  }
}

TEST(EngineSetup, CancelBeforeStartTouchesNothing) {
  const auto source = ScriptedSource::uniform(5);
  RunFlags flags;
  flags.cancel();
  Recorder rec;
  const auto r = run(source, rec, flags);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StackError::cancelled());
  EXPECT_EQ(source.info_calls.load(), 0u);
  EXPECT_EQ(source.load_calls.load(), 0u);
}

TEST(EngineSetup, EveryProbeZeroIsZeroReferenceWithoutLoads) {
  const ScriptedSource source(std::vector<Script>(4, Script{{0, 0}, Size{4, 3}, {}, false}));
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StackError::zero_reference());
  EXPECT_EQ(source.load_calls.load(), 0u);
}

TEST(ReferenceSize, TiesGoToCountThenAreaThenWidthThenHeight) {
  struct Case {
    const char* name;
    std::vector<SizeCount> counts;
    Size expected;
  };
  const Case cases[] = {
      {"count wins over area", {{{10, 10}, 2}, {{100, 100}, 1}}, {10, 10}},
      {"area breaks a count tie", {{{10, 10}, 2}, {{20, 10}, 2}}, {20, 10}},
      {"width breaks an area tie", {{{4000, 6000}, 3}, {{6000, 4000}, 3}}, {6000, 4000}},
      {"order does not matter", {{{6000, 4000}, 3}, {{4000, 6000}, 3}}, {6000, 4000}},
      {"single size", {{{7, 5}, 1}}, {7, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_reference_size(c.counts), c.expected);
  }
}

TEST(ReferenceSize, EngineSkipsTheOtherOrientation) {
  std::vector<Script> scripts;
  for (int i = 0; i < 3; ++i) scripts.push_back({{6, 4}, {}, {}, false});
  for (int i = 0; i < 3; ++i) scripts.push_back({{4, 6}, {}, {}, false});
  const ScriptedSource source(scripts);
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->width, 6u);
  EXPECT_EQ(r->height, 4u);
  EXPECT_EQ(r->frames_stacked, 3u);
  ASSERT_EQ(rec.skips.size(), 3u);
  for (const auto& s : rec.skips) {
    EXPECT_GE(s.index, 3u);
    EXPECT_EQ(skip_reason_text(s.reason), "DimensionMismatch { expected: (6, 4), got: (4, 6) }");
  }
  EXPECT_EQ(r->skipped.size(), 3u);
}

TEST(LoaderCount, FromProcessorsAndFrames) {
  struct Case {
    std::optional<unsigned> processors;
    std::uint64_t frames;
    std::uint32_t loaders;
  };
  const Case cases[] = {{1u, 10, 1}, {2u, 10, 1},           {3u, 10, 2}, {5u, 10, 4},
                        {8u, 10, 4}, {std::nullopt, 10, 3}, {8u, 2, 2},  {0u, 10, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(loader_count(c.processors, c.frames), c.loaders)
        << (c.processors ? std::to_string(*c.processors) : "unknown") << " processors";
  }
}

// A loader still in its start stagger when the loaders before it have taken
// every frame ends without sleeping the rest: the run waits for it.
TEST(LoaderCount, StaggeredLoadersEndOnceEveryFrameIsTaken) {
  const auto source = ScriptedSource::uniform(4);
  std::atomic<std::uint64_t> sleeps{0};
  FakeClock clock;
  // Each sleep lasts until the first loader has started every load.
  const EngineEnv env{[&clock] { return clock.now(); },
                      [&](std::chrono::milliseconds) {
                        sleeps.fetch_add(1);
                        while (source.load_calls.load() < 4) std::this_thread::yield();
                      },
                      [] { return std::optional<unsigned>(8); }};
  ASSERT_EQ(loader_count(8u, 4), 4u);
  RunFlags flags;
  Recorder rec;
  const auto r = stack_frames(source, {}, rec, flags, std::nullopt, nullptr, {}, env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->frames_stacked, 4u);
  // At most the one slice each of the three later loaders was in.
  EXPECT_LE(sleeps.load(), 3u);
}

TEST(EngineSkips, FailuresAndPanicsAreSkipsAndTheRunGoesOn) {
  std::vector<Script> scripts(5);
  scripts[1].failure = "io error: gone";
  scripts[3].throws = true;
  scripts[4].decoded = Size{3, 3};
  const ScriptedSource source(scripts);
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags, {StackMode::Comet, false, 3});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->frames, (std::vector<std::uint64_t>{0, 2}));
  ASSERT_EQ(r->skipped.size(), 3u);
  EXPECT_EQ(r->skipped[0], (SkippedFrame{1, LoadFailed{"io error: gone"}}));
  EXPECT_EQ(r->skipped[1], (SkippedFrame{3, LoadFailed{"frame loader panicked"}}));
  EXPECT_EQ(r->skipped[2], (SkippedFrame{4, DimensionMismatch{{4, 3}, {3, 3}}}));
  EXPECT_EQ(rec.skips, r->skipped);
}

TEST(EngineSkips, EveryLoadFailingIsAllSkipped) {
  std::vector<Script> scripts(6);
  for (auto& s : scripts) s.failure = "image error: bad";
  const ScriptedSource source(scripts);
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StackError::all_skipped(6));
  EXPECT_EQ(rec.skips.size(), 6u);
  EXPECT_TRUE(rec.previews.empty());
}

TEST(EngineOrder, CometReverseFoldsLastToFirstWithFourLoaders) {
  auto source = ScriptedSource::uniform(12);
  source.random_delay = true;
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags, {StackMode::Comet, true, 4}, 8);
  ASSERT_TRUE(r.ok());
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 12; i-- > 0;) expected.push_back(i);
  EXPECT_EQ(rec.progress_indices, expected);
  EXPECT_EQ(r->frames, expected);

  // The same stack as folding by hand in that order.
  std::vector<float> acc(4 * 3 * 3, 0.0f);
  const float d = comet_decay(4);
  for (auto i : expected) {
    const auto f = samples_of(i, {4, 3});
    for (std::size_t k = 0; k < acc.size(); ++k) {
      const float x = f[k];
      const float lead = std::max(acc[k] - x, 0.0f) * d;
      acc[k] = lead + x;
    }
  }
  EXPECT_EQ(std::get<CometValues>(r->accumulator).values, acc);
}

TEST(EngineOrder, ReverseIsIgnoredOutsideComet) {
  const auto source = ScriptedSource::uniform(6);
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags, {StackMode::Average, true, 0}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec.progress_indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(EngineOrder, CometTailZeroCountsAsOne) {
  const auto source = ScriptedSource::uniform(5);
  RunFlags f0, f1;
  Recorder r0, r1;
  const auto a = run(source, r0, f0, {StackMode::Comet, false, 0});
  const auto b = run(source, r1, f1, {StackMode::Comet, false, 1});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->accumulator, b->accumulator);
}

TEST(EngineOrder, LightenInArrivalOrderStacksEveryFrame) {
  auto source = ScriptedSource::uniform(20);
  source.random_delay = true;
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags, {StackMode::Lighten, false, 0}, 8);
  ASSERT_TRUE(r.ok());
  std::vector<std::uint64_t> folded = r->frames;
  std::sort(folded.begin(), folded.end());
  std::vector<std::uint64_t> all(20);
  for (std::uint64_t i = 0; i < 20; ++i) all[i] = i;
  EXPECT_EQ(folded, all);
  EXPECT_EQ(std::get<LightenValues>(r->accumulator).values, lighten_reference(all, {4, 3}));
  EXPECT_EQ(rec.totals, std::vector<std::uint64_t>(20, 20));
}

// The stack starts as the first frame that folds, not as a zero stack: the
// result must still be every frame folded by the kernels into zeros, dark brush
// sums included, also when the first positions are skips.
TEST(EngineFirstFold, EveryModeEqualsFoldingIntoAZeroStack) {
  const Size size{4, 3};
  const std::size_t row = std::size_t{size.width} * 3;
  const std::size_t n = row * size.height;
  std::vector<Script> scripts(5, Script{size, {}, {}, false});
  scripts[0].failure = "unreadable";
  scripts[1].decoded = Size{3, 4};
  const std::vector<std::uint64_t> folded{2, 3, 4};
  const std::vector<Stroke> strokes{{{{1, 1}}, 1.0f}};

  for (StackMode mode : {StackMode::Lighten, StackMode::Comet, StackMode::Average}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const ScriptedSource source{scripts};
    RunFlags flags;
    Recorder rec;
    const StackOptions options{mode, false, 3};
    const auto r = run(source, rec, flags, options, 1, std::nullopt, nullptr, strokes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->frames, folded);
    EXPECT_EQ(rec.skips.size(), 2u);

    LightenValues lighten{std::vector<std::uint16_t>(n, 0)};
    CometValues comet{std::vector<float>(n, 0.0f)};
    AverageSums average{std::vector<std::uint32_t>(n, 0), 0};
    for (auto i : folded) {
      const auto f = samples_of(i, size);
      fold_lighten(lighten.values, f, row);
      fold_comet(comet.values, f, row, comet_decay(3));
      fold_average(average.sums, f, row);
      ++average.frames;
    }
    const Accumulator want = mode == StackMode::Lighten ? Accumulator{lighten}
                             : mode == StackMode::Comet ? Accumulator{comet}
                                                        : Accumulator{average};
    EXPECT_EQ(r->accumulator, want);

    ASSERT_TRUE(r->dark_brush.has_value());
    EXPECT_EQ(r->dark_brush->frames, folded.size());
    const std::uint64_t p = r->dark_brush->pixels.front();
    std::uint32_t red = 0;
    for (auto i : folded) red += sample_of(i, p * 3);
    EXPECT_EQ(r->dark_brush->sums.front(), red);
  }
}

TEST(EngineCancel, AfterThreeFoldsKeepsAPartialStack) {
  for (StackMode mode : {StackMode::Lighten, StackMode::Comet}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto source = ScriptedSource::uniform(30);
    RunFlags flags;
    Recorder rec;
    rec.on_progress = [&](std::size_t folds) {
      if (folds == 3) flags.cancel();
    };
    const auto r = run(source, rec, flags, {mode, false, 2});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(r->frames.size(), 3u);
    EXPECT_EQ(r->frames_stacked, 3u);
    ASSERT_FALSE(rec.previews.empty());
    EXPECT_EQ(rec.previews.back(), 3u);
    EXPECT_EQ(rec.preview_folds.back(), 3u);
  }
}

TEST(EngineCancel, CancelDuringTheCensusIsCancelledNotAllSkipped) {
  class CancellingSource final : public FrameSource {
   public:
    explicit CancellingSource(RunFlags& f) : flags(f) { probe.width = 4, probe.height = 3; }
    std::uint64_t len() const override { return 8; }
    const ImageProbe& info(std::uint64_t i) const override {
      if (i == 5) flags.cancel();
      return probe;
    }
    Result<Frame, std::string> load(std::uint64_t) const override {
      return Frame(std::vector<std::uint16_t>(36), 4, 3, SourceFormat::Png);
    }
    RunFlags& flags;
    ImageProbe probe;
  };
  RunFlags flags;
  const CancellingSource source(flags);
  Recorder rec;
  FakeClock clock;
  const auto env = fake_env(clock, 8);
  const auto r = stack_frames(source, {}, rec, flags, std::nullopt, nullptr, {}, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StackError::cancelled());
  EXPECT_TRUE(rec.progress_indices.empty());
}

struct StopAt final : StateSink {
  explicit StopAt(std::uint64_t n) : stop_at(n) {}
  bool push(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h,
            std::uint64_t frames_stacked) override {
    EXPECT_EQ(rgb.size(), std::size_t{w} * h * 3);
    stacked.push_back(frames_stacked);
    last = std::vector<std::uint8_t>(rgb.begin(), rgb.end());
    return frames_stacked < stop_at;
  }
  std::uint64_t stop_at;
  std::vector<std::uint64_t> stacked;
  std::vector<std::uint8_t> last;
};

TEST(EngineSink, FalseAtTheFifthFoldStopsWithoutCancel) {
  const auto source = ScriptedSource::uniform(200);
  RunFlags flags;
  Recorder rec;
  StopAt sink(5);
  const auto r = run(source, rec, flags, {StackMode::Lighten, false, 0}, 8, std::nullopt, &sink);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->frames, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sink.stacked, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rec.previews.back(), 5u);
  // Loaders waiting for the window end instead of decoding the rest.
  EXPECT_LE(source.load_calls.load(), 5u + 8u + 4u);
  // The snapshot is the high byte of the running maximum.
  const auto ref = lighten_reference({0, 1, 2, 3, 4}, {4, 3});
  ASSERT_EQ(sink.last.size(), ref.size());
  for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_EQ(sink.last[k], ref[k] >> 8);
}

TEST(EngineResume, LightenResumedAsAverageWeighsAsOneFrame) {
  const auto first_source = ScriptedSource::uniform(2);
  RunFlags f1;
  Recorder r1;
  auto first = run(first_source, r1, f1, {StackMode::Lighten, false, 0});
  ASSERT_TRUE(first.ok());
  const auto earlier_image = std::get<LightenValues>(first->accumulator).values;

  // A second source whose frames differ from the first one's.
  class Offset final : public FrameSource {
   public:
    Offset() { probe.width = 4, probe.height = 3; }
    std::uint64_t len() const override { return 2; }
    const ImageProbe& info(std::uint64_t) const override { return probe; }
    Result<Frame, std::string> load(std::uint64_t i) const override {
      return Frame(samples_of(i + 100, {4, 3}), 4, 3, SourceFormat::Png);
    }
    ImageProbe probe;
  } second_source;
  RunFlags f2;
  Recorder r2;
  FakeClock clock;
  const auto env = fake_env(clock, 8);
  const auto r = stack_frames(second_source, {StackMode::Average, false, 0}, r2, f2,
                              std::move(first).value(), nullptr, {}, env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->frames_stacked, 4u);
  EXPECT_EQ(r->frames.size(), 2u);
  const auto& avg = std::get<AverageSums>(r->accumulator);
  EXPECT_EQ(avg.frames, 3u);
  const auto a = samples_of(100, {4, 3});
  const auto b = samples_of(101, {4, 3});
  for (std::size_t k = 0; k < avg.sums.size(); ++k) {
    ASSERT_EQ(avg.sums[k], std::uint32_t{earlier_image[k]} + a[k] + b[k]) << k;
  }
}

TEST(EngineResume, ConversionTable) {
  // One sample per variant and the value each requested mode holds.
  struct Case {
    const char* name;
    Accumulator from;
    StackMode to;
    Accumulator expected;
  };
  const Case cases[] = {
      {"lighten to comet", LightenValues{{7, 65535}}, StackMode::Comet,
       CometValues{{7.0f, 65535.0f}}},
      {"lighten to average", LightenValues{{7, 65535}}, StackMode::Average,
       AverageSums{{7, 65535}, 1}},
      {"comet to lighten rounds halves up and clamps", CometValues{{0.5f, 65535.6f, 2.49f}},
       StackMode::Lighten, LightenValues{{1, 65535, 2}}},
      {"comet to average", CometValues{{0.5f, 70000.0f}}, StackMode::Average,
       AverageSums{{1, 65535}, 1}},
      {"average to lighten is the rounded mean", AverageSums{{767, 511, 0}, 2}, StackMode::Lighten,
       LightenValues{{384, 256, 0}}},
      {"average with no frames divides by one", AverageSums{{9}, 0}, StackMode::Comet,
       CometValues{{9.0f}}},
      {"same mode is kept", AverageSums{{767}, 2}, StackMode::Average, AverageSums{{767}, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_accumulator(c.from, c.to), c.expected);
  }
}

TEST(EngineResume, EveryNewLoadFailingKeepsTheEarlierStack) {
  StackResult earlier{{0, 1, 2, 3, 4},
                      {},
                      std::nullopt,
                      LightenValues{std::vector<std::uint16_t>(36, 1000)},
                      5,
                      4,
                      3,
                      true};
  std::vector<Script> scripts(3);
  for (auto& s : scripts) s.failure = "io error: gone";
  const ScriptedSource source(scripts);
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags, {StackMode::Lighten, false, 0}, 8, std::move(earlier));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->frames_stacked, 5u);
  EXPECT_TRUE(r->frames.empty());
  EXPECT_EQ(r->skipped.size(), 3u);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(rec.previews, std::vector<std::uint64_t>{5});
  EXPECT_EQ(std::get<LightenValues>(r->accumulator).values, std::vector<std::uint16_t>(36, 1000));
}

TEST(EngineResume, CarriedDarkBrushStateIgnoresNewStrokes) {
  const auto source = ScriptedSource::uniform(3, {8, 8});
  const std::vector<Stroke> first_strokes{{{{2, 2}}, 1.5f}};
  RunFlags f1;
  Recorder r1;
  auto first = run(source, r1, f1, {}, 8, std::nullopt, nullptr, first_strokes);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->dark_brush.has_value());
  EXPECT_EQ(first->dark_brush->frames, 3u);
  const auto pixels = first->dark_brush->pixels;

  const std::vector<Stroke> other{{{{6, 6}}, 1.5f}};
  RunFlags f2;
  Recorder r2;
  const auto r = run(source, r2, f2, {}, 8, std::move(first).value(), nullptr, other);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->dark_brush.has_value());
  EXPECT_EQ(r->dark_brush->pixels, pixels);
  EXPECT_EQ(r->dark_brush->frames, 6u);
}

TEST(EnginePreview, ThrottledToQuarterSecondsOnTheRunsClock) {
  struct Case {
    std::int64_t ms_per_fold;
    std::vector<std::size_t> preview_folds;  // folds done at each preview, the final one last
  };
  const Case cases[] = {
      {100, {1, 4, 7, 10, 10}},
      {125, {1, 3, 5, 7, 9, 10}},
      {249, {1, 3, 5, 7, 9, 10}},
      {250, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}},
      {0, {1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms_per_fold);
    const auto source = ScriptedSource::uniform(10);
    FakeClock clock;
    RunFlags flags;
    Recorder rec;
    rec.on_progress = [&](std::size_t) { clock.advance(c.ms_per_fold); };
    const auto r = run(source, rec, flags, {}, 1, std::nullopt, nullptr, {}, &clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rec.preview_folds, c.preview_folds);
    // The first interval runs from the end of setup, which the fake clock
    // does not move; every later one is a fold's step.
    std::vector<std::uint32_t> ms(10, static_cast<std::uint32_t>(c.ms_per_fold));
    ms[0] = 0;
    EXPECT_EQ(rec.progress_ms, ms);
  }
}

// Slow folds let the loaders run ahead as far as they may: in arrival order
// the cap holds them to a frame each and the one folded, where the window
// alone let twice as many wait; by position the window bounds them.
TEST(EngineMemory, DecodedFramesStayWithinTheCap) {
  for (StackMode mode : {StackMode::Lighten, StackMode::Average, StackMode::Comet}) {
    for (unsigned processors : {2u, 3u, 5u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " on " + std::to_string(processors));
      auto source = ScriptedSource::uniform(40);
      RunFlags flags;
      Recorder rec(&source);
      rec.on_progress = [](std::size_t) { std::this_thread::sleep_for(1ms); };
      const auto r = run(source, rec, flags, {mode, false, 3}, processors);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->frames_stacked, 40u);
      const auto loaders = loader_count(processors, 40);
      const bool by_position = mode == StackMode::Comet;
      // A frame whose slot is back is counted when its fold reports, just
      // after: one more than the cap may be seen.
      const std::uint64_t seen_at_most = by_position ? 2 * loaders + 1 : loaders + 2;
      EXPECT_LE(source.max_outstanding.load(), seen_at_most);
    }
  }
}

// A series where frames end every way a frame can: loaded, failed, unwound,
// decoded to another size, and skipped unloaded for its probed size.
std::vector<Script> mixed_series(std::size_t n) {
  std::vector<Script> scripts(n);
  for (std::size_t i = 1; i < n; ++i) {
    if (i % 3 == 0) scripts[i].failure = "cut short";
    if (i % 5 == 0) scripts[i].throws = true;
    if (i % 7 == 0) scripts[i].decoded = Size{3, 3};
    if (i % 11 == 0) scripts[i].probe = Size{3, 4};
  }
  return scripts;
}

// Every way a frame ends gives its slot back: a failed load, one that
// unwinds, a frame of another size, a skip before the load, and the end of
// a run stopped by a cancel or by its sink while loaders wait for the cap.
// A slot lost leaves the loaders waiting for ever; the watchdog then cancels
// the run and the case fails instead of hanging.
TEST(EngineMemory, EverySlotComesBackHoweverTheFrameEnds) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::optional<std::uint64_t> cancel_at;  // the fold after which the run is cancelled
    std::optional<std::uint64_t> stop_at;    // the fold at which the sink stops it
  };
  const Case cases[] = {
      {"every kind of end", mixed_series(60), std::nullopt, std::nullopt},
      {"every load failing", std::vector<Script>(20, Script{{4, 3}, {}, "gone", false}),
       std::nullopt, std::nullopt},
      {"cancelled while loaders wait", std::vector<Script>(60), 4, std::nullopt},
      {"stopped by the sink", mixed_series(60), std::nullopt, 4},
  };
  for (const Case& c : cases) {
    for (StackMode mode : {StackMode::Lighten, StackMode::Average, StackMode::Comet}) {
      for (unsigned processors : {2u, 5u}) {
        SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(static_cast<int>(mode)) +
                     " on " + std::to_string(processors));
        const ScriptedSource source(c.scripts);
        RunFlags flags;
        Recorder rec(&source);
        rec.on_progress = [&](std::size_t folds) {
          std::this_thread::sleep_for(1ms);
          if (c.cancel_at && folds == *c.cancel_at) flags.cancel();
        };
        StopAt sink(c.stop_at.value_or(0));
        StateSink* with_sink = c.stop_at ? &sink : nullptr;
        auto running = std::async(std::launch::async, [&] {
          return run(source, rec, flags, {mode, false, 3}, processors, std::nullopt, with_sink);
        });
        const bool hung = running.wait_for(60s) == std::future_status::timeout;
        if (hung) flags.cancel();
        const auto r = running.get();
        ASSERT_FALSE(hung) << "the loaders waited for a slot that never came back";
        std::uint64_t good = 0;
        for (const Script& s : c.scripts) {
          if (!s.failure && !s.throws && !s.decoded && s.probe == Size{4, 3}) ++good;
        }
        if (good == 0) {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), StackError::all_skipped(c.scripts.size()));
        } else if (c.cancel_at) {
          ASSERT_TRUE(r.ok());
          EXPECT_TRUE(r->cancelled);
          EXPECT_EQ(r->frames_stacked, *c.cancel_at);
        } else if (c.stop_at) {
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(r->frames_stacked, *c.stop_at);
        } else {
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(r->frames_stacked, good);
          EXPECT_EQ(r->frames_stacked + r->skipped.size(), c.scripts.size());
        }
      }
    }
  }
}

TEST(LoaderBudget, AsManyLoadersAsTheBudgetHoldsAndOneWithinTheLimit) {
  struct Case {
    const char* name;
    std::uint32_t wish;
    std::uint64_t budget;
    std::uint64_t limit;
    std::uint32_t loaders;
  };
  const MemoryNeed need{100, 50};
  const Case cases[] = {
      {"no budget", 4, 0, 0, 4},
      {"room for all", 4, 300, 0, 4},
      {"room for three", 4, 299, 0, 3},
      {"room for one", 4, 150, 0, 1},
      {"not even one", 4, 149, 0, 0},
      {"never above the wish", 2, 1000, 0, 2},
      {"a wish of none", 0, 1000, 0, 0},
      // The budget sets how many run side by side; one may use the limit.
      {"one alone within the limit", 4, 149, 150, 1},
      {"not even one within the limit", 4, 149, 149, 0},
      {"a limit below the budget is the budget", 4, 150, 10, 1},
      {"the budget still counts beside the limit", 4, 200, 1000, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loaders_within_budget(c.wish, need, c.budget, c.limit), c.loaders) << c.name;
  }
  // A need that overflows never fits.
  EXPECT_EQ(loaders_within_budget(4, {1, ~std::uint64_t{0}}, ~std::uint64_t{0}), 0u);
  EXPECT_EQ(loaders_within_budget(4, {1, ~std::uint64_t{0}}, 10, ~std::uint64_t{0}), 0u);
  EXPECT_EQ(loaders_within_budget(4, {1, 1, {~std::uint64_t{0}}}, ~std::uint64_t{0}), 0u);
}

// What the loaders share is counted once for the run, by their number.
TEST(LoaderBudget, WhatTheLoadersShareCountsOnce) {
  const MemoryNeed need{100, 50, {10, 20, 200, 210}};
  struct Case {
    std::uint32_t loaders;
    std::optional<std::uint64_t> memory;
  };
  for (const Case c :
       {Case{0, 100}, Case{1, 160}, Case{2, 220}, Case{3, 450}, Case{4, 510}, Case{6, 610}}) {
    EXPECT_EQ(memory_of(need, c.loaders), c.memory) << c.loaders;
  }
  EXPECT_EQ(memory_of({1, 1, {~std::uint64_t{0}}}, 1), std::nullopt) << "overflows";
  struct Fit {
    const char* name;
    std::uint64_t budget;
    std::uint64_t limit;
    std::uint32_t loaders;
  };
  const Fit fits[] = {
      {"room for all", 510, 0, 4},
      {"a cache that grows past the budget", 449, 0, 2},
      {"one with its share", 160, 0, 1},
      {"not one without its share", 159, 0, 0},
      {"one within the limit with its share", 1, 160, 1},
      {"not one within the limit without its share", 1, 159, 0},
  };
  for (const Fit& f : fits) {
    EXPECT_EQ(loaders_within_budget(4, need, f.budget, f.limit), f.loaders) << f.name;
  }
}

// A 4 × 3 frame is 72 bytes; a 16-bit stack of it 72, a 32-bit one 144.
TEST(LoaderBudget, WhatARunAndEachLoaderHold) {
  struct Case {
    const char* name;
    StackMode mode;
    bool by_position;
    Size reference;
    std::uint64_t load;
    std::uint64_t extra;
    MemoryNeed need;
  };
  const Case cases[] = {
      // In arrival order: the frame folded, and each loader's load.
      {"lighten", StackMode::Lighten, false, {4, 3}, 72, 0, {72 + 72, 72}},
      {"average", StackMode::Average, false, {4, 3}, 72, 0, {144 + 72, 72}},
      // By position also a frame per loader waiting for an earlier one.
      {"comet", StackMode::Comet, true, {4, 3}, 72, 0, {144 + 72, 72 + 72}},
      {"lighten with a sink", StackMode::Lighten, true, {4, 3}, 72, 36, {72 + 36 + 72, 144}},
      {"a larger load", StackMode::Lighten, false, {4, 3}, 300, 0, {72 + 72, 300}},
      {"24 megapixels",
       StackMode::Lighten,
       false,
       {6000, 4000},
       144'000'000,
       0,
       {288'000'000, 144'000'000}},
      // Sizes no machine holds saturate instead of wrapping round.
      {"a size that overflows",
       StackMode::Comet,
       true,
       {0xFFFFFFFF, 0xFFFFFFFF},
       0,
       0,
       {~std::uint64_t{0}, ~std::uint64_t{0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_memory_need(c.mode, c.by_position, c.reference, c.load, c.extra), c.need)
        << c.name;
  }
  // The cap the need counts: one frame per loader and the one folded, and by
  // position the window's frames waiting.
  struct Cap {
    std::uint32_t loaders;
    bool by_position;
    std::uint64_t frames;
  };
  for (const Cap c : {Cap{1, false, 2}, Cap{4, false, 5}, Cap{1, true, 3}, Cap{4, true, 9}}) {
    EXPECT_EQ(frames_in_flight(c.loaders, c.by_position), c.frames)
        << c.loaders << (c.by_position ? " by position" : " in arrival order");
  }
  EXPECT_EQ(working_budget(0, 100), 0u) << "no bound stays none";
  EXPECT_EQ(working_budget(150, 100), 200u) << "never below two frames";
  EXPECT_EQ(working_budget(500, 100), 500u);
}

// A lighten run of 4 × 3 frames holds its 72-byte stack and the frame
// being folded, and each loader 72 bytes (its load).
TEST(EngineMemory, ABudgetBelowTheWindowMeansFewerLoaders) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::optional<std::uint64_t> load_bytes;
    std::uint32_t loaders;
    std::array<std::uint64_t, kMostLoaders> shared{};
  };
  const Case cases[] = {
      {"one loader", 216, std::nullopt, 1},
      {"two loaders", 288, std::nullopt, 2},
      {"every loader", 432, std::nullopt, 4},
      // Decoders that hold more than the frame leave room for fewer.
      {"large loads", 750, 300, 2},
      // What the loaders keep together is counted once, as it grows with them.
      {"a shared cache", 504, std::nullopt, 3, {72, 144, 144, 216}},
      {"a shared cache for one", 288, std::nullopt, 1, {72, 144, 144, 216}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ScriptedSource::uniform(40);
    source.load_bytes_each = c.load_bytes;
    source.shared_by_loaders = c.shared;
    RunFlags flags;
    Recorder rec(&source);
    // Slow folds let the loaders run ahead as far as they may.
    rec.on_progress = [](std::size_t) { std::this_thread::sleep_for(1ms); };
    StackOptions options;
    options.memory_budget = c.budget;
    const auto r = run(source, rec, flags, options, 8);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->frames_stacked, 40u);
    EXPECT_EQ(std::get<LightenValues>(r->accumulator).values, lighten_reference(r->frames, {4, 3}));
    // One more than the cap: a frame whose slot is back is counted when its
    // fold reports, just after.
    EXPECT_LE(source.max_outstanding.load(), c.loaders + 2);
    EXPECT_EQ(source.planned_loaders.load(), c.loaders) << "the source hears the loader count";
    const std::uint64_t load = c.load_bytes.value_or(72);
    EXPECT_EQ(last_run_plan(),
              (RunPlanNote{c.loaders, 144 + c.loaders * load + c.shared[c.loaders - 1]}));
  }
}

TEST(EngineMemory, NotEvenOneLoaderFailsBeforeAnyLoad) {
  struct Case {
    const char* name;
    StackMode mode;
    bool sink;
    std::vector<Script> scripts;
    Size named;
    std::uint64_t need;
    std::optional<std::uint64_t> load_bytes;
    std::uint64_t shared = 0;  // what one loader keeps for the run
  };
  const std::vector<Script> uniform(3, Script{});
  const Case cases[] = {
      {"lighten", StackMode::Lighten, false, uniform, {4, 3}, 216, std::nullopt},
      // Comet and average keep 32 bits a sample; a sink adds its snapshot.
      {"comet", StackMode::Comet, false, uniform, {4, 3}, 360, std::nullopt},
      {"average with a sink", StackMode::Average, true, uniform, {4, 3}, 396, std::nullopt},
      // Every frame alone too large: the run is refused, not skipped whole.
      {"every load too large", StackMode::Lighten, false, uniform, {4, 3}, 72 + 72 + 200, 200},
      {"a shared cache beside the load",
       StackMode::Lighten,
       false,
       uniform,
       {4, 3},
       216 + 100,
       std::nullopt,
       100},
  };
  struct NoSink final : StateSink {
    bool push(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint64_t) override {
      return true;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoSink sink;
    StackOptions options{c.mode, false, 3};
    struct Limits {
      std::uint64_t budget;
      std::uint64_t limit;
    };
    // The limit refuses; without one, the budget does.
    for (const Limits l :
         {Limits{c.need - 1, 0}, Limits{c.need, 0}, Limits{1, c.need - 1}, Limits{1, c.need}}) {
      options.memory_budget = l.budget;
      options.memory_limit = l.limit;
      const std::uint64_t hard = std::max(l.budget, l.limit);
      ScriptedSource source(c.scripts);
      source.load_bytes_each = c.load_bytes;
      source.shared_by_loaders.fill(c.shared);
      RunFlags flags;
      Recorder rec;
      const auto r = run(source, rec, flags, options, 8, std::nullopt, c.sink ? &sink : nullptr);
      if (hard == c.need) {
        EXPECT_TRUE(r.ok()) << "one loader fits exactly";
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), StackError::over_budget(c.named, c.need, hard));
      EXPECT_EQ(source.load_calls.load(), 0u);
      EXPECT_TRUE(rec.previews.empty());
      EXPECT_TRUE(rec.skips.empty());
    }
  }
}

// One file that claims a huge size among frames of the reference size: it
// takes no part in the need and is skipped unloaded, as a lying header
// (4000 × 4000 here) or a size that overflows a product would otherwise
// refuse the run or wrap round.
TEST(EngineMemory, FramesOfAnotherSizeTakeNoPartAndAreNotLoaded) {
  std::vector<Script> scripts(6, Script{});
  scripts.insert(scripts.begin() + 2, Script{{4000, 4000}, {}, {}, false});
  scripts.push_back(Script{{0x7FFFFFFF, 0x7FFFFFFF}, {}, {}, false});
  const ScriptedSource source(scripts);
  StackOptions options;
  options.memory_budget = 216;  // one loader of 4 × 3 frames
  RunFlags flags;
  Recorder rec;
  const auto r = run(source, rec, flags, options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->frames_stacked, 6u);
  EXPECT_EQ(source.load_calls.load(), 6u) << "the odd frames are never decoded";
  EXPECT_EQ(rec.skips,
            (std::vector<SkippedFrame>{{2, DimensionMismatch{{4, 3}, {4000, 4000}}},
                                       {7, DimensionMismatch{{4, 3}, {0x7FFFFFFF, 0x7FFFFFFF}}}}));
}

// A frame of the reference size whose load alone needs more than the limit
// is that frame's skip with the over-budget text; the others stack, and the
// loaders are sized by the frames that remain.
TEST(EngineMemory, AFrameThatAloneExceedsTheLimitIsItsOwnSkip) {
  ScriptedSource source = ScriptedSource::uniform(5);
  source.load_bytes_at = {{1, 1000}, {3, 100}};
  for (const StackMode mode : {StackMode::Lighten, StackMode::Comet}) {
    SCOPED_TRACE(static_cast<int>(mode));
    StackOptions options{mode, false, 1};
    options.memory_budget = 1;
    options.memory_limit = 500;
    const MemoryNeed base = run_memory_need(mode, mode == StackMode::Comet, {4, 3}, 0, 0);
    RunFlags flags;
    Recorder rec;
    const auto r = run(source, rec, flags, options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->frames, (std::vector<std::uint64_t>{0, 2, 3, 4}));
    EXPECT_EQ(
        rec.skips,
        (std::vector<SkippedFrame>{
            {1, LoadFailed{over_budget_text({4, 3}, base.fixed + base.per_loader + 1000, 500)}}}));
    EXPECT_EQ(source.planned_loaders.load(), 1u);
  }
}

}  // namespace stack_engine_tests
}  // namespace lumivane::core
