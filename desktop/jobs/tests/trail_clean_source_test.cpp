// The trail-removal source over an in-memory series and recording analysis
// steps: which neighbours each frame gets, what the shared cache decodes
// again, what reaches the removal and what the job's log keeps.

#include "desktop/jobs/trail_clean_source.hpp"

#include <gtest/gtest.h>

#include "core/support/sample_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumivane::jobs {
namespace trail_clean_source_tests {

constexpr std::uint32_t kWidth = 4;
constexpr std::uint32_t kHeight = 2;
constexpr std::uint16_t kBase = 100;
// What the recording removal writes into every sample of a cleaned frame.
constexpr std::uint16_t kCleaned = 7;

const core::Segment kTrail{0, 0, 3, 1, 2, false};
const core::Segment kOther{1, 0, 1, 1, 1, false};
const core::Segment kBrushed{0, 1, 3, 1, 1, true};
const core::Stroke kStroke{{{0, 0}, {3, 1}}, 3};

// Frame k holds kBase + k in every sample, so a frame tells which it is.
std::uint64_t which(const core::Frame& frame) { return frame.rgb()[0] - kBase; }

bool pristine(const core::Frame& frame) {
  const std::uint16_t first = frame.rgb()[0];
  for (const std::uint16_t s : frame.rgb()) {
    if (s != first) return false;
  }
  return first >= kBase;
}

// A series in memory that counts its decodes; the listed frames fail.
// `on_load`, when set, runs in every decode before it returns.
class CountingSource final : public core::FrameSource {
 public:
  CountingSource(std::uint64_t frames, std::set<std::uint64_t> failing,
                 std::uint32_t width = kWidth, std::uint32_t height = kHeight)
      : probes_(frames), failing_(std::move(failing)), loads_(frames, 0) {
    for (core::ImageProbe& p : probes_) {
      p.width = width;
      p.height = height;
    }
  }

  std::function<void(std::uint64_t)> on_load;
  // What a decode holds beyond the frame it answers.
  std::uint64_t decode_extra = 0;

  // The frame at `index` probes and decodes at this size.
  void resize(std::uint64_t index, std::uint32_t width, std::uint32_t height) {
    probes_.at(index).width = width;
    probes_.at(index).height = height;
  }

