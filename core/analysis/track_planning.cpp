/*
 * Finds tracks that move steadily from frame to frame among per-frame segment lists, and predicts
 * where those tracks should also appear. A round flattens the lists into items, links items that
 * continue one another, fits a line and a constant speed to each group, and builds new lists from
 * the accepted groups plus predicted gap pieces. It also proposes tail candidates some frames
 * beyond each track's ends, which a caller-supplied test confirms or rejects. run_planning_rounds
 * feeds each round's lists, with the confirmed tails added, into the next until a round confirms
 * no tail or the round limit is reached. Much of the code relies on items standing in ascending
 * frame order, which flatten sets up and link_groups preserves.
 */
#include "core/analysis/track_planning.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

#include "core/support/disjoint_sets.hpp"
#include "core/support/geometry.hpp"
#include "core/support/invariant.hpp"
#include "core/support/medians.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

// Floor for a segment's length, so that dividing by it to get a direction stays defined for a
// segment whose two ends coincide.
constexpr float kMinLength = 0.001f;
// Limit on the cross product of two unit directions, which is the sine of the angle between them:
// 0.2 is about 11.5 degrees.
constexpr float kMaxCross = 0.2f;
constexpr float kLateralSlack = 10.0f;
// Farthest shift per frame when linking: two segments of 400 px may be 0.75 × 800 = 600 px apart
// per frame, while two of 200 px would get 300 and are raised to kMinReach, 450.
constexpr float kReachScale = 0.75f;
constexpr float kMinReach = 450.0f;
// Top speed of a fitted track. For members of equal length it matches the linking reach: length
// 400 has half-length 200, and 3 × 200 = 600 px per frame.
constexpr float kSpeedPerHalfLength = 3.0f;
constexpr float kMinTopSpeed = 450.0f;
constexpr float kMaxResidual = 60.0f;
constexpr float kGapSlack = 12.0f;
constexpr float kMinGapWidth = 14.0f;
constexpr float kMarginScale = 1.5f;
constexpr float kMarginSlack = 30.0f;
// Bounds the loop in case each round goes on confirming tails.
constexpr std::uint64_t kMaxRounds = 12;

Vec2 midpoint(const Segment& s) noexcept { return {(s.x1 + s.x2) * 0.5f, (s.y1 + s.y2) * 0.5f}; }

float length_of(const Segment& s) noexcept {
  const float dx = s.x2 - s.x1;
  const float dy = s.y2 - s.y1;
  return std::sqrt(dx * dx + dy * dy);
}

// A segment of one frame with what the linking compares, computed once.
struct PlanItem {
  std::uint64_t frame;
  Segment segment;
  Vec2 mid;
  Vec2 unit;
  float length;  // at least kMinLength
};

// Frames are visited in ascending order, so the items come out sorted by frame. The early break in
// link_groups and the merging in extents_of depend on that.
std::vector<PlanItem> flatten(std::span<const std::vector<Segment>> lists) {
  std::vector<PlanItem> items;
  for (std::size_t f = 0; f < lists.size(); ++f) {
    for (const Segment& s : lists[f]) {
      const float length = at_least(length_of(s), kMinLength);
      items.push_back(
          {f, s, midpoint(s), {(s.x2 - s.x1) / length, (s.y2 - s.y1) / length}, length});
    }
  }
  return items;
}

