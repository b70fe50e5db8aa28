#include "core/analysis/series_analysis.hpp"

#include <algorithm>
#include <utility>

#include "core/analysis/beacons.hpp"
#include "core/analysis/chain_confirmation.hpp"
#include "core/analysis/line_finder.hpp"
#include "core/analysis/tail_profile.hpp"
#include "core/analysis/track_planning.hpp"
#include "core/analysis/track_search.hpp"
#include "core/analysis/track_segments.hpp"
#include "core/stack.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"

namespace lumivane::core {
namespace {

// Frames on either side of a frame whose transient points join its search
// for the rows of a blinking light.
constexpr std::uint64_t kPassingReach = 2;

std::size_t frame_in(std::uint64_t index, std::size_t frame_count) {
  invariant(index < frame_count, "frame index outside the analysed series");
  return static_cast<std::size_t>(index);
}

// The line finder's and the beacon search's findings, reading the brightest
// channel from `brightest` (wide or narrow; empty: made from the samples).
template <typename Sample>
void find_lines_and_beacons(const Frame& frame, const SeriesOptions& options,
                            std::span<const Sample> brightest, FrameFindings& out) {
  FrameLines found = find_frame_lines(frame, options.params, brightest);
  out.lines = std::move(found.lines);
  out.points = std::move(found.spots);
  if (options.beacon) out.beacons = detect_beacon_points(frame, 0, brightest);
}

// find_in_frame, making the quality measurement's block sums into
// `qa_rows` when given.
FrameFindings find_with_rows(const Frame& frame, const SeriesOptions& options, TrackFeatures spare,
                             QaBlockRows* qa_rows) {
  FrameFindings out;
  if (!options.with_trails) return out;
  out.features = track_frame_features(frame, std::move(spare), qa_rows);
  // The features' brightest channel is the line finder's too; reading it
  // spares the finder two passes over the samples, and the beacon search
  // most of its pass.
  // A narrow frame's is read as its bytes.
  const std::size_t pixels = std::size_t{frame.width()} * frame.height();
  const bool at_hand =
      out.features && out.features->width == frame.width() &&
      out.features->height == frame.height() &&
      out.features->channel_max.size() == TrackFeatures::image_words(pixels, out.features->narrow);
  if (at_hand && out.features->narrow) {
    const std::span<const std::uint8_t> narrow{TrackFeatures::bytes_of(out.features->channel_max),
                                               pixels};
    find_lines_and_beacons(frame, options, narrow, out);
  } else {
    std::span<const std::uint16_t> brightest;
    if (at_hand) brightest = out.features->channel_max;
    find_lines_and_beacons(frame, options, brightest, out);
  }
  return out;
}

}  // namespace

FrameFindings find_in_frame(const Frame& frame, const SeriesOptions& options, TrackFeatures spare) {
  return find_with_rows(frame, options, std::move(spare), nullptr);
}

MeasuredFrame measure_in_frame(const Frame& frame, const SeriesOptions& options,
                               TrackFeatures spare) {
  MeasuredFrame out;
  // The features pass over the frame's rows anyway: the block sums come
  // with them, while the rows are in the cache.
  QaBlockRows rows;
  if (options.with_trails) rows.begin(frame.width(), frame.height());
  out.findings = find_with_rows(frame, options, std::move(spare), &rows);
  out.size = {frame.width(), frame.height()};
  out.quality =
      measure_frame_quality(frame, std::move(rows), std::nullopt, std::move(out.findings.lines));
  out.findings.lines.clear();
  return out;
}

MeasuredFrame measure_in_picture(const Rgb8Pixels& picture, const SeriesOptions& options) {
  return measure_in_picture(picture, QaBlockRows{}, options);
}

MeasuredFrame measure_in_picture(const Rgb8Pixels& picture, QaBlockRows&& rows,
                                 const SeriesOptions& options) {
  invariant(!options.with_trails, "the trail detectors need the frame");
  MeasuredFrame out;
  out.size = {picture.width, picture.height};
  out.quality = measure_frame_quality(picture, std::move(rows), std::nullopt, {});
  return out;
}

void test_frame_tails(std::span<const TailCandidate> candidates,
                      std::span<const std::size_t> members, std::uint64_t frame_count,
                      const TrailParams& params, const FrameLoader& load,
                      std::span<std::optional<Segment>> tails) {
  if (members.empty()) return;
  const std::uint64_t i = candidates[members.front()].frame;
  std::optional<Frame> frame = load(i);
  if (!frame) return;
  bool any = false;
  for (const std::size_t k : members) {
    const TailCandidate& c = candidates[k];
    tails[k] = analyze_segment_profile(*frame, c.segment, c.expected_len, params);
    any = any || tails[k].has_value();
  }
  if (!any) return;
  std::vector<std::optional<TransientTest>> tests(members.size());
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (tails[members[m]]) tests[m].emplace(*frame, *tails[members[m]], params.dot_transient_delta);
  }
  // One neighbour at a time, each handed to the sample pool once compared:
  // the second decodes into the first's memory, where holding both took a
  // frame of fresh pages that the kernel clears first.
  const auto compare_with = [&](std::uint64_t index) {
    std::optional<Frame> decoded = load(index);
    if (!decoded) return;
    for (std::optional<TransientTest>& test : tests) {
      if (test) test->compare(*decoded);
    }
    SamplePool::shared().give(std::move(*decoded).take_rgb());
  };
  if (i > 0) compare_with(i - 1);
  if (i + 1 < frame_count) compare_with(i + 1);
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (tests[m] && !tests[m]->transient()) tails[members[m]].reset();
  }
  SamplePool::shared().give(std::move(*frame).take_rgb());
}