  std::uint64_t len() const override { return probes_.size(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return probes_.at(index); }
  std::uint64_t load_bytes(std::uint64_t index) const override {
    const core::ImageProbe& p = probes_.at(index);
    return core::frame_bytes(p.width, p.height) + decode_extra;
  }
  Result<core::Frame, std::string> load(std::uint64_t index) const override {
    {
      const std::lock_guard lock(mutex_);
      ++loads_.at(index);
    }
    if (on_load) on_load(index);
    if (failing_.contains(index)) return err("frame " + std::to_string(index) + " is broken");
    const auto value = static_cast<std::uint16_t>(kBase + index);
    const core::ImageProbe& p = probes_.at(index);
    return core::Frame(std::vector<std::uint16_t>(std::size_t{p.width} * p.height * 3, value),
                       p.width, p.height, core::SourceFormat::Tiff);
  }

  std::vector<std::uint64_t> loads() const {
    const std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  std::vector<core::ImageProbe> probes_;
  std::set<std::uint64_t> failing_;
  mutable std::mutex mutex_;
  mutable std::vector<std::uint64_t> loads_;  // guarded by mutex_
};

// One call of the removal: the frame, its neighbours and segments.
struct Removal {
  std::uint64_t frame = 0;
  std::vector<std::uint64_t> neighbours;  // by run position
  std::vector<core::Segment> segments;
  bool neighbours_pristine = true;
};

// The steps, recording what they get. The brush finds `brush_found` in the
// listed frames; the removal overwrites the frame and reports its neighbours.
class Steps {
 public:
  std::map<std::uint64_t, std::vector<core::Segment>> brush_found;

  TrailSteps steps() {
    TrailSteps s;
    s.find_brush_segments =
        [this](const core::Frame& frame, std::span<const core::Frame* const> neighbours,
               std::span<const core::Stroke> strokes, const core::TrailParams&) {
          const std::lock_guard lock(mutex_);
          brush_calls_.push_back({which(frame), positions(neighbours), {}, true});
          EXPECT_EQ(strokes.size(), 1u);
          const auto it = brush_found.find(which(frame));
          return it == brush_found.end() ? std::vector<core::Segment>{} : it->second;
        };
    s.remove = [this](core::Frame& frame, std::span<const core::Segment> segments,
                      std::span<const core::Frame* const> neighbours, const core::TrailParams&) {
      Removal r{which(frame), positions(neighbours), {segments.begin(), segments.end()}, true};
      for (const core::Frame* n : neighbours) r.neighbours_pristine &= pristine(*n);
      for (std::uint16_t& sample : frame.rgb()) sample = kCleaned;
      core::RemovalStats stats;
      stats.replaced = r.frame;
      stats.neighbours = neighbours.size();
      const std::lock_guard lock(mutex_);
      removals_.push_back(std::move(r));
      return stats;
    };
    return s;
  }

  std::vector<Removal> removals() const {
    const std::lock_guard lock(mutex_);
    return removals_;
  }
  std::vector<Removal> brush_calls() const {
    const std::lock_guard lock(mutex_);
    return brush_calls_;
  }

 private:
  static std::vector<std::uint64_t> positions(std::span<const core::Frame* const> neighbours) {
    std::vector<std::uint64_t> out;
    for (const core::Frame* n : neighbours) out.push_back(which(*n));
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<Removal> removals_;     // guarded by mutex_
  std::vector<Removal> brush_calls_;  // guarded by mutex_
};

// A source over `frames` frames with the trail in the listed ones; job frame
// index of run position k is 10 + k.
struct CleanRun {
  CleanRun(std::uint64_t frames, std::set<std::uint64_t> with_trail,
           std::set<std::uint64_t> failing = {}, std::vector<core::Stroke> strokes = {},
           std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
    auto inner_source = std::make_unique<CountingSource>(frames, std::move(failing), width, height);
    inner = inner_source.get();
    std::vector<std::vector<core::Segment>> segments(frames);
    for (const std::uint64_t k : with_trail) segments[k] = {kTrail};
    std::vector<std::uint64_t> job_indices;
    for (std::uint64_t k = 0; k < frames; ++k) job_indices.push_back(10 + k);
    source = std::make_unique<TrailCleanSource>(std::move(segments), std::move(strokes), log,
                                                std::move(job_indices), std::move(inner_source),
                                                core::TrailParams{}, steps.steps());
  }

  core::Frame load(std::uint64_t index) {
    auto frame = source->load(index);
    EXPECT_TRUE(frame) << frame.error();
    return std::move(frame).value();
  }
  std::map<std::uint64_t, FrameRemovalRecord> records() { return *log->lock(); }

  Steps steps;
  std::shared_ptr<RemovalLog> log = std::make_shared<RemovalLog>();
  CountingSource* inner = nullptr;
  std::unique_ptr<TrailCleanSource> source;
};

std::vector<std::uint64_t> job_indices_of(std::vector<std::uint64_t> positions) {
  for (std::uint64_t& p : positions) p += 10;
  return positions;
}

TEST(TrailCleanSource, NeighboursAreTheNearestFramesEarlierFirst) {
  struct Case {
    const char* name;
    std::uint64_t frames;
    std::uint64_t index;
    std::set<std::uint64_t> failing;
    std::vector<std::uint64_t> candidates;
    std::vector<std::uint64_t> neighbours;
  };
  const Case cases[] = {
      {"first", 8, 0, {}, {1, 2, 3, 4}, {1, 2, 3}},
      {"second", 8, 1, {}, {0, 2, 3, 4, 5}, {0, 2, 3}},
      {"middle", 10, 5, {}, {4, 6, 3, 7, 2, 8, 1, 9}, {4, 6, 3}},
      {"last", 8, 7, {}, {6, 5, 4, 3}, {6, 5, 4}},
      {"one frame", 1, 0, {}, {}, {}},
      {"a failing neighbour gives way to the next", 8, 0, {2}, {1, 2, 3, 4}, {1, 3, 4}},
      {"all but one neighbour fail", 3, 1, {0}, {0, 2}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrailCleanSource::neighbour_candidates(c.index, c.frames), c.candidates);
    CleanRun run(c.frames, {c.index}, c.failing);
    const core::Frame frame = run.load(c.index);
    EXPECT_EQ(frame.rgb()[0], kCleaned);

    const std::vector<Removal> removals = run.steps.removals();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].frame, c.index);
    EXPECT_EQ(removals[0].neighbours, c.neighbours);
    EXPECT_EQ(removals[0].segments, std::vector<core::Segment>{kTrail});
    // The brush search runs only with strokes.
    EXPECT_TRUE(run.steps.brush_calls().empty());

    core::RemovalStats stats;
    stats.replaced = c.index;
    stats.neighbours = c.neighbours.size();
    const std::map<std::uint64_t, FrameRemovalRecord> expected = {
        {10 + c.index, {job_indices_of(c.neighbours), stats, {}}}};
    EXPECT_EQ(run.records(), expected);
  }
}

TEST(TrailCleanSource, FramesWithoutSegmentsOrStrokesPassUntouched) {
  CleanRun run(6, {3}, {1});
  const core::Frame frame = run.load(2);
  EXPECT_EQ(which(frame), 2u);
  EXPECT_TRUE(pristine(frame));
  // The frame's own error passes unchanged, whether it has segments or not.
  CleanRun broken(6, {1}, {1, 4});
  for (const std::uint64_t index : {1u, 4u}) {
    const auto failed = broken.source->load(index);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "frame " + std::to_string(index) + " is broken");
  }
  // No neighbour was decoded and nothing was recorded.
  EXPECT_EQ(run.inner->loads(), (std::vector<std::uint64_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(broken.inner->loads(), (std::vector<std::uint64_t>{0, 1, 0, 0, 1, 0}));
  EXPECT_TRUE(run.steps.removals().empty());
  EXPECT_TRUE(run.records().empty());
  EXPECT_TRUE(broken.records().empty());
  // So is the memory a load holds; what a cleaned frame holds beyond it,
  // its neighbours, the loaders share.
  EXPECT_EQ(run.source->load_bytes(2), run.inner->load_bytes(2));
  EXPECT_EQ(run.source->load_bytes(3), run.inner->load_bytes(3));
  EXPECT_GT(run.source->shared_bytes(1, {kWidth, kHeight}), 0u);
}

TEST(TrailCleanSource, BrushStrokesSearchEveryFrameAndRecordOnlyWhatWasFound) {
  CleanRun run(4, {1}, {}, {kStroke});
  run.steps.brush_found = {{1, {kBrushed}}, {2, {kBrushed, kBrushed}}};
  for (std::uint64_t k = 0; k < 4; ++k) run.load(k);

  // Every frame was searched with its neighbours.
  const std::vector<Removal> searched = run.steps.brush_calls();
  ASSERT_EQ(searched.size(), 4u);
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(searched[k].frame, k);
    EXPECT_EQ(searched[k].neighbours.size(), 3u);
  }
  // The frame's own segments come first, then the brush's; frames 0 and 3
  // have neither and stay as they were.
  const std::vector<Removal> removals = run.steps.removals();
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].segments, (std::vector<core::Segment>{kTrail, kBrushed}));
  EXPECT_EQ(removals[1].segments, (std::vector<core::Segment>{kBrushed, kBrushed}));
  const auto records = run.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at(11).brush_segments, std::vector<core::Segment>{kBrushed});
  EXPECT_EQ(records.at(12).brush_segments, (std::vector<core::Segment>{kBrushed, kBrushed}));
  EXPECT_EQ(records.at(12).neighbours, (std::vector<std::uint64_t>{11, 13, 10}));
}

