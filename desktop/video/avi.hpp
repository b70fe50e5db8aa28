#pragma once
// The fallback video writer: an AVI 1.0 (RIFF) file with one Motion-JPEG
// stream and an idx1 index, written byte by byte. The header sizes that are
// only known at the end are written as 0 and patched by avi_finish.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/support/result.hpp"

namespace lumivane::video {

/// The largest file the writer lets a frame grow to.
inline constexpr std::uint64_t kAviSizeLimit = 1'900'000'000;

/// Write buffer of an AVI file.
inline constexpr std::size_t kAviWriteBuffer = 8192;

/// A seekable byte sink. Errors are the system's texts of the failed call.
class SeekableOutput {
 public:
  virtual ~SeekableOutput() = default;
  virtual Result<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  /// Hands buffered bytes to the file.
  virtual Result<void, std::string> flush() = 0;
  /// Where the next byte goes, buffered bytes included.
  virtual Result<std::uint64_t, std::string> position() = 0;
  virtual Result<void, std::string> seek(std::uint64_t offset) = 0;
  /// Moves to the end and answers the length.
  virtual Result<std::uint64_t, std::string> seek_end() = 0;
};

/// The file at `path` created or truncated, written through an 8192-byte
/// buffer; dropping it flushes and closes it. Fails with the system's text.
/// Any thread.
Result<std::unique_ptr<SeekableOutput>, std::string> create_output_file(
    const std::filesystem::path& path);

/// The same over `fd`, an open file this takes over (closed on failure too).
Result<std::unique_ptr<SeekableOutput>, std::string> output_over_fd(int fd);

/// One index entry: the chunk's offset from the "movi" fourcc and the JPEG length.
struct AviIndexEntry {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

/// An open AVI file; owned and used by one thread.
class AviWriter {
 public:
  AviWriter(AviWriter&&) noexcept = default;
  AviWriter& operator=(AviWriter&&) noexcept = default;

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t frames() const noexcept { return frames_; }
  /// The file, for the caller's own size check between frames.
  SeekableOutput& out() noexcept { return *out_; }

 private:
  AviWriter() = default;

  friend Result<AviWriter, std::string> avi_open(std::unique_ptr<SeekableOutput>, std::uint32_t,
                                                 std::uint32_t, std::uint32_t);
  friend Result<void, std::string> avi_add_frame(AviWriter&, std::span<const std::uint8_t>);
  friend Result<std::unique_ptr<SeekableOutput>, std::string> avi_finish(AviWriter);

  std::unique_ptr<SeekableOutput> out_;
  std::vector<AviIndexEntry> index_;
  std::uint64_t riff_size_pos_ = 0;
  std::uint64_t avih_frames_pos_ = 0;
  std::uint64_t avih_buffer_pos_ = 0;
  std::uint64_t strh_length_pos_ = 0;
  std::uint64_t strh_buffer_pos_ = 0;
  std::uint64_t movi_size_pos_ = 0;
  std::uint64_t movi_pos_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t frames_ = 0;
  std::uint32_t max_chunk_ = 0;
};

/// Takes over `out` and writes the header through the "movi" fourcc, with
/// frames per second clamped to 1..240. Fails with the stream's error text;
/// the stream is then dropped. One thread.
Result<AviWriter, std::string> avi_open(std::unique_ptr<SeekableOutput> out, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps);

/// Appends one JPEG as the next frame chunk. Refuses, before writing a byte,
/// a frame that would take the file past 1 900 000 000 bytes with "AVI file
/// size limit reached (1.9 GB): use fewer frames or a smaller resolution";
/// otherwise fails with the stream's error text. One thread.
Result<void, std::string> avi_add_frame(AviWriter& writer, std::span<const std::uint8_t> jpeg);

/// Writes the index, patches the header and hands the stream back positioned
/// at its end. Fails with "AVI has no frames" when none was added (the file
/// keeps its header with zero sizes) or with the stream's error text; the
/// stream is then dropped, which closes it. One thread.
Result<std::unique_ptr<SeekableOutput>, std::string> avi_finish(AviWriter writer);

}  // namespace lumivane::video
