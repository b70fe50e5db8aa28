#pragma once
// The melt store: every state of a cumulative time-lapse as a JPEG in one
// temporary file, read back newest first once the stack is finished. The
// file lies in the user's private temporary directory and has no name, so
// nobody else can read or swap it and it vanishes with the store, or with
// the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/result.hpp"
#include "desktop/jobs/timelapse.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::jobs {

inline constexpr std::uint8_t kMeltJpegQuality = 93;

/// The folder of the melt stores: "lumivane-melt" in the private temporary
/// directory, made private too. Fails with the system's text. Any thread.
Result<std::filesystem::path, std::string> melt_store_dir();

/// "states-{ns}.bin", the name a store gets where a file cannot be made
/// without one.
std::string melt_file_name(std::uint64_t nanoseconds);

/// Removes the melt files a process that ended abruptly may have left in
/// `dir` (names "states-….bin"); anything else stays. A store that is still
/// open keeps its data: an open file outlives its name. Never fails.
void sweep_melt_stores(const std::filesystem::path& dir) noexcept;

/// sweep_melt_stores of this user's melt store folder, if it exists, once
/// the private directory has been made sure of (which may create it). For
/// the start-up. Never fails.
void sweep_melt_stores() noexcept;

/// Where one stored state lies in the file.
struct MeltEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

/// The states of one export, in fold order. Owned and used by the job's
/// thread.
class MeltStore final : public core::StateSink {
 public:
  /// A new store in `dir`. Fails with the system's text. Any thread.
  static Result<MeltStore, std::string> open(const std::filesystem::path& dir, VideoReport& report,
                                             std::uint64_t total_frames);

  MeltStore(MeltStore&&) noexcept = default;
  MeltStore& operator=(MeltStore&&) noexcept = default;

  /// Stores the state as a JPEG and reports "frames" progress; false (with
  /// the text kept in error()) when it cannot be encoded or written.
  bool push(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
            std::uint64_t frames_stacked) override;

  /// The first failure of a push.
  const std::optional<std::string>& error() const noexcept { return error_; }
  const std::vector<MeltEntry>& index() const noexcept { return index_; }

  /// Ends the writing: flushes the buffer, after which states can be read
  /// but no more stored. Fails with the system's text, or "melt store is
  /// closed" when it was closed before.
  Result<void, std::string> close_for_playback();

  /// The JPEG of stored state `entry`, read with one positioned read into
  /// `out`. Fails with the system's text. Only after close_for_playback.
  Result<void, std::string> read(const MeltEntry& entry, std::vector<std::uint8_t>& out) const;

 private:
  MeltStore(formats::FilePtr file, VideoReport& report, std::uint64_t total_frames)
      : file_(std::move(file)), report_(&report), total_frames_(total_frames) {}

  formats::FilePtr file_;  // the file itself; null once the store is dropped
  bool writing_ = true;
  std::vector<MeltEntry> index_;
  std::uint64_t total_bytes_ = 0;
  std::optional<std::string> error_;
  VideoReport* report_;
  std::uint64_t total_frames_;
};

}  // namespace lumivane::jobs
