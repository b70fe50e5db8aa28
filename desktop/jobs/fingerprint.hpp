#pragma once
// Identity of an input file on disk, cheap enough to take before every run:
// its size, its last-write time and a hash of its first 64 KiB. A file whose
// three are unchanged is taken as unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumivane::jobs {

/// Bytes from the start of a file that go into its hash.
inline constexpr std::uint64_t kFingerprintBytes = 65536;

/// A last-write time as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileFingerprint {
  std::string path;  ///< as given, compared byte for byte
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  std::uint64_t hash = 0;
  bool operator==(const FileFingerprint&) const = default;
};

/// SipHash-1-3 with both keys 0. Never fails; any thread.
std::uint64_t siphash_1_3(std::span<const std::uint8_t> bytes) noexcept;

/// The file's size and last-write time, and the hash of the number of bytes
/// read (64-bit little-endian) followed by those bytes, at most the first
/// 64 KiB. Nothing when the metadata cannot be read or the file cannot be
/// opened or read. Any thread.
std::optional<FileFingerprint> dark_fingerprint(const std::string& path);

/// The fingerprints in path order; nothing as soon as one fails.
std::optional<std::vector<FileFingerprint>> dark_fingerprints(std::span<const std::string> paths);

}  // namespace lumivane::jobs