std::vector<std::vector<std::size_t>> tails_by_frame(std::span<const TailCandidate> candidates) {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::uint64_t> frames;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const auto it = std::find(frames.begin(), frames.end(), candidates[k].frame);
    if (it == frames.end()) {
      frames.push_back(candidates[k].frame);
      groups.push_back({k});
    } else {
      groups[static_cast<std::size_t>(it - frames.begin())].push_back(k);
    }
  }
  return groups;
}

std::uint64_t append_per_frame(std::span<const std::vector<Segment>> found, SegmentOrigin origin,
                               std::vector<std::vector<Segment>>& planning,
                               std::vector<std::vector<TaggedSegment>>& tagged) {
  invariant(found.size() == planning.size() && found.size() == tagged.size(),
            "segment lists of another series");
  std::uint64_t count = 0;
  for (std::size_t f = 0; f < found.size(); ++f) {
    for (const Segment& s : found[f]) {
      tagged[f].push_back({s, origin});
      planning[f].push_back(s);
      count += 1;
    }
  }
  return count;
}

std::vector<TaggedSegment> final_origins(std::span<const Segment> lines,
                                         std::span<const TaggedSegment> tags) {
  std::vector<TaggedSegment> out;
  out.reserve(lines.size());
  for (const Segment& s : lines) {
    const auto it = std::find_if(tags.begin(), tags.end(),
                                 [&](const TaggedSegment& t) { return t.segment == s; });
    out.push_back({s, it != tags.end() ? it->origin : SegmentOrigin::Detector});
  }
  return out;
}

// --- frame by frame -----------------------------------------------------

SeriesAnalysis::SeriesAnalysis(const SeriesOptions& options)
    : options_(options),
      window_(options.params.transient_delta),
      floor_(options.params.transient_delta) {}

void SeriesAnalysis::add(const Frame* frame, FrameFindings findings) {
  if (frame == nullptr) return add(std::nullopt);
  MeasuredFrame measured;
  measured.size = {frame->width(), frame->height()};
  measured.quality = measure_frame_quality(*frame, std::nullopt, std::move(findings.lines));
  measured.findings = std::move(findings);
  add(std::move(measured));
}

