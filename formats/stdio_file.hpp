#pragma once
// Owned stdio streams: files opened for reading with an 8192-byte buffer,
// descriptors written through a buffer, and byte spans read as streams, so
// every decoder has one input type.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace lumivane::formats {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

/// Read buffer of every file the library opens.
inline constexpr std::size_t kReadBufferSize = 8192;

/// A descriptor of the regular file at `path`, opened for reading, or -1
/// with errno set: EISDIR for a folder, EINVAL for any other file that is
/// not a regular one. A FIFO or device named like an image is refused
/// without blocking on it. Any thread.
int open_regular_for_reading(const std::filesystem::path& path) noexcept;

/// What an open refused with EINVAL by open_regular_for_reading tells the
/// user; the system's own text ("Invalid argument") says nothing of why.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

/// The regular file opened for reading through an 8192-byte buffer, or null
/// with errno set as open_regular_for_reading sets it. Any thread.
FilePtr open_for_reading(const std::filesystem::path& path) noexcept;

/// A write stream through a buffer of `buffer_size` bytes that takes over
/// the open descriptor `fd`, or null with errno set and `fd` closed. Any
/// thread.
FilePtr stream_for_writing(int fd, std::size_t buffer_size) noexcept;

/// Flushes and closes a written stream: 0, or the errno of the step that
/// failed (the stream is closed either way). Any thread.
int finish_writing(FilePtr out) noexcept;

/// A read-only stream over `bytes` (which must outlive it), or null with errno
/// set (an empty span included). Any thread.
FilePtr open_memory(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace lumivane::formats
