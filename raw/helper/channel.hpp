#pragma once
// What the decoder and its helper process pass each other: owned
// descriptors, whole mappings, messages of bytes with at most one
// descriptor over a SOCK_SEQPACKET socket, and sealed memfds that a mapping
// can never reach past.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/support/result.hpp"
#include "raw/error.hpp"

namespace lumivane::raw::helper {

/// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// A mapping of a whole memfd or file, unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* data, std::size_t bytes) noexcept : data_(data), bytes_(bytes) {}
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  void* data() const noexcept { return data_; }
  std::size_t bytes() const noexcept { return bytes_; }
  /// Gives the mapping up without unmapping it.
  void* release() noexcept {
    bytes_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

/// One message of a session: bytes and at most one descriptor.
struct Message {
  std::vector<std::uint8_t> bytes;
  Fd fd;
};

/// Sends one message; false when the peer is gone (never SIGPIPE).
bool send_message(int socket, std::span<const std::uint8_t> bytes, int fd = -1);
/// The next message; nothing when the peer is gone or the message is not one.
std::optional<Message> receive_message(int socket);

/// How a wait for the peer's next message ended.
enum class Awaited : std::uint8_t {
  Ready,      ///< a message or the peer's end is there: receive_message tells which
  Cancelled,  ///< this thread's cancel scope asked to give up (raw/cancel.hpp)
  Late,       ///< `deadline` passed first
};

/// Waits until `socket` has a message or its peer has gone, asking this
/// thread's cancel scope a few times a second.
Awaited await_message(int socket, std::chrono::steady_clock::time_point deadline);

/// A pair of connected SOCK_SEQPACKET sockets, both close-on-exec. Io with
/// the system's text.
Result<std::pair<Fd, Fd>, RawError> socket_pair();

/// A sealed memfd of `bytes` bytes, mapped read-write.
struct SharedBuffer {
  Fd fd;
  Mapping mapping;
};
Result<SharedBuffer, RawError> make_shared_buffer(std::size_t bytes);
/// Seals the memfd's size, so that a mapping of it can never reach past its
/// end (which would be a SIGBUS, not an error).
bool seal_size(int fd);
/// Maps at least `bytes` of a memfd whose size is sealed, its pages mapped at
/// once unless `populate` is false; nothing otherwise.
std::optional<Mapping> map_sealed(int fd, std::size_t bytes, bool writable, bool populate = true);

}  // namespace lumivane::raw::helper
