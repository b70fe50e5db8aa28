#pragma once
// Reading written videos back through libavformat and libavcodec, so the
// writer tests check what a player would find in the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "core/tests/test_files.hpp"

namespace lumivane::video::testing_support {

struct StreamInfo {
  std::string kind;   ///< "video" or "audio"
  std::string codec;  ///< FFmpeg's codec name, e.g. "h264", "aac", "mjpeg"
  int width = 0;
  int height = 0;
  std::string color_range;  ///< "tv", "pc" or "unknown"
  std::string color_space;  ///< e.g. "smpte170m"
  int sample_rate = 0;
  int channels = 0;
  std::uint64_t packets = 0;  ///< packets read from the file
  double duration = 0;        ///< seconds, from the stream header
};

struct MediaInfo {
  std::string format;  ///< the demuxer's name
  std::vector<StreamInfo> streams;
  /// The first stream of `kind`, or null.
  const StreamInfo* find(std::string_view kind) const;
};

/// The container, its streams and the packets of each. Fails with FFmpeg's text.
Result<MediaInfo, std::string> probe_media(const std::filesystem::path& path);

/// A decoded picture's planes as the decoder laid them out.
struct Picture {
  std::string format;  ///< FFmpeg's pixel format name, e.g. "yuv420p"
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;
};

/// Every picture of the first video stream in display order. Fails with
/// FFmpeg's text.
Result<std::vector<Picture>, std::string> decode_video(const std::filesystem::path& path);

/// Mean of a plane.
double mean(const std::vector<std::uint8_t>& plane);

using core::testing::TempDir;

/// An 8-bit RGB frame of one colour.
std::vector<std::uint8_t> solid_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                    std::uint8_t g, std::uint8_t b);

}  // namespace lumivane::video::testing_support