// Whether b continues a's trail a frame distance m later: parallel, close
// to a's line, and shifted along it by a plausible amount per frame.
bool continues(const PlanItem& a, const PlanItem& b, std::uint64_t m, const TrailParams& params) {
  const Vec2 ua = a.unit;
  const Vec2 ub = b.unit;
  // The absolute value ignores which end of a segment comes first, so opposite directions count as
  // parallel. Writing the test as a negated <= also rejects NaN.
  if (!(std::fabs(ub.y * ua.x - ub.x * ua.y) <= kMaxCross)) return false;
  const Vec2 d{b.mid.x - a.mid.x, b.mid.y - a.mid.y};
  // Offset of b's midpoint at right angles to a's direction. The allowance grows with the mean
  // width of the two segments.
  const float lateral = std::fabs(ua.y * d.x - ua.x * d.y);
  if (!(lateral <= (a.segment.width + b.segment.width) * 0.5f + kLateralSlack)) return false;
  const float along = std::fabs(ua.x * d.x + ua.y * d.y);
  const auto frames = static_cast<float>(m);
  const float reach = at_least(kReachScale * (a.length + b.length), kMinReach);
  // Both limits scale with the frame distance. With support_shift_px 25, short segments and m = 2,
  // the shift must lie between 50 and 900 px. The lower limit keeps something that stays in place
  // from being linked as a moving trail.
  return frames * params.support_shift_px <= along && along <= frames * reach;
}

// Groups of linked items, in ascending order of their root's index, each
// with its members in ascending index order.
std::vector<std::vector<std::size_t>> link_groups(const std::vector<PlanItem>& items,
                                                  const TrailParams& params) {
  DisjointSets forest(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      // Items stand in frame order, so every later j is farther still.
      const std::uint64_t m = items[j].frame - items[i].frame;
      if (m > params.support_gap_frames) break;
      // Items of the same frame are never joined directly, but may share a group through an item
      // of another frame.
      if (m >= 1 && continues(items[i], items[j], m, params)) forest.join(i, j);
    }
  }
  // One slot per item, indexed by root. Filling it in index order keeps every group's members in
  // frame order, and the empty slots of non-root items are erased afterwards.
  std::vector<std::vector<std::size_t>> by_root(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) by_root[forest.root(i)].push_back(i);
  std::erase_if(by_root, [](const std::vector<std::size_t>& g) { return g.empty(); });
  return by_root;
}

// The straight line a planned track runs along, from the foot of its normal.
std::optional<Line2> fit_axis(const std::vector<Vec2>& points) {
  const std::optional<LineAxis> line = fit_line_axis(std::span<const Vec2>(points));
  if (!line) return std::nullopt;
  // The line is held as a unit normal (c, s) and an offset k. Its foot is (kc, ks), and the normal
  // turned by a right angle gives the direction. For c = 0, s = 1, k = 100 this is the point (0,
  // 100) with direction (-1, 0), so positions along the axis may well grow towards smaller x.
  const float c = line->cos_t;
  const float s = line->sin_t;
  const float k = line->offset;
  return Line2{{k * c, k * s}, {-s, c}};
}

// An accepted planned track: its axis, its steady motion along it and its size.
struct PlannedTrack {
  Line2 axis;
  float mean_frame;
  float mean_along;
  // Signed: negative when the track moves against the axis direction. Predictions need the sign;
  // limits use the absolute value.
  float speed;  // px along the axis per frame
  float half;   // the median half-length of its members
};

