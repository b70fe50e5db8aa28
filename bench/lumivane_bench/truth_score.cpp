/*
 * Loads the truth, lines its frames up one to one with the analysed paths, scores the analysis
 * segments against them and writes the totals as keys into a JSON object the caller has already
 * opened. Each stage hands its error text back at once, and the first key is written only after
 * all of them have succeeded, so a failure leaves no partial scores in the summary.
 */
#include "bench/lumivane_bench/truth_score.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/skygen/truth.hpp"
#include "tools/skygen/truth_score.hpp"

namespace lumivane::bench {
namespace {

namespace sg = tools::skygen;

Result<std::string, std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("analyze: cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The truth with one frame per analysed path, in path order.
Result<sg::SeriesTruth, std::string> truth_for_paths(sg::ReadTruth read,
                                                     std::span<const std::string> paths) {
  // Without file names, position is the only link: 10 truth frames for 8 paths keep frames 0 to 7,
  // while 8 frames for 10 paths are an error.
  if (read.files.empty()) {
    if (read.truth.frames.size() < paths.size()) {
      return err(std::string("analyze: the truth has fewer frames than the paths"));
    }
    read.truth.frames.resize(paths.size());
    return std::move(read.truth);
  }
  // Copied, not moved, because the loop below still picks frames out of read.truth; the copy
  // carries over the other fields of the series.
  sg::SeriesTruth out = read.truth;
  out.frames.clear();
  for (const std::string& path : paths) {
    // The directory is dropped, so equal file names in different folders match the same truth
    // frame.
    const std::string name = std::filesystem::path(path).filename().string();
    std::size_t i = 0;
    while (i < read.files.size() && read.files[i] != name) ++i;
    if (i == read.files.size()) return err("analyze: the truth has no frame " + name);
    // Relies on files and frames being parallel lists, with index i naming the same frame in both.
    out.frames.push_back(read.truth.frames[i]);
  }
  return out;
}

}  // namespace

Result<Ok, std::string> add_truth_scores(app::JsonWriter& out, const std::string& truth_path,
                                         std::span<const std::string> paths,
                                         const jobs::TrailAnalysis& analysis) {
  auto text = read_text(truth_path);
  if (!text) return err(std::move(text).error());
  auto read = sg::read_truth_json(*text);
  if (!read) return err("analyze: " + truth_path + ": " + read.error());
  auto truth = truth_for_paths(std::move(*read), paths);
  if (!truth) return err(std::move(truth).error());
  const sg::TruthScore s = sg::score_segments(*truth, analysis.frames);
  out.key("truthPieces").u64(s.pieces).key("truthCovered").u64(s.pieces_covered);
  out.key("recall").f32(static_cast<float>(s.recall()));
  out.key("falseSegments").u64(s.false_segments);
  out.key("falsePer100Frames").f32(static_cast<float>(s.false_per_100_frames()));
  out.key("trailFreeFrames").u64(s.trail_free_frames);
  out.key("falseInTrailFree").u64(s.false_in_trail_free);
  out.key("falsePer100TrailFree").f32(static_cast<float>(s.false_per_100_trail_free()));
  out.key("falseByOrigin").begin_object();
  // The array index doubles as the numeric SegmentOrigin value, and origins with a zero count are
  // written too.
  for (std::size_t code = 0; code < s.false_by_origin.size(); ++code) {
    out.key(core::segment_origin_name(static_cast<core::SegmentOrigin>(code)))
        .u64(s.false_by_origin[code]);
  }
  out.end_object();
  return Ok{};
}

}  // namespace lumivane::bench
