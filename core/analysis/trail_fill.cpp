/*
 * Groups rows of trail points that share a line, tests whether each group moves like one object,
 * and paints the gaps between its points into a copy of the stack. Three stages run in order:
 * trail_groups joins rows by angle and offset, trail_group_is_straight judges the frames' mean
 * positions, and bridge_group draws. Every stage fits its own line, first per row and then through
 * a whole group's points. Drawing reads colours from the unchanged samples and writes to a second
 * buffer, so one bridge never tints the next.
 */
#include "core/analysis/trail_fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/analysis/gap_fill.hpp"
#include "core/stack_kernels.hpp"
#include "core/support/disjoint_sets.hpp"
#include "core/support/geometry.hpp"
#include "core/support/invariant.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"
#include "core/support/pixel_position.hpp"

namespace lumivane::core {
namespace {

using Colour = std::array<float, 3>;

constexpr float kPi = 3.1415927f;
constexpr float kAngleTolerance = 0.05f;
constexpr float kOffsetTolerance = 10.0f;
constexpr std::size_t kSingleFrameMinPoints = 12;
constexpr float kFewFramesMinStep = 50.0f;
constexpr float kManyFramesMinSpan = 300.0f;
constexpr std::size_t kMaxStepsBack = 1;
constexpr float kMinGap = 4.0f;
constexpr float kMaxGap = 160.0f;
constexpr float kDrawStep = 0.5f;
constexpr int kEndSamples = 6;  // on each side of a gap's end
constexpr float kSideWeight = 0.45f;
// A bridge is at most 160 pixels in half-pixel steps; the cap also ends the
// walk where a huge coordinate makes a half-pixel step vanish.
constexpr std::uint32_t kMaxDrawSteps = 4 * 160 + 2;

std::vector<Vec2> all_points(std::span<const DotChain> group) {
  std::vector<Vec2> points;
  for (const DotChain& row : group)
    points.insert(points.end(), row.points.begin(), row.points.end());
  return points;
}

// The second test catches fits whose normals point opposite ways, where the angles differ by about
// pi and the offsets have opposite signs. Angles 0.01 and 3.13 differ by 3.12, which is 0.02 short
// of pi, so offsets 200 and -195 match because their sum is 5.
bool same_line(const LineAxis& j, const LineAxis& k) {
  const float d = std::fabs(j.angle - k.angle);
  if (d <= kAngleTolerance && std::fabs(j.offset - k.offset) <= kOffsetTolerance) return true;
  // The same line seen with the opposite normal.
  return d > kPi / 2.0f && kPi - d <= kAngleTolerance &&
         std::fabs(j.offset + k.offset) <= kOffsetTolerance;
}

// The mean position along the line of each frame's points, by frame index.
std::vector<float> frame_means(std::span<const DotChain> group, const LineAxis& line) {
  // The map's key order puts the means in frame order whatever the order of the rows, and both
  // movement tests compare consecutive means.
  std::map<std::uint64_t, std::pair<float, std::size_t>> sums;
  for (const DotChain& row : group) {
    auto& [sum, count] = sums[row.frame];
    for (const Vec2& p : row.points) sum += line.along(p);
    count += row.points.size();
  }
  std::vector<float> means;
  for (const auto& [frame, sc] : sums) {
    // A frame whose rows hold no point has no mean; it does not count.
    if (sc.second != 0) means.push_back(sc.first / static_cast<float>(sc.second));
  }
  return means;
}

// Needs at least one mean; the caller passes four or more. An equal mean counts as a step down.
// Means 0, 120, 110, 330 pass: one step back, and a span of 330.
bool moves_straight(std::span<const float> means) {
  std::size_t up = 0;
  std::size_t down = 0;
  for (std::size_t i = 1; i < means.size(); ++i) {
    if (means[i] > means[i - 1]) {
      ++up;
    } else {
      ++down;
    }
  }
  return std::min(up, down) <= kMaxStepsBack &&
         std::fabs(means.back() - means.front()) >= kManyFramesMinSpan;
}

bool steps_far_enough(std::span<const float> means) {
  for (std::size_t i = 1; i < means.size(); ++i) {
    // Written as a negated >= so that a NaN step fails too. Only the size of a step counts, not
    // its direction.
    if (!(std::fabs(means[i] - means[i - 1]) >= kFewFramesMinStep)) return false;
  }
  return true;
}

// Per channel the brightest sample of the line points within 3 pixels of
// position s; 0 where none lies inside.
Colour end_colour(std::span<const std::uint16_t> img, std::uint32_t width, std::uint32_t height,
                  const LineAxis& line, float s) {
  // An end with no sample inside the frame stays black, so the ramp fades out towards it.
  Colour c{0.0f, 0.0f, 0.0f};
  for (int i = -kEndSamples; i <= kEndSamples; ++i) {
    const Vec2 p = line.at(s + static_cast<float>(i) * kDrawStep);
    const auto at = nearest_pixel(p.x, p.y, width, height);
    if (!at) continue;
    for (std::size_t k = 0; k < 3; ++k) c[k] = std::max(c[k], static_cast<float>(img[*at * 3 + k]));
  }
  return c;
}

void brighten(std::span<std::uint16_t> out, std::optional<std::size_t> at, const Colour& colour,
              float weight) {
  if (!at) return;
  for (std::size_t k = 0; k < 3; ++k) {
    const float value = weight * colour[k];
    std::uint16_t& sample = out[*at * 3 + k];
    // Raising only makes overlapping bridges independent of drawing order: the brightest value
    // wins.
    if (value > static_cast<float>(sample)) sample = round_to_u16(value);
  }
}

// Views only: both buffers belong to apply_trail_fills and must outlive the drawing.
struct Canvas {
  std::span<const std::uint16_t> img;
  std::span<std::uint16_t> out;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

void draw_bridge(const Canvas& canvas, const LineAxis& line, float a, float b) {
  const Colour start = end_colour(canvas.img, canvas.width, canvas.height, line, a);
  const Colour end = end_colour(canvas.img, canvas.width, canvas.height, line, b);
  for (std::uint32_t i = 0; i <= kMaxDrawSteps; ++i) {
    const float s = a + static_cast<float>(i) * kDrawStep;
    // For a = 10 and b = 20 the walk takes 21 positions, and s = 15 gets the even mix of both end
    // colours. The caller's minimum gap of 4 keeps the divisor b - a away from zero.
    if (!(s <= b)) break;
    const float t = (s - a) / (b - a);
    Colour colour;
    for (std::size_t k = 0; k < 3; ++k) colour[k] = start[k] + (end[k] - start[k]) * t;
    const Vec2 centre = line.at(s);
    const auto pixel = [&](float x, float y) {
      return nearest_pixel(x, y, canvas.width, canvas.height);
    };
    brighten(canvas.out, pixel(centre.x, centre.y), colour, 1.0f);
    // One dimmer pixel on either side of the centre gives the bridge some width.
    brighten(canvas.out, pixel(centre.x + line.cos_t, centre.y + line.sin_t), colour, kSideWeight);
    brighten(canvas.out, pixel(centre.x - line.cos_t, centre.y - line.sin_t), colour, kSideWeight);
  }
}

// Points of all frames are sorted together, so gaps inside one frame's row and gaps between frames
// are bridged alike.
void bridge_group(const Canvas& canvas, std::span<const DotChain> group) {
  const std::vector<Vec2> points = all_points(group);
  const std::optional<LineAxis> line = fit_line_axis(points);
  if (!line) return;
  std::vector<float> positions;
  positions.reserve(points.size());
  for (const Vec2& p : points) positions.push_back(line->along(p));
  // Plain < is no valid sort order once a NaN is present, hence the total order.
  std::sort(positions.begin(), positions.end(), total_order_less);
  for (std::size_t i = 1; i < positions.size(); ++i) {
    const float a = positions[i - 1];
    const float b = positions[i];
    const float gap = b - a;
    // NaN and infinite positions give a NaN or infinite gap and are left alone.
    if (gap >= kMinGap && gap <= kMaxGap) draw_bridge(canvas, *line, a, b);
  }
}

}  // namespace

// Joining is transitive: parallel rows at offsets 0, 8 and 16 form one group, although the outer
// two differ by more than the tolerance of 10. Every pair is compared, so the cost grows with the
// square of the row count.
std::vector<std::vector<std::size_t>> trail_groups(std::span<const DotChain> rows) {
  std::vector<std::size_t> keyed;
  std::vector<LineAxis> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<LineAxis> line = fit_line_axis(rows[i].points);
    if (!line) continue;
    // keyed and lines grow together: lines[j] is the fit of rows[keyed[j]], and the sets work on
    // j, not on row indices.
    keyed.push_back(i);
    lines.push_back(*line);
  }
  DisjointSets sets(keyed.size());
  for (std::size_t j = 0; j < keyed.size(); ++j) {
    for (std::size_t k = j + 1; k < keyed.size(); ++k) {
      if (same_line(lines[j], lines[k])) sets.join(j, k);
    }
  }
  // The groups in the order of their first rows, each in row order.
  std::vector<std::vector<std::size_t>> groups;
  // keyed.size() marks a root without a group yet; real group numbers stay below it, as there are
  // no more groups than keyed rows.
  std::vector<std::size_t> group_of_root(keyed.size(), keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    std::size_t& group = group_of_root[sets.root(i)];
    if (group == keyed.size()) {
      group = groups.size();
      groups.emplace_back();
    }
    groups[group].push_back(keyed[i]);
  }
  return groups;
}

bool trail_group_is_straight(std::span<const DotChain> group) {
  const std::vector<Vec2> points = all_points(group);
  const std::optional<LineAxis> line = fit_line_axis(points);
  if (!line) return false;
  const std::vector<float> means = frame_means(group, *line);
  // One frame shows no movement, so the number of points has to serve as evidence instead.
  if (means.size() == 1) return points.size() >= kSingleFrameMinPoints;
  if (means.size() <= 3) return steps_far_enough(means);
  return moves_straight(means);
}

StackResult apply_trail_fills(const StackResult& result, std::span<const DotChain> rows) {
  const FreshSamples16 img = result_to_rgb16(result);
  // Drawing indexes both buffers by width and height, so the size must be checked before the first
  // bridge.
  invariant(img.size() == std::size_t{result.width} * result.height * 3,
            "accumulator size must be width*height*3");
  std::vector<std::uint16_t> out(img.begin(), img.end());
  const Canvas canvas{img, out, result.width, result.height};

  std::vector<DotChain> group;
  for (const std::vector<std::size_t>& members : trail_groups(rows)) {
    group.clear();
    for (const std::size_t i : members) group.push_back(rows[i]);
    if (trail_group_is_straight(group)) bridge_group(canvas, group);
  }
  return filled_result_like(result, std::move(out));
}

}  // namespace lumivane::core