// Returns nothing when no line can be fitted, when the members give no usable speed, or when the
// motion is too slow, too fast or too uneven.
std::optional<PlannedTrack> fit_planned_track(const std::vector<PlanItem>& items,
                                              const std::vector<std::size_t>& members,
                                              const TrailParams& params) {
  std::vector<Vec2> points;
  points.reserve(members.size() * 3);
  for (const std::size_t i : members) {
    const Segment& s = items[i].segment;
    // Both ends go in beside the midpoint, so the axis follows the segments' own direction as well
    // as the path of their midpoints.
    points.push_back(items[i].mid);
    points.push_back({s.x1, s.y1});
    points.push_back({s.x2, s.y2});
  }
  const std::optional<Line2> axis = fit_axis(points);
  if (!axis) return std::nullopt;

  const auto count = static_cast<float>(members.size());
  float sum_f = 0.0f;
  float sum_t = 0.0f;
  for (const std::size_t i : members) {
    sum_f += static_cast<float>(items[i].frame);
    sum_t += axis->along(items[i].mid);
  }
  // Least-squares line of position against frame, taken about the means. Positions 0, 100 and 210
  // in frames 3, 4 and 5 give means 4 and 103.3, sff = 2 and sft = 210, so v = 105 px per frame.
  const float fm = sum_f / count;
  const float tm = sum_t / count;
  float sff = 0.0f;
  float sft = 0.0f;
  for (const std::size_t i : members) {
    const float df = static_cast<float>(items[i].frame) - fm;
    sff += df * df;
    sft += df * (axis->along(items[i].mid) - tm);
  }
  // The sum is zero when all members lie in one frame, where a speed would mean dividing by zero.
  if (!(sff > 0.0f)) return std::nullopt;
  const float v = sft / sff;

  std::vector<float> halves;
  std::vector<float> residuals;
  for (const std::size_t i : members) {
    halves.push_back(items[i].length * 0.5f);
    const float predicted = tm + (static_cast<float>(items[i].frame) - fm) * v;
    residuals.push_back(std::fabs(axis->along(items[i].mid) - predicted));
  }
  // A fit that overflowed is degenerate; it also keeps NaN out of the sorts.
  const auto finite = [](float x) { return std::isfinite(x); };
  if (!std::isfinite(v) || !std::all_of(residuals.begin(), residuals.end(), finite)) {
    return std::nullopt;
  }
  // Medians keep one odd member from deciding the track's size or failing the whole group.
  const float h = upper_median(halves);
  const float r = upper_median(residuals);
  const float speed = std::fabs(v);
  const bool steady = speed >= params.support_shift_px &&
                      speed <= at_least(kSpeedPerHalfLength * h, kMinTopSpeed) && r <= kMaxResidual;
  if (!steady) return std::nullopt;
  return PlannedTrack{*axis, fm, tm, v, h};
}

// The span of the planned track's members in one frame, along the axis.
struct Extent {
  std::uint64_t frame;
  float lo;
  float hi;

  float centre() const noexcept { return (lo + hi) * 0.5f; }
};

// Gives one extent per frame, in ascending frame order. Comparing with the last extent alone is
// enough because members of one frame stand next to each other.
std::vector<Extent> extents_of(const std::vector<PlanItem>& items,
                               const std::vector<std::size_t>& members, const Line2& axis) {
  std::vector<Extent> extents;
  for (const std::size_t i : members) {
    const Segment& s = items[i].segment;
    const float t1 = axis.along({s.x1, s.y1});
    const float t2 = axis.along({s.x2, s.y2});
    if (extents.empty() || extents.back().frame != items[i].frame) {
      // The smaller position goes to lo whatever the order of the segment's ends, since the axis
      // may run against the segment.
      extents.push_back({items[i].frame, std::min(t1, t2), std::max(t1, t2)});
    } else {
      extents.back().lo = std::min({extents.back().lo, t1, t2});
      extents.back().hi = std::max({extents.back().hi, t1, t2});
    }
  }
  return extents;
}

struct GapPiece {
  std::uint64_t frame;
  float from;
  float to;
};

// Where the planned track must also lie: in every frame between two of its frames,
// interpolated, and in the frames just before and after it.
std::vector<GapPiece> predict_gaps(const std::vector<Extent>& extents, const PlannedTrack& track,
                                   std::uint64_t frame_count) {
  std::vector<GapPiece> gaps;
  for (std::size_t i = 1; i < extents.size(); ++i) {
    const Extent& e0 = extents[i - 1];
    const Extent& e1 = extents[i];
    // Frames rise strictly from one extent to the next, so the difference cannot wrap. Adjacent
    // frames leave nothing to fill.
    if (e1.frame - e0.frame <= 1) continue;
    const float c0 = e0.centre();
    const float step = (e1.centre() - c0) / static_cast<float>(e1.frame - e0.frame);
    // The piece covers the track's half-length, half a frame's motion and some slack. With centres
    // 100 in frame 2 and 400 in frame 5, step is 100; for track.half 50 the half-span is 50 + 50 +
    // 12 = 112, so frame 3 gets 88 to 312.
    const float half = std::fabs(step) * 0.5f + track.half + kGapSlack;
    for (std::uint64_t g = e0.frame + 1; g < e1.frame; ++g) {
      const float centre = c0 + static_cast<float>(g - e0.frame) * step;
      gaps.push_back({g, centre - half, centre + half});
    }
  }
  const float half = std::fabs(track.speed) * 0.5f + track.half + kGapSlack;
  const Extent& first = extents.front();
  const Extent& last = extents.back();
  // Frame 0 has no predecessor, and subtracting 1 from it would wrap.
  if (first.frame != 0) {
    const float centre = first.centre() - track.speed;
    gaps.push_back({first.frame - 1, centre - half, centre + half});
  }
  // True only if a frame follows the last one: with 10 frames, last frame 8 gives 2 and passes,
  // last frame 9 gives 1 and does not.
  if (frame_count - last.frame > 1) {
    const float centre = last.centre() + track.speed;
    gaps.push_back({last.frame + 1, centre - half, centre + half});
  }
  return gaps;
}

