#include "core/analysis/beacons.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/support/flood_fill.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/wide_loops.hpp"

namespace lumivane::core {
namespace {

constexpr float kMinExcess = 12000.0f;
constexpr std::size_t kMinPixels = 8;
constexpr std::size_t kMaxPixels = 800;
constexpr std::size_t kMaxExtent = 48;

constexpr std::size_t kMaxFrameOffset = 3;
constexpr float kMinStep = 6.0f;
constexpr float kMinStepRatio = 0.5f;
constexpr float kMaxStepRatio = 2.0f;
constexpr float kMinCosine = 0.8f;
constexpr std::size_t kMinFlashRun = 3;
constexpr float kDiscMargin = 6.0f;
constexpr float kMinDiscRadius = 8.0f;

// R − max(G, B) of the pixel at px, in single precision. The samples are
// integers below 2^16, so every value here is exact, and the larger of G and
// B is taken on the integers: a float max compiles to a branch per pixel,
// which made the row pass twice as slow.
inline float red_excess(const std::uint16_t* px) noexcept {
  return static_cast<float>(px[0]) - static_cast<float>(std::max(px[1], px[2]));
}

// The same test on the integers over the whole sample stream of a row:
// every sample is compared with the larger of the two after it, and a mask
// that is all ones on red samples and zero elsewhere keeps the pixels'
// answers only. Unlike the pixel loop over interleaved samples, this runs
// over contiguous arrays, which the compiler vectorises. Exact: the
// samples are integers below 2^16, and so is the threshold.
constexpr std::uint16_t kMinExcessSamples = 12000;
static_assert(static_cast<float>(kMinExcessSamples) == kMinExcess);

LUMIVANE_WIDE_LOOP
bool stream_has_candidate(const std::uint16_t* __restrict samples,
                          const std::uint16_t* __restrict red_mask, std::size_t count) noexcept {
  constexpr std::uint16_t kTop = std::numeric_limits<std::uint16_t>::max();
  std::uint16_t any = 0;
  for (std::size_t j = 0; j + 2 < count; ++j) {
    const std::uint16_t m = std::max(samples[j + 1], samples[j + 2]);
    // The larger neighbour plus the margin, saturated: no sample exceeds 65535.
    const std::uint16_t bound =
        m > kTop - kMinExcessSamples ? kTop : static_cast<std::uint16_t>(m + kMinExcessSamples);
    const std::uint16_t above = samples[j] > bound ? kTop : 0;
    any = static_cast<std::uint16_t>(any | (above & red_mask[j]));
  }
  return any != 0;
}

// Whether any of the first 64 × blocks pixels of a row may be a candidate:
// one whose brightest sample is above the margin, a block of 64 at a time.
// Returns the first such block, or `blocks`.
constexpr std::size_t kBrightBlock = 64;

// The margin as the brightest image holds its values: 16-bit samples, or
// narrow bytes b that stand for 257 b, above it exactly when 257 b is
// above the margin.
template <typename Sample>
constexpr Sample kBrightMargin = static_cast<Sample>(sizeof(Sample) == 1 ? kMinExcessSamples / 257
                                                                         : kMinExcessSamples);

template <typename Sample>
[[gnu::always_inline]] inline std::size_t bright_block_from(const Sample* __restrict brightest,
                                                            std::size_t from,
                                                            std::size_t blocks) noexcept {
  for (std::size_t b = from; b < blocks; ++b) {
    const Sample* v = brightest + b * kBrightBlock;
    Sample top = 0;
    for (std::size_t i = 0; i < kBrightBlock; ++i) top = std::max(top, v[i]);
    if (top > kBrightMargin<Sample>) return b;
  }
  return blocks;
}

// One clone set for each kind of image: the clones of a template are not
// made.
LUMIVANE_WIDE_LOOP
std::size_t next_bright_block(const std::uint16_t* __restrict brightest, std::size_t from,
                              std::size_t blocks) noexcept {
  return bright_block_from(brightest, from, blocks);
}

LUMIVANE_WIDE_LOOP
std::size_t next_bright_block(const std::uint8_t* __restrict brightest, std::size_t from,
                              std::size_t blocks) noexcept {
  return bright_block_from(brightest, from, blocks);
}

// The row test over the pixels whose brightest sample can hold a candidate:
// a red sample above the larger of the two after it by the margin is above
// the margin itself, and the brightest of its pixel.
template <typename Sample>
bool row_has_candidate(const std::uint16_t* row, const Sample* brightest,
                       const std::uint16_t* red_mask, std::size_t width) {
  const std::size_t blocks = width / kBrightBlock;
  for (std::size_t b = next_bright_block(brightest, 0, blocks); b < blocks;
       b = next_bright_block(brightest, b + 1, blocks)) {
    const std::size_t x0 = b * kBrightBlock;
    if (stream_has_candidate(row + 3 * x0, red_mask + 3 * x0, 3 * kBrightBlock)) return true;
  }
  // The last pixels, fewer than a block, and the row's end as the plain
  // test reads it.
  const std::size_t x0 = blocks * kBrightBlock;
  return x0 < width && stream_has_candidate(row + 3 * x0, red_mask + 3 * x0, 3 * (width - x0));
}

// kTop on every red sample of a row of `width` pixels, 0 on the others.
std::vector<std::uint16_t> red_sample_mask(std::size_t width) {
  std::vector<std::uint16_t> mask(3 * width, 0);
  for (std::size_t x = 0; x < width; ++x) mask[3 * x] = std::numeric_limits<std::uint16_t>::max();
  return mask;
}

// Red spots are rare, so most rows hold no candidate. A spot cannot cross a
// row without one, so each run of candidate rows (a band) is grouped on its
// own, and no frame-sized flag buffer is needed.
struct Band {
  const std::uint16_t* rgb;  // the frame's samples
  std::size_t width;
  std::size_t y0;  // first frame row of the band
  std::size_t rows;