// Loads a frame of the run and checks that exactly it and the listed
// neighbours were decoded once more.
class DecodeCounter {
 public:
  explicit DecodeCounter(CleanRun& run) : run_(run), expected_(run.inner->loads().size(), 0) {}

  void operator()(std::uint64_t index, const std::vector<std::uint64_t>& decoded) {
    run_.load(index);
    ++expected_[index];
    for (const std::uint64_t d : decoded) ++expected_[d];
    EXPECT_EQ(run_.inner->loads(), expected_) << "after loading " << index;
  }

 private:
  CleanRun& run_;
  std::vector<std::uint64_t> expected_;
};

TEST(TrailCleanSource, TheCacheKeepsTwelveNeighboursFirstInFirstOut) {
  CleanRun run(30, {1, 8, 15, 22, 29});
  DecodeCounter load_and_count(run);
  load_and_count(1, {0, 2, 3});
  load_and_count(8, {7, 9, 6});
  load_and_count(15, {14, 16, 13});
  load_and_count(22, {21, 23, 20});
  // Twelve are held: a frame whose neighbours are all cached decodes none.
  load_and_count(1, {});
  // The 13th to 15th push out the first ones loaded, though those were just used.
  load_and_count(29, {28, 27, 26});
  load_and_count(8, {});
  load_and_count(1, {0, 2, 3});
  // ...which pushed out the next oldest in turn.
  load_and_count(8, {7, 9, 6});
  load_and_count(29, {});
}