// The frame enlarged by the margin on every side, open.
struct Field {
  float width;
  float height;
  float margin;

  // The strict comparisons also turn away a point with a NaN coordinate.
  bool holds(Vec2 p) const noexcept {
    return -margin < p.x && p.x < width + margin && -margin < p.y && p.y < height + margin;
  }
};

// Needs at least one member, since the search starts from the first one's width.
float widest(const std::vector<PlanItem>& items, const std::vector<std::size_t>& members) {
  float w = items[members.front()].segment.width;
  for (const std::size_t i : members) w = at_least(w, items[i].segment.width);
  return w;
}

void keep_planned_track(const std::vector<PlanItem>& items, const std::vector<std::size_t>& members,
                        const PlannedTrack& track, std::uint32_t width, std::uint32_t height,
                        const TrailParams& params, RoundPlan& plan) {
  // The members' own segments are carried over unchanged, which lets tag_gaps tell them from the
  // added pieces by equality.
  for (const std::size_t i : members) plan.lists[items[i].frame].push_back(items[i].segment);
  const std::vector<Extent> extents = extents_of(items, members, track.axis);
  const float w = widest(items, members);
  const Field field{static_cast<float>(width), static_cast<float>(height),
                    kMarginScale * track.half + kMarginSlack};
  const Line2& axis = track.axis;
  const std::uint64_t frame_count = plan.lists.size();

  for (const GapPiece& gap : predict_gaps(extents, track, frame_count)) {
    // Only the middle of the piece is tested, so a kept piece may reach beyond the enlarged frame.
    if (!field.holds(axis.at((gap.from + gap.to) / 2.0f))) continue;
    const Vec2 a = axis.at(gap.from);
    const Vec2 b = axis.at(gap.to);
    plan.lists[gap.frame].push_back({a.x, a.y, b.x, b.y, at_least(w, kMinGapWidth), true});
  }

  // The far frames, unless they fall outside the series; the counts are the
  // user's and may be anything, so neither side may wrap.
  const std::uint64_t fa = extents.front().frame;
  const std::uint64_t fz = extents.back().frame;
  const std::uint64_t e = params.track_extra_frames;
  std::vector<std::uint64_t> far_frames;
  // With members in frames 3 to 7 of 10 and e = 2, the candidates are frames 1 and 9. With e = 3
  // frame 0 still qualifies, but 10 lies past the end and is left out.
  if (e <= fa) far_frames.push_back(fa - e);
  if (e < frame_count - fz) far_frames.push_back(fz + e);
  for (const std::uint64_t g : far_frames) {
    const Vec2 p =
        axis.at(track.mean_along + (static_cast<float>(g) - track.mean_frame) * track.speed);
    if (!field.holds(p)) continue;
    const float m = field.margin;
    // The stretch is centred on the predicted point and reaches one margin to each side. For
    // track.half 100 the margin is 1.5 × 100 + 30 = 180, so it is 360 px long.
    const Segment stretch{p.x - m * axis.dir.x,
                          p.y - m * axis.dir.y,
                          p.x + m * axis.dir.x,
                          p.y + m * axis.dir.y,
                          w,
                          false};
    plan.tails.push_back({g, 2.0f * track.half, stretch});
  }
}