  float excess(std::size_t i) const noexcept { return red_excess(rgb + (y0 * width + i) * 3); }
};

// What the band scan keeps between spots, so a frame allocates it once.
struct Scratch {
  // One byte per band pixel; non-candidates start out taken, so the flood
  // fill is offered candidates only and admits every one.
  std::vector<std::uint8_t> taken;
  std::vector<std::size_t> stack;
  // Band indices of the current spot's pixels, as many as a kept spot has.
  std::vector<std::size_t> pixels;
};

void mark_band(const Band& band, std::vector<std::uint8_t>& taken) {
  taken.resize(band.width * band.rows);
  parallel_rows(band.rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      std::uint8_t* out = taken.data() + r * band.width;
      const std::uint16_t* row = band.rgb + (band.y0 + r) * band.width * 3;
      for (std::size_t x = 0; x < band.width; ++x) {
        out[x] = red_excess(row + 3 * x) > kMinExcess ? 0 : 1;
      }
    }
  });
}

struct Spot {
  std::size_t count = 0;
  std::size_t x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  float peak = 0;
};

Spot grow_spot(const Band& band, std::size_t seed, Scratch& s) {
  Spot spot;
  spot.x_min = spot.x_max = seed % band.width;
  spot.y_min = spot.y_max = seed / band.width;
  spot.peak = band.excess(seed);
  s.pixels.clear();
  flood_fill_8(
      seed, band.width, band.rows, s.taken, s.stack, [](std::size_t) { return true; },
      [&](std::size_t i) {
        const std::size_t x = i % band.width;
        const std::size_t y = i / band.width;
        ++spot.count;
        spot.x_min = std::min(spot.x_min, x);
        spot.x_max = std::max(spot.x_max, x);
        spot.y_min = std::min(spot.y_min, y);
        spot.y_max = std::max(spot.y_max, y);
        spot.peak = std::max(spot.peak, band.excess(i));
        if (s.pixels.size() < kMaxPixels) s.pixels.push_back(i);
      });
  return spot;
}