// The engine tells the source its loaders: three neighbours are kept for
// each, at most twelve, so one loader's cache holds one frame's neighbours.
TEST(TrailCleanSource, TheCacheKeepsThreeNeighboursForEachLoader) {
  struct Case {
    std::uint32_t loaders;
    std::size_t frames;
  };
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 6}, Case{4, 12}, Case{5, 12}}) {
    EXPECT_EQ(neighbour_cache_frames(c.loaders), c.frames) << c.loaders;
  }
  CleanRun run(30, {1, 8});
  run.source->plan_loaders(1);
  DecodeCounter load_and_count(run);
  load_and_count(1, {0, 2, 3});
  load_and_count(1, {});
  load_and_count(8, {7, 9, 6});
  load_and_count(1, {0, 2, 3});
  // A cleaned frame's load and its loader's three neighbours are counted.
  EXPECT_EQ(run.source->load_bytes(1) + run.source->shared_bytes(1, {kWidth, kHeight}),
            4 * core::frame_bytes(kWidth, kHeight));
}

// What the engine counts for the loads of a run: each loader's largest load
// and, once, what the loaders share. The cache holds no more neighbours than
// the cleaned frames ask for, nor more than its size; a decode's extra is
// held by as many loaders as there are frames to clean.
TEST(TrailCleanSource, TheLoadsCountTheNeighboursTheSeriesCanFill) {
  constexpr std::uint64_t kFrame = core::frame_bytes(kWidth, kHeight);
  constexpr std::uint64_t kExtra = 5;
  const std::vector<core::Stroke> brushed{kStroke};
  struct Case {
    const char* name;
    std::uint64_t frames;
    std::set<std::uint64_t> with_trail;
    std::vector<core::Stroke> strokes;
    std::uint32_t loaders;
    std::uint64_t neighbours;  // the cache's frames counted
    std::uint64_t extras;      // the loaders counted with a decode's extra
  };
  const Case cases[] = {
      {"nothing to clean", 10, {}, {}, 4, 0, 0},
      {"one frame", 10, {4}, {}, 4, 3, 1},
      {"one frame, one loader", 10, {4}, {}, 1, 3, 1},
      // 2 asks for 1, 3, 0; 5 for 4, 6, 3; 7 for 6, 8, 5.
      {"three frames", 10, {2, 5, 7}, {}, 4, 7, 3},
      {"three frames, one loader", 10, {2, 5, 7}, {}, 1, 3, 1},
      {"neighbours that clean frames share", 10, {4, 5}, {}, 4, 5, 2},
      {"a short series", 3, {1}, {}, 4, 2, 1},
      // With strokes every frame is cleaned.
      {"strokes, short", 10, {}, brushed, 4, 10, 4},
      {"strokes, short, one loader", 10, {}, brushed, 1, 3, 1},
      {"few frames, long", 40, {1, 8, 15, 22, 29}, {}, 4, 12, 4},
      {"few far apart, long", 40, {3, 20, 36}, {}, 4, 9, 3},
      {"strokes, long", 40, {}, brushed, 4, 12, 4},
      {"strokes, long, one loader", 40, {}, brushed, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanRun run(c.frames, c.with_trail, {}, c.strokes);
    run.inner->decode_extra = kExtra;
    std::uint64_t largest = 0;
    for (std::uint64_t k = 0; k < c.frames; ++k) {
      EXPECT_EQ(run.source->load_bytes(k), kFrame + kExtra);
      largest = std::max(largest, run.source->load_bytes(k));
    }
    const std::uint64_t counted =
        c.loaders * largest + run.source->shared_bytes(c.loaders, {kWidth, kHeight});
    EXPECT_EQ(counted, c.loaders * (kFrame + kExtra) + c.neighbours * kFrame + c.extras * kExtra);
  }
}

// Frames of another size than the run's are never loaded: their neighbours
// take no part, nor do candidates of another size than the frame.
TEST(TrailCleanSource, TheLoadsCountOnlyNeighboursOfTheRunsSize) {
  constexpr std::uint64_t kFrame = core::frame_bytes(kWidth, kHeight);
  CleanRun run(10, {2, 7});
  run.inner->resize(7, 2 * kWidth, kHeight);
  // Only 2 is loaded, and asks for 1, 3, 0.
  EXPECT_EQ(run.source->shared_bytes(4, {kWidth, kHeight}), 3 * kFrame);
  // A larger 3 gives way to 4.
  run.inner->resize(3, 2 * kWidth, kHeight);
  EXPECT_EQ(run.source->shared_bytes(4, {kWidth, kHeight}), 3 * kFrame);
  // A run of the larger size loads 7 alone, whose one candidate of its size is 3.
  EXPECT_EQ(run.source->shared_bytes(4, {2 * kWidth, kHeight}),
            core::frame_bytes(2 * kWidth, kHeight));
}

// A candidate whose probe reports another size is passed over unread, like
// one that fails: the removal could not use it, and a huge one may not fit.
TEST(TrailCleanSource, NeighboursOfAnotherSizeAreNotDecoded) {
  CleanRun run(6, {2});
  run.inner->resize(1, 2 * kWidth, kHeight);
  run.load(2);
  EXPECT_EQ(run.inner->loads(), (std::vector<std::uint64_t>{1, 0, 1, 1, 1, 0}));
  ASSERT_EQ(run.steps.removals().size(), 1u);
  EXPECT_EQ(run.steps.removals()[0].neighbours, (std::vector<std::uint64_t>{3, 0, 4}));
}

// Frames 1 and 3 both take frame 2 as a neighbour. Whichever loader
// decodes it first holds that decode open (for a bounded while) until a
// second decode of frame 2 starts, which only a cache that lets the other
// loader decode it again would start: the other must wait for the first.
TEST(TrailCleanSource, ALoaderWaitsForANeighbourAnotherIsDecoding) {
  CleanRun run(8, {1, 3});
  std::mutex mutex;
  std::condition_variable changed;
  int decodes_of_two = 0;
  run.inner->on_load = [&](std::uint64_t index) {
    if (index != 2) return;
    std::unique_lock lock(mutex);
    ++decodes_of_two;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return decodes_of_two > 1; });
  };
  std::thread one([&] { run.load(1); });
  std::thread three([&] { run.load(3); });
  one.join();
  three.join();

  EXPECT_EQ(run.inner->loads(), (std::vector<std::uint64_t>{1, 2, 1, 2, 1, 0, 0, 0}));
  std::map<std::uint64_t, std::vector<std::uint64_t>> used;
  for (const Removal& r : run.steps.removals()) {
    EXPECT_TRUE(r.neighbours_pristine);
    used[r.frame] = r.neighbours;
  }
  const std::map<std::uint64_t, std::vector<std::uint64_t>> expected = {{1, {0, 2, 3}},
                                                                        {3, {2, 4, 1}}};
  EXPECT_EQ(used, expected);
}