bool holds_segment(const std::vector<Segment>& list, const Segment& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool holds_segment(const std::vector<TaggedSegment>& list, const Segment& s) {
  return std::any_of(list.begin(), list.end(),
                     [&](const TaggedSegment& t) { return t.segment == s; });
}

// Appends to each frame's tagged list what the round added there and was
// not tagged before.
void tag_gaps(const std::vector<std::vector<Segment>>& fresh,
              const std::vector<std::vector<Segment>>& current,
              std::vector<std::vector<TaggedSegment>>& tagged) {
  for (std::size_t f = 0; f < fresh.size(); ++f) {
    for (const Segment& s : fresh[f]) {
      // The first check skips what the round merely carried over. The second keeps a piece from
      // being tagged again when it was dropped in one round and predicted identically in a later
      // one.
      if (holds_segment(current[f], s) || holds_segment(tagged[f], s)) continue;
      tagged[f].push_back({s, SegmentOrigin::Gap});
    }
  }
}

}  // namespace

RoundPlan plan_one_round(std::span<const std::vector<Segment>> lists, std::uint32_t width,
                         std::uint32_t height, const TrailParams& params) {
  RoundPlan plan;
  // The new lists start empty, so a segment survives the round only if its group puts it back.
  // Groups of several frames that fail the fit vanish whole.
  plan.lists.resize(lists.size());
  const std::vector<PlanItem> items = flatten(lists);
  for (const std::vector<std::size_t>& members : link_groups(items, params)) {
    // Members stand in frame order, so equal first and last frames mean the group lies in a single
    // frame. Without motion to judge, only length decides.
    const bool lone = items[members.front()].frame == items[members.back()].frame;
    if (lone) {
      for (const std::size_t i : members) {
        if (items[i].length >= params.lone_min_len_px) {
          plan.lists[items[i].frame].push_back(items[i].segment);
        }
      }
      continue;
    }
    if (const std::optional<PlannedTrack> track = fit_planned_track(items, members, params)) {
      keep_planned_track(items, members, *track, width, height, params, plan);
    }
  }
  return plan;
}

PlanningOutcome run_planning_rounds(std::vector<std::vector<Segment>> lists,
                                    std::vector<std::vector<TaggedSegment>>& tagged,
                                    std::uint32_t width, std::uint32_t height,
                                    const TrailParams& params, const TailTester& test_tails) {
  // Frames index both lists and tagged below, so their sizes must agree.
  invariant(tagged.size() == lists.size(), "planning needs one tagged list per frame");
  PlanningOutcome outcome;
  while (outcome.rounds < kMaxRounds) {
    RoundPlan plan = plan_one_round(lists, width, height, params);
    const std::vector<std::optional<Segment>> answers = test_tails(plan.tails);
    // Answers are matched to candidates by position, and an empty answer means the candidate was
    // rejected.
    invariant(answers.size() == plan.tails.size(), "the tail test must answer every candidate");
    ++outcome.rounds;
    // Must come before lists is replaced, because it compares the new lists with the ones the
    // round started from.
    tag_gaps(plan.lists, lists, tagged);
    // Only plan.lists is moved from; plan.tails is still read in the loop below.
    lists = std::move(plan.lists);

    std::uint64_t found = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i]) continue;
      const std::uint64_t f = plan.tails[i].frame;
      tagged[f].push_back({*answers[i], SegmentOrigin::Tail});
      // A confirmed tail joins the working lists, so the next round can link it and extend the
      // track from there.
      lists[f].push_back(*answers[i]);
      ++found;
    }
    // The round that finds nothing still counts in rounds, and its lists are the ones returned.
    if (found == 0) break;
    outcome.tails_found += found;
  }
  outcome.lists = std::move(lists);
  return outcome;
}

}  // namespace lumivane::core
