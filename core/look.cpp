#include "core/look.hpp"

#include <algorithm>
#include <cmath>

#include "core/stack_kernels.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

constexpr std::size_t kLutSize = 65536;
// 65536 pixels: a multiple of 3, so a sample's channel is its position mod 3
// in every chunk as in the whole buffer.
constexpr std::size_t kChunk = 196608;

// Beyond ±30 stops every non-zero input is already black or white; past about
// 128 the factor overflows to infinity and 0 × inf turns black into NaN.
constexpr float kMaxExposureEv = 30.0f;

// Thresholds of the sRGB transfer pair used here (not 0.04045 / 0.0031308).
constexpr float kDecodeKnee = 0.0392768f;
constexpr float kEncodeKnee = 0.00304f;
constexpr float kInvGamma = 0.41666666f;
// One float step below the float nearest to 1.1.
constexpr float kContrastScale = 1.0999999f;
constexpr float kPivot = 0.085f;

// The per-channel parts of the curve that do not depend on the input, so a
// table build works them out once per channel instead of once per entry.
struct ChannelCurve {
  float factor = 1;  // exposure × colour gain
  float power = 1;   // the S-curve exponent
};

ChannelCurve channel_curve(const LookParams& params, unsigned channel) {
  invariant(channel <= 2, "look channel index must be 0, 1 or 2");
  const float c = std::clamp(params.warmth, -1.0f, 1.0f);
  const float t = std::clamp(params.tint, -1.0f, 1.0f);
  const float d = -0.5f * t;
  const float h = 0.5f * d;
  const float gain = channel == 0   ? std::exp2(c - h)
                     : channel == 1 ? std::exp2(d)
                                    : std::exp2(-c - h);
  const float exposure = std::exp2(std::clamp(params.exposure_ev, -kMaxExposureEv, kMaxExposureEv));
  return {exposure * gain, std::clamp(params.contrast, 0.0f, 1.0f) * kContrastScale + 1.0f};
}

float apply_curve(const ChannelCurve& curve, float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  const float linear = x <= kDecodeKnee ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
  const float y = std::min(curve.factor * linear, 1.0f);
  const float v = y <= kEncodeKnee ? y * 12.92f : 1.055f * std::pow(y, kInvGamma) - 0.055f;
  if (v <= 0.0f) return 0.0f;
  if (v >= 1.0f) return 1.0f;
  if (v < kPivot) return kPivot * std::pow(v / kPivot, curve.power);
  return 1.0f - (1.0f - kPivot) * std::pow((1.0f - v) / (1.0f - kPivot), curve.power);
}

}  // namespace

float look_curve(const LookParams& params, float x, unsigned channel) {
  return apply_curve(channel_curve(params, channel), x);
}

LookLuts build_look_luts(const LookParams& params) {
  LookLuts luts;
  for (unsigned c = 0; c < 3; ++c) {
    const ChannelCurve curve = channel_curve(params, c);
    std::vector<std::uint16_t>& lut = luts.lut16[c];
    lut.resize(kLutSize);
    for (std::size_t v = 0; v < kLutSize; ++v) {
      // NaN looks give NaN here; the saturating rounding turns it into 0.
      lut[v] = round_to_u16(apply_curve(curve, static_cast<float>(v) / 65535.0f) * 65535.0f);
    }
    // The middle of the 16-bit values that share the high byte i.
    for (std::size_t i = 0; i < 256; ++i) {
      luts.lut8[c][i] = static_cast<std::uint8_t>(lut[256 * i + 128] >> 8);
    }
  }
  return luts;
}

void apply_look_lut_rgb8(const LookLuts& luts, std::span<std::uint8_t> rgb) noexcept {
  const std::size_t n = rgb.size();
  std::uint8_t* p = rgb.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    p[i] = luts.lut8[0][p[i]];
    p[i + 1] = luts.lut8[1][p[i + 1]];
    p[i + 2] = luts.lut8[2][p[i + 2]];
  }
  for (; i < n; ++i) p[i] = luts.lut8[i % 3][p[i]];
}

void apply_look_lut_rgb16(const std::array<std::span<const std::uint16_t>, 3>& lut16,
                          std::span<std::uint16_t> rgb) {
  for (const auto& lut : lut16) invariant(lut.size() >= kLutSize, "look tables need 65536 entries");
  const std::size_t n = rgb.size();
  const std::size_t chunks = n / kChunk + (n % kChunk != 0 ? 1 : 0);
  std::uint16_t* const data = rgb.data();
  const std::uint16_t* const r = lut16[0].data();
  const std::uint16_t* const g = lut16[1].data();
  const std::uint16_t* const b = lut16[2].data();
  parallel_rows(chunks, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      std::uint16_t* p = data + k * kChunk;
      const std::size_t len = std::min(kChunk, n - k * kChunk);
      std::size_t i = 0;
      for (; i + 3 <= len; i += 3) {
        p[i] = r[p[i]];
        p[i + 1] = g[p[i + 1]];
        p[i + 2] = b[p[i + 2]];
      }
      // Only the last chunk can end inside a pixel.
      for (; i < len; ++i) p[i] = lut16[i % 3][p[i]];
    }
  });
}

FreshSamples16 render_look_rgb16(const StackResult& result, const LookLuts* luts) {
  if (luts == nullptr) return result_to_rgb16(result);
  const ChannelTables tables{luts->lut16[0], luts->lut16[1], luts->lut16[2]};
  return result_to_rgb16(result, &tables);
}

ResultRows look_rows(const StackResult& result, const LookLuts* luts) {
  if (luts == nullptr) return ResultRows(result, nullptr);
  const ChannelTables tables{luts->lut16[0], luts->lut16[1], luts->lut16[2]};
  return ResultRows(result, &tables);
}

}  // namespace lumivane::core