void SeriesAnalysis::add(std::optional<MeasuredFrame> frame) {
  const std::uint64_t i = metrics_.size();
  FrameQuality quality;
  Size size;
  FrameFindings findings;
  if (frame) {
    size = frame->size;
    quality = std::move(frame->quality);
    if (const std::vector<StarPoint>* before = previous_stars(size)) {
      measure_frame_drift(quality, *before);
    }
    findings = std::move(frame->findings);
  }
  sizes_.push_back(size);
  for (BeaconPoint& p : findings.beacons) p.frame = i;
  beacon_lists_.push_back(std::move(findings.beacons));
  featured_.push_back(findings.features ? 1 : 0);
  if (findings.features) floor_.add(*findings.features);
  window_.push(std::move(findings.features));

  const QaMetrics& m = quality.metrics;
  const float dx = m.shift_valid != 0 ? m.shift_dx : 0.0f;
  const float dy = m.shift_valid != 0 ? m.shift_dy : 0.0f;
  if (options_.with_trails && !recent_points_.empty()) find_transients(i, findings.points, dx, dy);
  recent_points_.insert(recent_points_.begin(), std::move(findings.points));
  if (recent_points_.size() > 2) recent_points_.pop_back();
  previous_dx_ = dx;
  previous_dy_ = dy;

  for (DotChain& row : detect_star_lines(quality.stars, i)) {
    star_rows_.push_back(std::move(row));
  }
  // The next frame's drift is measured against the last frame of its size
  // that decoded: a frame of another size shows its stars elsewhere.
  if (frame) keep_stars(size, std::move(quality.stars));
  metrics_.push_back(std::move(quality.metrics));
}

const std::vector<StarPoint>* SeriesAnalysis::previous_stars(Size size) const {
  for (const SizedStars& kept : previous_stars_) {
    if (kept.size == size) return &kept.stars;
  }
  return nullptr;
}

void SeriesAnalysis::keep_stars(Size size, std::vector<StarPoint> stars) {
  std::erase_if(previous_stars_, [&](const SizedStars& kept) { return kept.size == size; });
  if (previous_stars_.size() >= kDriftSizes) previous_stars_.erase(previous_stars_.begin());
  previous_stars_.push_back({size, std::move(stars)});
}

std::span<const StarPoint> SeriesAnalysis::transient_points(std::uint64_t frame) const {
  if (frame >= transients_.size()) return {};
  return transients_[static_cast<std::size_t>(frame)];
}

// The frame's spots that were not where the drift carries the spots of the
// one or two frames before, kept for the search for rows of dots.
void SeriesAnalysis::find_transients(std::uint64_t i, std::span<const StarPoint> points, float dx,
                                     float dy) {
  std::vector<ReferenceSpots> references{{recent_points_[0], dx, dy}};
  if (recent_points_.size() > 1) {
    references.push_back({recent_points_[1], previous_dx_ + dx, previous_dy_ + dy});
  }
  transients_.resize(i + 1);
  searched_.resize(i + 1, false);
  transients_[i] = find_transient_points(points, references);
  searched_[i] = true;
}

// --- the series steps -----------------------------------------------------

// The rows of dots among each frame's transient points, once the whole
// series shows which of them the scene makes. The scene's points stay out of
// the passing rows searched after this, too.
void SeriesAnalysis::find_dot_chains() {
  transients_.resize(metrics_.size());
  searched_.resize(metrics_.size(), false);
  drop_scene_transients(transients_, sizes_);
  // Each frame's search is its own, seeded from its frame: run on the pool,
  // kept in frame order.
  std::vector<std::vector<FittedChain>> found(transients_.size());
  parallel_rows(transients_.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (searched_[i]) found[i] = detect_dot_chains(transients_[i], i, options_.params);
    }
  });
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const FittedChain& c : found[i]) candidates_.push_back({c.segment, i, c.dots});
  }
}

