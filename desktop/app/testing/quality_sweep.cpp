/*
 * Renders a synthetic scene to JPEG files, runs the analysis job on them and compares what it
 * publishes with the scene's known truth. score_sweep_scene drives this: write_frames, the job
 * reporting into Published, a scoring loop over the frames, and then, if asked for, measure_stacks
 * with a second series rendered from the scene's clean variant. One frame index ties together the
 * truth, the rows, the segments and both path lists, so their order must stay the same. The
 * resulting scores are summed with SweepScore::add, and missed_goals and the table functions turn
 * a sum into text.
 */
#include "desktop/app/testing/quality_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "core/analysis/trail_removal.hpp"
#include "desktop/app/testing/removal_measure.hpp"
#include "desktop/jobs/analysis.hpp"
#include "formats/read.hpp"
#include "tools/skygen/star_truth.hpp"
#include "tools/skygen/truth_score.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::app::testing {
namespace {

namespace sg = tools::skygen;
using core::QaFlag;
using Clock = std::chrono::steady_clock;

// Compared with the larger of a piece's two peaks to decide whether it counts, and passed to
// covered_share, so both steps use one idea of bright.
constexpr double kBright = 3000;
// The stacker's neighbours per cleaned frame, nearest first.
constexpr std::size_t kNeighbours = 3;

// Keeps what the job hands over, for reading after the job call returns. One object serves as both
// report and records; a set failure or null trails means there is nothing to score.
struct Published final : jobs::AnalysisReport, jobs::AnalysisRecords {
  std::vector<jobs::QaRow> rows;
  std::optional<std::string> failure;
  std::shared_ptr<const jobs::TrailAnalysis> trails;
  void progress(std::uint64_t, std::uint64_t) override {}
  void stage(std::string_view) override {}
  void done(std::vector<jobs::QaRow> r) override { rows = std::move(r); }
  void failed(std::string message) override { failure = std::move(message); }
  void publish_trails(std::shared_ptr<const jobs::TrailAnalysis> a) override {
    trails = std::move(a);
  }
  void publish_star_rows(std::shared_ptr<const jobs::StarRows>) override {}
  void publish_last(std::shared_ptr<const jobs::LastAnalysis>) override {}
};

// Writes every frame of `model` as DIR/STEM_NNNN.jpg and answers the paths.
Result<std::vector<std::string>, std::string> write_frames(const sg::SkyModel& model,
                                                           const std::filesystem::path& dir,
                                                           const std::string& stem, int quality) {
  std::vector<std::string> paths;
  sg::Image16 image;
  const sg::SkyParams& p = model.params();
  sg::CaptureData capture;
  // Frame numbers padded to four digits keep name order equal to frame order up to 9999. The stem
  // separates the two series that share a folder.
  for (std::uint32_t f = 0; f < p.frames; ++f) {
    model.render_into(f, image);
    char name[64];
    std::snprintf(name, sizeof name, "%s_%04u.jpg", stem.c_str(), f);
    // Each time is worked out from the same start, not from the previous frame, so rounding down
    // does not add up: an interval of 2.5 s gives offsets 0, 2, 5 and 7 s.
    auto when = sg::capture_time(sg::CaptureData{}.taken_at,
                                 static_cast<std::int64_t>(std::floor(f * p.interval_s)));
    if (!when) return err(std::move(when).error());
    capture.taken_at = *when;
    const std::filesystem::path path = dir / name;
    if (auto w = sg::write_image(path, image, capture, {sg::FileFormat::Jpeg, quality}); !w) {
      return err("cannot write " + path.string() + ": " + w.error());
    }
    paths.push_back(path.string());
  }
  return paths;
}

bool has_flag(const std::vector<QaFlag>& flags, QaFlag flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool spoilt_by(const sg::FrameTruth& f, std::string_view flag) {
  const auto& s = f.conditions.spoilt;
  return std::find(s.begin(), s.end(), flag) != s.end();
}

// Whether the frame should carry each flag: 1 yes, 0 no, −1 either.
std::array<int, kSweepFlags> expected_flags(const sg::FrameTruth& f, bool trail_free,
                                            bool bright_piece) {
  // Entries are indexed by QaFlag code, the same order the tallies use.
  std::array<int, kSweepFlags> want{};
  want[static_cast<std::size_t>(QaFlag::Focus)] = spoilt_by(f, "focus") ? 1 : 0;
  want[static_cast<std::size_t>(QaFlag::Wind)] = spoilt_by(f, "wind") ? 1 : 0;
  // A partial cloud bank spoils part of the frame: either grade is fair.
  want[static_cast<std::size_t>(QaFlag::Cloud)] =
      spoilt_by(f, "cloud") ? 1 : (f.conditions.cloud_bank > 0 ? -1 : 0);
  // No frame is expected to carry this flag, so one that does is tallied as wrong.
  want[static_cast<std::size_t>(QaFlag::Shift)] = 0;
  // Faint pieces and meteors alone may go either way.
  want[static_cast<std::size_t>(QaFlag::Trail)] = bright_piece ? 1 : (trail_free ? 0 : -1);
  // A frame whose only piece is a meteor has trail_free and bright_piece both false, so its Trail
  // entry is −1 and the frame is not tallied for that flag.
  return want;
}

// The share of a piece's bright part the frame's segments cover, as the
// truth scorer takes it.
bool covered(const sg::TruthSegment& piece, const std::vector<core::TaggedSegment>& found) {
  // One segment must cover more than half by itself; two that cover 0.4 each do not add up to a
  // find.
  return std::any_of(found.begin(), found.end(), [&](const core::TaggedSegment& t) {
    return sg::covered_share(t.segment, piece, kBright) > 0.5;
  });
}

// Running per-sample maximum. Empty samples mean that no frame was added yet, so the first frame
// is copied and sets the size; later frames are compared over the common length.
struct Lighten {
  std::vector<std::uint16_t> samples;
  void add(const core::Frame& f) {
    const auto& rgb = f.rgb();
    if (samples.empty()) {
      samples.assign(rgb.begin(), rgb.end());
      return;
    }
    const std::size_t n = std::min(samples.size(), rgb.size());
    for (std::size_t i = 0; i < n; ++i) samples[i] = std::max(samples[i], rgb[i]);
  }
};

Result<core::Frame, std::string> decode(const std::string& path) {
  auto frame = formats::load_frame_auto(path);
  if (!frame) return err(path + ": " + frame.error().text());
  return std::move(*frame);
}

// The three lighten stacks, frames cleaned with the stacker's removal and
// its nearest neighbours, decoded a few at a time.
Result<RemovalMeasure, std::string> measure_stacks(const std::vector<std::string>& plain_paths,
                                                   const std::vector<std::string>& clean_paths,
                                                   const jobs::TrailAnalysis& trails) {
  const std::size_t n = plain_paths.size();
  // One slot per frame, but only those near the current frame hold pixels. The vector is never
  // resized, so pointers to its frames stay good until their slot is reset.
  std::vector<std::optional<core::Frame>> window(n);
  Lighten plain, removed, clean;
  // Three neighbours give a reach of 2: one frame on each side, then one more at distance two.
  const std::size_t reach = (kNeighbours + 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Loads frames i − 2 to i + 2, cut off at both ends of the series. n is at least 1 inside this
    // loop, so n − 1 cannot wrap.
    for (std::size_t j = i >= reach ? i - reach : 0; j <= std::min(n - 1, i + reach); ++j) {
      if (window[j]) continue;
      auto f = decode(plain_paths[j]);
      if (!f) return err(std::move(f).error());
      window[j] = std::move(*f);
    }
    // Frame i − 3 was last needed as a neighbour of frame i − 1. At i = 5 slot 2 is freed and
    // slots 3 to 7 remain, which bounds memory for long series.
    if (i >= reach + 1) window[i - reach - 1].reset();
    const core::Frame& frame = *window[i];
    plain.add(frame);
    auto c = decode(clean_paths[i]);
    if (!c) return err(std::move(c).error());
    clean.add(*c);
    const std::vector<core::TaggedSegment>& tagged = trails.frames[i];
    // Without segments there is nothing to remove, so the frame enters the cleaned stack as it is.
    if (tagged.empty()) {
      removed.add(frame);
      continue;
    }
    std::vector<core::Segment> segments;
    for (const core::TaggedSegment& t : tagged) segments.push_back(t.segment);
    std::vector<const core::Frame*> neighbours;
    // Takes the earlier frame before the later one at each distance. Frame 4 of 10 gets 3, 5 and
    // 2; frame 0 gets only 1 and 2, so the list can be shorter than kNeighbours.
    for (std::size_t d = 1; d <= reach && neighbours.size() < kNeighbours; ++d) {
      if (d <= i) neighbours.push_back(&*window[i - d]);
      if (neighbours.size() < kNeighbours && i + d < n) neighbours.push_back(&*window[i + d]);
    }
    // Works on a copy because the window's frame still serves as a neighbour for later frames and
    // must keep its own samples.
    core::Frame cleaned = frame;
    core::remove_trails(cleaned, segments, neighbours, trails.params);
    removed.add(cleaned);
  }
  return measure_removal(removed.samples, plain.samples, clean.samples);
}

void remove_folder(const std::filesystem::path& dir) {
  // With an error code a failed deletion does not throw, and since the code is dropped it does not
  // change the scene's outcome either.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

std::uint64_t SweepScore::all_pieces() const noexcept { return pieces[0] + pieces[1] + pieces[2]; }
std::uint64_t SweepScore::all_found() const noexcept { return found[0] + found[1] + found[2]; }
// Answering 1 without pieces keeps a stratum that has no bright trails from missing the recall
// goal.
double SweepScore::recall() const noexcept {
  const std::uint64_t all = all_pieces();
  return all == 0 ? 1 : static_cast<double>(all_found()) / static_cast<double>(all);
}
// For example, 3 false segments in 150 trail-free frames give 2.0, which still meets the goal.
double SweepScore::false_per_100() const noexcept {
  return trail_free_frames == 0
             ? 0
             : 100.0 * static_cast<double>(false_segments) / static_cast<double>(trail_free_frames);
}

void SweepScore::add(const SweepScore& o) {
  // Read before the fields change: hfd_high above 0 marks a measured range. Without this check the
  // initial hfd_low of 0 would win the minimum and stay there.
  const bool had_hfd = hfd_high > 0;
  scenes += o.scenes;
  frames += o.frames;
  trail_free_frames += o.trail_free_frames;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    pieces[k] += o.pieces[k];
    found[k] += o.found[k];
  }
  false_segments += o.false_segments;
  scene_streaks += o.scene_streaks;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    flags[k].right += o.flags[k].right;
    flags[k].missed += o.flags[k].missed;
    flags[k].wrong += o.flags[k].wrong;
  }
  if (o.hfd_high > 0) {
    hfd_low = had_hfd ? std::min(hfd_low, o.hfd_low) : o.hfd_low;
    hfd_high = std::max(hfd_high, o.hfd_high);
  }
  // The starting values 0, 0 and 1 are the best possible, so adding to a fresh score simply takes
  // over the other's values.
  residual = std::max(residual, o.residual);
  star_loss = std::max(star_loss, o.star_loss);
  arc_kept = std::min(arc_kept, o.arc_kept);
  seconds += o.seconds;
}

Result<SweepScore, std::string> score_sweep_scene(const sg::SweepScene& scene,
                                                  const SweepRun& run) {
  const Clock::time_point start = Clock::now();
  auto model = sg::SkyModel::make(scene.sky);
  if (!model) return err(scene.name + ": " + model.error());
  std::error_code ec;
  std::filesystem::create_directories(run.folder, ec);
  if (ec) return err("cannot create " + run.folder.string() + ": " + ec.message());
  auto paths = write_frames(*model, run.folder, "frame", run.jpeg_quality);
  if (!paths) {
    remove_folder(run.folder);
    return err(std::move(paths).error());
  }

  jobs::AnalysisRun in;
  in.paths = *paths;
  // The cell and the run's own generation both hold 1, and nothing here changes the cell
  // afterwards.
  in.generation_cell = std::make_shared<std::atomic<std::uint64_t>>(1);
  in.generation = 1;
  in.with_trails = true;
  in.beacon = true;
  in.params = core::knobs_to_params(in.knobs);
  in.processors = run.processors;
  Published out;
  jobs::analysis_job_task(in, out, out);
  // The scoring loop reads a row for each frame, so a row count that differs from the number of
  // files ends the scene here.
  if (out.failure || !out.trails || out.rows.size() != paths->size()) {
    remove_folder(run.folder);
    return err(scene.name + ": the analysis " +
               (out.failure ? "failed: " + *out.failure : std::string("published nothing")));
  }

  const sg::SeriesTruth& truth = model->truth();
  const std::vector<bool> moving = sg::moving_beacons(truth);
  SweepScore s;
  s.scenes = 1;
  // Infinity lets the first ratio become the low end; a high end still at 0 after the loop means
  // that no frame gave a ratio.
  double hfd_low = std::numeric_limits<double>::infinity(), hfd_high = 0;
  for (std::uint32_t f = 0; f < truth.frame_count; ++f) {
    const sg::FrameTruth& t = truth.frames[f];
    const std::vector<core::TaggedSegment>& found = out.trails->frames[f];
    const sg::FrameTruth objects{t.segments, t.points};
    bool trail_free = true, bright = false;
    for (const sg::TruthSegment& piece : t.segments) {
      // Set before the filters below, so a meteor or a faint piece also rules the frame out as
      // trail-free, though neither is tallied as a piece.
      trail_free = false;
      if (piece.kind == sg::ObjectKind::Meteor) continue;
      // Peaks of 2900 and 3100 count, because the larger one decides; 2000 and 2500 do not.
      if (std::max(piece.peak1, piece.peak2) < kBright) continue;
      bright = true;
      // A piece's object number indexes the list of its own kind, so the list must be chosen
      // before the lookup.
      const std::vector<sg::SweepObject>& kinds =
          piece.kind == sg::ObjectKind::Strobe ? scene.strobes : scene.trails;
      if (piece.object >= kinds.size()) continue;
      const auto k = static_cast<std::size_t>(kinds[piece.object]);
      ++s.pieces[k];
      if (covered(piece, found)) ++s.found[k];
    }
    for (const sg::TruthPoint& p : t.points) {
      // A strobe flash or a moving beacon leaves no segment in the truth but can still cause one
      // to be found. A beacon that does not move keeps the frame trail-free.
      if (p.kind == sg::ObjectKind::Strobe ||
          (p.kind == sg::ObjectKind::Beacon && p.object < moving.size() && moving[p.object])) {
        trail_free = false;
      }
    }
    ++s.frames;
    const jobs::QaRow& row = out.rows[f];
    if (trail_free) {
      ++s.trail_free_frames;
      for (const core::TaggedSegment& seg : found) {
        if (!sg::segment_is_true(seg.segment, objects, moving)) ++s.false_segments;
      }
      if (has_flag(row.flags, QaFlag::Trail)) ++s.scene_streaks;
    }
    const std::array<int, kSweepFlags> want = expected_flags(t, trail_free, bright);
    for (std::size_t k = 0; k < kSweepFlags; ++k) {
      const bool got = has_flag(row.flags, static_cast<QaFlag>(k));
      // An expectation of −1 matches neither test, so that frame leaves the flag's tally
      // untouched.
      if (want[k] == 1) ++(got ? s.flags[k].right : s.flags[k].missed);
      if (want[k] == 0 && got) ++s.flags[k].wrong;
    }
    // Spoilt frames are left out since their star size is meant to differ. Both sizes must be
    // positive, which also guards the division: 2.7 reported against a true 3.0 gives 0.9.
    if (t.conditions.spoilt.empty()) {
      const sg::StarsTruth stars = sg::measure_star_truth(*model, f);
      if (stars.stars > 0 && stars.hfd > 0 && row.hfd > 0) {
        const double ratio = row.hfd / stars.hfd;
        hfd_low = std::min(hfd_low, ratio);
        hfd_high = std::max(hfd_high, ratio);
      }
    }
  }
  if (hfd_high > 0) {
    s.hfd_low = hfd_low;
    s.hfd_high = hfd_high;
  }

  // When skipped, the three measures keep their defaults 0, 0 and 1, which meet the removal goal.
  if (run.removal) {
    auto clean_model = sg::SkyModel::make(sg::sweep_clean(scene.sky));
    if (!clean_model) {
      remove_folder(run.folder);
      return err(scene.name + ": " + clean_model.error());
    }
    auto clean_paths = write_frames(*clean_model, run.folder, "clean", run.jpeg_quality);
    if (!clean_paths) {
      remove_folder(run.folder);
      return err(std::move(clean_paths).error());
    }
    auto m = measure_stacks(*paths, *clean_paths, *out.trails);
    if (!m) {
      remove_folder(run.folder);
      return err(scene.name + ": " + m.error());
    }
    s.residual = m->residual;
    s.star_loss = m->star_loss;
    s.arc_kept = m->arc_kept;
  }
  // Must come after measure_stacks, which decodes both series from this folder.
  remove_folder(run.folder);
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

std::vector<std::string> missed_goals(const SweepScore& s) {
  std::vector<std::string> missed;
  // Limits are inclusive: a recall of exactly 0.98 or a false rate of exactly 2 passes.
  if (s.recall() < 0.98) missed.emplace_back("recall");
  if (s.false_per_100() > 2) missed.emplace_back("false");
  if (s.scene_streaks > 0) missed.emplace_back("streak");
  bool flags = false;
  for (std::size_t k = 0; k < kSweepFlags; ++k) {
    // Trail is judged by recall, false segments and streaks instead.
    if (k == static_cast<std::size_t>(QaFlag::Trail)) continue;  // the goals above
    flags = flags || s.flags[k].missed > 0 || s.flags[k].wrong > 0;
  }
  if (flags) missed.emplace_back("flags");
  if (s.hfd_high > 0 && (s.hfd_low < 0.8 || s.hfd_high > 1.25)) missed.emplace_back("hfd");
  if (s.residual > 0.03 || s.star_loss > 0.005 || s.arc_kept < 0.97) missed.emplace_back("removal");
  return missed;
}

std::string sweep_table_header() {
  char line[512];
  // The column widths repeat those in sweep_table_row; change both together or the table no longer
  // lines up.
  std::snprintf(line, sizeof line,
                "%-34s %3s %4s %11s %9s %9s %9s %6s %4s %8s %8s %8s %8s %8s %11s %6s %7s %6s %6s "
                "%s",
                "stratum", "n", "fr", "found", "sat", "slow", "strobe", "f/100", "stk", "focus",
                "wind", "cloud", "shift", "streak", "hfd", "left%", "lost%", "arc%", "s", "missed");
  return line;
}

std::string sweep_table_row(const std::string& name, const SweepScore& s) {
  const auto of = [](std::uint64_t a, std::uint64_t b) {
    return std::to_string(a) + "/" + std::to_string(b);
  };
  // right/missed/wrong as "r-m-w"
  const auto tally = [](const FlagTally& t) {
    return std::to_string(t.right) + "-" + std::to_string(t.missed) + "-" + std::to_string(t.wrong);
  };
  std::string missed;
  for (const std::string& g : missed_goals(s)) missed += (missed.empty() ? "" : ",") + g;
  char hfd[32];
  if (s.hfd_high > 0) {
    std::snprintf(hfd, sizeof hfd, "%.2f-%.2f", s.hfd_low, s.hfd_high);
  } else {
    std::snprintf(hfd, sizeof hfd, "-");
  }
  char line[768];
  // The casts make the 64-bit counts match %llu on every platform. Shares are printed as
  // percentages, so a residual of 0.0123 shows as 1.23. A name longer than 34 characters is not
  // cut and pushes its row to the right.
  std::snprintf(line, sizeof line,
                "%-34s %3llu %4llu %11s %9s %9s %9s %6.1f %4llu %8s %8s %8s %8s %8s %11s %6.2f "
                "%7.4f %6.1f %6.0f %s",
                name.c_str(), static_cast<unsigned long long>(s.scenes),
                static_cast<unsigned long long>(s.frames),
                of(s.all_found(), s.all_pieces()).c_str(), of(s.found[0], s.pieces[0]).c_str(),
                of(s.found[1], s.pieces[1]).c_str(), of(s.found[2], s.pieces[2]).c_str(),
                s.false_per_100(), static_cast<unsigned long long>(s.scene_streaks),
                tally(s.flags[0]).c_str(), tally(s.flags[1]).c_str(), tally(s.flags[2]).c_str(),
                tally(s.flags[3]).c_str(), tally(s.flags[4]).c_str(), hfd, 100 * s.residual,
                100 * s.star_loss, 100 * s.arc_kept, s.seconds,
                missed.empty() ? "-" : missed.c_str());
  return line;
}

}  // namespace lumivane::app::testing
