#pragma once
// The decoded photo in the core's working form, and what is known of a file
// before its pixels are decoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::core {

/// The kind of file a frame or probe came from; the names are the texts the
/// front end sees.
enum class SourceFormat : std::uint8_t { Jpeg = 0, Tiff = 1, Png = 2, Bmp = 3, Raw = 4 };

/// "Jpeg", "Tiff", "Png", "Bmp" or "Raw".
std::string_view source_format_name(SourceFormat kind) noexcept;

/// One decoded photo: interleaved 16-bit R, G, B samples, rows top to bottom.
/// Whoever holds a frame may change its samples in place; its size is fixed.
class Frame {
 public:
  /// Throws InvariantError "frame dimensions must be non-zero" when a side is
  /// 0, and the length assertion "rgb buffer length must be width*height*3"
  /// when rgb does not hold exactly width × height × 3 samples.
  Frame(std::vector<std::uint16_t> rgb, std::uint32_t width, std::uint32_t height,
        SourceFormat kind);

  std::span<std::uint16_t> rgb() noexcept { return rgb_; }
  std::span<const std::uint16_t> rgb() const noexcept { return rgb_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  SourceFormat kind() const noexcept { return kind_; }

  /// Hands the samples over, leaving the frame unusable.
  std::vector<std::uint16_t> take_rgb() && noexcept { return std::move(rgb_); }

 private:
  std::vector<std::uint16_t> rgb_;
  std::uint32_t width_;
  std::uint32_t height_;
  SourceFormat kind_;
};

/// The bytes a width × height frame's samples take.
constexpr std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height) noexcept {
  return std::uint64_t{width} * height * 3 * sizeof(std::uint16_t);
}

/// What is known of a file before decoding. Width and height are as
/// displayed (after the orientation). A record with zero size and no capture
/// data stands for a file whose probe failed.
struct ImageProbe {
  std::filesystem::path path;
  std::optional<std::string> taken_at;
  std::optional<std::uint32_t> iso;
  std::optional<float> exposure_s;
  std::optional<float> aperture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SourceFormat kind = SourceFormat::Jpeg;

  bool operator==(const ImageProbe&) const = default;
};

}  // namespace lumivane::core