// A blinking light that crosses a few frames leaves too few dots in each for
// a chain of its own; its rows are searched among the transient points of
// the frames around each frame. The candidates stay in frame order.
void SeriesAnalysis::add_passing_chains() {
  if (transients_.empty()) return;
  transients_.resize(metrics_.size());
  const std::size_t n = metrics_.size();
  // Where each frame's own candidates begin; they are in frame order.
  std::vector<std::size_t> first(n + 1, candidates_.size());
  for (std::size_t k = candidates_.size(); k-- > 0;) {
    first[static_cast<std::size_t>(candidates_[k].frame)] = k;
  }
  for (std::size_t f = n; f-- > 0;) first[f] = std::min(first[f], first[f + 1]);
  // Each frame's search reads only the transients and its own candidates:
  // run on the pool, kept in frame order.
  std::vector<std::vector<FittedChain>> passing(n);
  parallel_rows(n, [&](std::size_t b, std::size_t e) {
    std::vector<Segment> found;
    std::vector<FrameTransients> window;
    for (std::uint64_t f = b; f < e; ++f) {
      if (transients_[f].empty()) continue;
      found.clear();
      for (std::size_t k = first[f]; k < first[f + 1]; ++k) found.push_back(candidates_[k].segment);
      window.clear();
      const std::uint64_t from = f < kPassingReach ? 0 : f - kPassingReach;
      const std::uint64_t to = std::min<std::uint64_t>(f + kPassingReach, n - 1);
      for (std::uint64_t g = from; g <= to; ++g) window.push_back({g, transients_[g]});
      passing[f] = detect_passing_chains(window, f, found, options_.params);
    }
  });
  std::vector<ChainCandidate> all;
  all.reserve(candidates_.size());
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t k = first[f]; k < first[f + 1]; ++k) all.push_back(candidates_[k]);
    for (const FittedChain& c : passing[f]) all.push_back({c.segment, f, c.dots});
  }
  candidates_ = std::move(all);
  transients_.clear();
  searched_.clear();
}

// The line finder's segments as "detector", then the confirmed chains,
// which also join their frame's lines.
SeriesAnalysis::Tagged SeriesAnalysis::tag_lines_and_chains() {
  add_passing_chains();
  Tagged tagged(metrics_.size());
  for (std::size_t f = 0; f < metrics_.size(); ++f) {
    for (const Segment& s : metrics_[f].lines) tagged[f].push_back({s, SegmentOrigin::Detector});
  }
  summary_.chains_candidates = candidates_.size();
  for (const ConfirmedChain& c : confirm_dot_chains(candidates_, options_.params)) {
    const std::size_t f = frame_in(c.frame, metrics_.size());
    tagged[f].push_back({c.segment, SegmentOrigin::Chain});
    metrics_[f].lines.push_back(c.segment);
    summary_.chains_confirmed += 1;
  }
  return tagged;
}

SeriesAnalysis::Lists SeriesAnalysis::plan(Tagged& tagged, SeriesCaller& caller) {
  Lists planning(metrics_.size());
  for (std::size_t f = 0; f < metrics_.size(); ++f) planning[f] = metrics_[f].lines;
  PlanningOutcome outcome =
      run_planning_rounds(std::move(planning), tagged, series_.width, series_.height,
                          options_.params, [&](std::span<const TailCandidate> candidates) {
                            // Checked here, on the calling thread, so a bad index ends the run
                            // cleanly.
                            for (const TailCandidate& c : candidates)
                              frame_in(c.frame, metrics_.size());
                            return caller.test_tails(candidates, series_);
                          });
  invariant(outcome.lists.size() == metrics_.size(), "planning lists of another series");
  invariant(tagged.size() == metrics_.size(), "tagged lists of another series");
  summary_.plan_rounds = outcome.rounds;
  summary_.tails_found = outcome.tails_found;
  return std::move(outcome.lists);
}