std::optional<BeaconPoint> spot_point(const Band& band, const Spot& spot,
                                      std::span<const std::size_t> pixels, std::uint64_t tag) {
  const std::size_t extent = std::max(spot.x_max - spot.x_min, spot.y_max - spot.y_min) + 1;
  if (spot.count < kMinPixels || spot.count > kMaxPixels || extent > kMaxExtent) {
    return std::nullopt;
  }
  // Each coordinate divided by the count, then summed, in double: the mean
  // of a spot is then the nearest float to the exact one.
  const auto k = static_cast<double>(spot.count);
  double x = 0, y = 0;
  for (const std::size_t i : pixels) {
    x += static_cast<double>(i % band.width) / k;
    y += static_cast<double>(band.y0 + i / band.width) / k;
  }
  return BeaconPoint{tag, static_cast<float>(x), static_cast<float>(y),
                     static_cast<float>(extent) * 0.5f, spot.peak};
}

void scan_band(const Band& band, std::uint64_t tag, Scratch& s, std::vector<BeaconPoint>& out) {
  mark_band(band, s.taken);
  for (std::size_t seed = next_untaken(s.taken, 0); seed < s.taken.size();
       seed = next_untaken(s.taken, seed + 1)) {
    const Spot spot = grow_spot(band, seed, s);
    if (auto point = spot_point(band, spot, s.pixels, tag)) out.push_back(*point);
  }
}

struct Step {
  float x = 0;
  float y = 0;
};

struct Link {
  std::size_t index = 0;
  Step step;
};

// The free point of `points` that continues a flash run ending at `from`, k
// frames later: the shortest qualifying step per frame, the earliest of
// equal ones. `last` is the flash run's previous step, if it has one.
std::optional<Link> find_link(std::span<const BeaconPoint> points,
                              std::span<const std::uint8_t> used, const BeaconPoint& from,
                              std::size_t k, const std::optional<Step>& last, float max_step) {
  const auto frames = static_cast<float>(k);
  std::optional<Link> best;
  float best_length = 0;
  for (std::size_t j = 0; j < points.size(); ++j) {
    if (used[j] != 0) continue;
    const float dx = points[j].x - from.x;
    const float dy = points[j].y - from.y;
    const Step s{dx / frames, dy / frames};
    const float length = std::sqrt(dx * dx + dy * dy) / frames;
    // Written so that NaN positions never qualify. What an aircraft can
    // cover between frames bounds a step from above: at long intervals a
    // plane's flashes lie several hundred pixels apart, but red spots
    // farther apart than that are no flashes of one.
    if (!(length >= kMinStep && length <= max_step && std::isfinite(length))) continue;
    if (last) {
      const float w = std::sqrt(last->x * last->x + last->y * last->y);
      const float ratio = length / w;
      if (!(ratio >= kMinStepRatio && ratio <= kMaxStepRatio)) continue;
      if (!((last->x * s.x + last->y * s.y) / (w * length) >= kMinCosine)) continue;
    }
    if (!best || length < best_length) {
      best = Link{j, s};
      best_length = length;
    }
  }
  return best;
}

using FlashRun = std::vector<std::pair<std::size_t, std::size_t>>;  // (frame, point)

// Grows the flash run from lists[f][i] one link at a time, looking up to three
// frames ahead for each.
void grow_flash_run(std::span<const std::vector<BeaconPoint>> lists,
                    const std::vector<std::vector<std::uint8_t>>& used, std::size_t f,
                    std::size_t i, float max_step, FlashRun& flash_run) {
  flash_run.assign(1, {f, i});
  std::optional<Step> last;
  for (;;) {
    const auto [g, j] = flash_run.back();
    std::optional<std::pair<std::size_t, Link>> next;
    for (std::size_t k = 1; k <= kMaxFrameOffset && g + k < lists.size() && !next; ++k) {
      if (auto link = find_link(lists[g + k], used[g + k], lists[g][j], k, last, max_step)) {
        next = std::pair{g + k, *link};
      }
    }
    if (!next) return;
    flash_run.emplace_back(next->first, next->second.index);
    last = next->second.step;
  }
}