// A decoder that unwinds fails the frame that asked for the neighbour, and
// leaves no broken entry behind for that neighbour or for the others the
// loader had claimed alongside it: later frames decode them afresh.
TEST(TrailCleanSource, ADecoderThatThrowsLeavesTheCacheUsable) {
  CleanRun run(8, {1, 3, 5});
  bool thrown = false;
  run.inner->on_load = [&](std::uint64_t index) {
    if (index != 2 || thrown) return;
    thrown = true;
    throw std::runtime_error("decoder unwound");
  };
  EXPECT_THROW(run.source->load(1), std::runtime_error);
  run.load(3);
  run.load(5);
  std::map<std::uint64_t, std::vector<std::uint64_t>> used;
  for (const Removal& r : run.steps.removals()) used[r.frame] = r.neighbours;
  const std::map<std::uint64_t, std::vector<std::uint64_t>> expected = {{3, {2, 4, 1}},
                                                                        {5, {4, 6, 3}}};
  EXPECT_EQ(used, expected);
  EXPECT_EQ(run.inner->loads(), (std::vector<std::uint64_t>{1, 2, 2, 2, 1, 1, 1, 0}));
  EXPECT_EQ(run.records().size(), 2u);
}

// A neighbour pushed out of the cache, once no loader holds it, leaves its
// samples to the shared pool for the next decode; the neighbours still
// cached when the source goes are freed, not left idle in the pool.
TEST(TrailCleanSource, NeighboursLeavingTheCacheGoBackToThePool) {
  // Frames just large enough for the pool to keep.
  constexpr std::uint32_t kPoolWidth = 1024;
  constexpr std::uint32_t kPoolHeight = 683;
  static_assert(std::size_t{kPoolWidth} * kPoolHeight * 3 >= SamplePool::kMinSamples);
  SamplePool& pool = SamplePool::shared();
  pool.release();
  {
    CleanRun run(20, {1, 6, 11, 16, 19}, {}, {}, kPoolWidth, kPoolHeight);
    // Twelve neighbours fill the cache; the cleaned frames go to the caller.
    for (const std::uint64_t k : {1u, 6u, 11u, 16u}) run.load(k);
    EXPECT_EQ(pool.kept(), 0u);
    // Frame 19 decodes 18 and 16 and pushes out frames 0 and 2.
    run.load(19);
    EXPECT_EQ(pool.kept(), 2u);
    const std::vector<std::uint16_t> reused = pool.take(std::size_t{kPoolWidth} * kPoolHeight * 3);
    ASSERT_FALSE(reused.empty());
    EXPECT_EQ(reused.front(), kBase + 0);
    run.source.reset();
    EXPECT_EQ(pool.kept(), 1u);
  }
  pool.release();
}