// The series' size is the one most decoded frames share, picked as the stack
// picks its reference, so an odd frame counts for one wherever it sorts;
// 0 × 0 when nothing decoded.
Size SeriesAnalysis::series_size() const {
  std::vector<SizeCount> census;
  for (const Size& s : sizes_) count_size(census, s);
  if (census.empty()) return {};
  return pick_reference_size(census);
}

// Frames of another size than the series keep no track points: the search
// maps every point into the series' frame.
std::vector<std::vector<TrackPoint>> SeriesAnalysis::series_track_points(
    std::vector<std::vector<TrackPoint>> points, Size series) const {
  invariant(points.size() == metrics_.size(), "track points of another series");
  for (std::size_t f = 0; f < points.size(); ++f) {
    if (sizes_[f] != series) points[f].clear();
  }
  return points;
}

// Per frame: whether its track points come from a comparison with frames
// around it (the neighbours the track window reads: one and three frames
// away), so that a frame without points there shows no passing light.
std::vector<std::uint8_t> SeriesAnalysis::compared_frames(Size series) const {
  const std::size_t n = sizes_.size();
  const auto usable = [&](std::size_t f) { return featured_[f] != 0 && sizes_[f] == series; };
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t f = 0; f < n; ++f) {
    if (!usable(f)) continue;
    for (const std::size_t d : {std::size_t{1}, std::size_t{3}}) {
      if ((f >= d && usable(f - d)) || (f + d < n && usable(f + d))) out[f] = 1;
    }
  }
  return out;
}

void SeriesAnalysis::add_tracks(const std::vector<std::vector<TrackPoint>>& points, Lists& planning,
                                Tagged& tagged) {
  const std::vector<FoundTrack> tracks =
      search_tracks(points, series_.width, series_.height, options_.params);
  summary_.tracks_found = tracks.size();
  for (const FoundTrack& t : tracks) summary_.track_dashes += t.dashes.size();
  append_per_frame(assign_track_segments(tracks, metrics_.size()), SegmentOrigin::Track, planning,
                   tagged);
}

std::optional<SeriesResult> SeriesAnalysis::finish(SeriesCaller& caller) && {
  series_ = series_size();
  const std::vector<std::vector<TrackPoint>> points =
      series_track_points(std::move(window_).finish(), series_);
  if (!caller.begin_series_steps()) return std::nullopt;

  if (options_.with_trails) find_dot_chains();
  Tagged tagged = tag_lines_and_chains();
  Lists planning = plan(tagged, caller);
  if (!caller.planning_done()) return std::nullopt;

  add_tracks(points, planning, tagged);
  if (options_.beacon) {
    const float max_step =
        beacon_step_limit(std::max(series_.width, series_.height), options_.frame_interval_s);
    summary_.beacon_flashes = append_per_frame(pair_beacon_flashes(beacon_lists_, max_step),
                                               SegmentOrigin::Beacon, planning, tagged);
  }
  const std::size_t n = metrics_.size();
  SeriesResult out;
  out.frames.resize(n);
  for (std::size_t f = 0; f < n; ++f) out.frames[f] = final_origins(planning[f], tagged[f]);
  // A predicted piece needs light in its frame; what the scene puts there in
  // many frames is no trail of any of them; no trail reaches outside its
  // frame.
  settle_frame_segments(out.frames, points, sizes_, &floor_, compared_frames(series_));
  for (std::size_t f = 0; f < n; ++f) {
    metrics_[f].lines.clear();
    for (const TaggedSegment& t : out.frames[f]) metrics_[f].lines.push_back(t.segment);
  }
  out.summary = summary_;
  out.star_rows = std::move(star_rows_);
  out.metrics = std::move(metrics_);
  out.size = series_;
  out.sizes = std::move(sizes_);
  return out;
}

}  // namespace lumivane::core