Segment flash_disc(const BeaconPoint& p) {
  return Segment{p.x, p.y, p.x, p.y, 2.0f * at_least(p.radius + kDiscMargin, kMinDiscRadius), true};
}

}  // namespace

namespace {

template <typename Sample>
std::vector<BeaconPoint> beacon_points_with(const Frame& frame, std::uint64_t tag,
                                            std::span<const Sample> brightest) {
  const std::size_t width = frame.width();
  const std::size_t height = frame.height();
  const std::span<const std::uint16_t> rgb = frame.rgb();
  // A frame whose samples were handed over keeps its size but holds none.
  if (width == 0 || height == 0 || rgb.size() != width * height * 3) return {};
  invariant(brightest.empty() || brightest.size() == width * height,
            "brightest-sample image of another size than the frame");
  std::vector<std::uint8_t> has_candidate(height, 0);
  const std::vector<std::uint16_t> red_mask = red_sample_mask(width);
  parallel_rows(height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint16_t* row = rgb.data() + y * width * 3;
      const bool found = brightest.empty() ? stream_has_candidate(row, red_mask.data(), 3 * width)
                                           : row_has_candidate(row, brightest.data() + y * width,
                                                               red_mask.data(), width);
      has_candidate[y] = found ? 1 : 0;
    }
  });
  std::vector<BeaconPoint> points;
  Scratch scratch;
  scratch.pixels.reserve(kMaxPixels);
  for (std::size_t y = 0; y < height;) {
    if (has_candidate[y] == 0) {
      ++y;
      continue;
    }
    std::size_t end = y + 1;
    while (end < height && has_candidate[end] != 0) ++end;
    scan_band(Band{rgb.data(), width, y, end - y}, tag, scratch, points);
    y = end;
  }
  return points;
}

}  // namespace

std::vector<BeaconPoint> detect_beacon_points(const Frame& frame, std::uint64_t tag) {
  return detect_beacon_points(frame, tag, std::span<const std::uint16_t>{});
}

std::vector<BeaconPoint> detect_beacon_points(const Frame& frame, std::uint64_t tag,
                                              std::span<const std::uint16_t> brightest) {
  return beacon_points_with(frame, tag, brightest);
}

std::vector<BeaconPoint> detect_beacon_points(const Frame& frame, std::uint64_t tag,
                                              std::span<const std::uint8_t> narrow_brightest) {
  return beacon_points_with(frame, tag, narrow_brightest);
}

float beacon_step_limit(std::uint32_t long_side, std::optional<double> interval_s) {
  const double seconds = interval_s && *interval_s > 0 ? *interval_s : kUntimedFrameInterval_s;
  if (long_side == 0) return std::numeric_limits<float>::infinity();
  return static_cast<float>(kAircraftSweep * long_side * seconds);
}

std::vector<std::vector<Segment>> pair_beacon_flashes(
    std::span<const std::vector<BeaconPoint>> lists, float max_step) {
  std::vector<std::vector<Segment>> discs(lists.size());
  std::vector<std::vector<std::uint8_t>> used(lists.size());
  for (std::size_t f = 0; f < lists.size(); ++f) used[f].assign(lists[f].size(), 0);
  FlashRun flash_run;
  for (std::size_t f = 0; f < lists.size(); ++f) {
    for (std::size_t i = 0; i < lists[f].size(); ++i) {
      if (used[f][i] != 0) continue;
      grow_flash_run(lists, used, f, i, max_step, flash_run);
      // Shorter flash runs change nothing: their points may still start or
      // join another.
      if (flash_run.size() < kMinFlashRun) continue;
      for (const auto& [g, j] : flash_run) {
        used[g][j] = 1;
        discs[g].push_back(flash_disc(lists[g][j]));
      }
    }
  }
  return discs;
}

}  // namespace lumivane::core