// Loaders on neighbouring frames: each cleans its own frame in place, while
// the other takes that frame as a neighbour. A neighbour must still be the
// inner source's frame.
TEST(TrailCleanSource, CleaningAFrameNeverChangesANeighbourOfAnother) {
  constexpr std::uint64_t kFrames = 24;
  std::set<std::uint64_t> all;
  for (std::uint64_t k = 0; k < kFrames; ++k) all.insert(k);
  CleanRun run(kFrames, all);
  std::vector<core::Frame> cleaned;
  std::mutex cleaned_mutex;
  const auto loader = [&](std::uint64_t first) {
    for (std::uint64_t k = first; k < kFrames; k += 2) {
      core::Frame frame = run.load(k);
      const std::lock_guard lock(cleaned_mutex);
      cleaned.push_back(std::move(frame));
    }
  };
  std::thread even(loader, 0);
  std::thread odd(loader, 1);
  even.join();
  odd.join();

  const std::vector<Removal> removals = run.steps.removals();
  ASSERT_EQ(removals.size(), kFrames);
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.frame);
    EXPECT_TRUE(r.neighbours_pristine);
    EXPECT_EQ(r.neighbours.size(), 3u);
  }
  for (const core::Frame& f : cleaned) EXPECT_EQ(f.rgb()[0], kCleaned);
  EXPECT_EQ(run.records().size(), kFrames);
}

}  // namespace trail_clean_source_tests
}  // namespace lumivane::jobs
