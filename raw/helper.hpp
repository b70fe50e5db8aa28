#pragma once
// The helper process that runs LibRaw for RawDecoder, so that a file on which
// LibRaw crashes or aborts costs that file alone.
//
// The first decoder of a process starts the helper: a clean start of this
// very executable (posix_spawn of /proc/self/exe, safe from a process with
// threads), which a constructor of this library catches before main and
// turns into a small fork server. Each decoder asks the server for a session
// over its control socket, handing over one end of a new socket pair; the
// server forks a worker that owns that end, opens and decodes the one file
// with LocalDecoder and exits when the decoder closes its end. The worker's
// mosaic and developed picture come back in sealed memfds that the decoder
// maps, so the samples are not copied once more. A worker that dies shows as
// the end of its socket; a server that died is started again by the next
// session. Workers are reaped by the server (SIGCHLD ignored there), the
// server by the decoder's side; both end with the process that started them.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/support/result.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw::helper {

/// The text of a decode whose worker died or answered nonsense.
inline constexpr const char* kHelperFailed = "the camera-raw decoder failed on this file";

/// The names the server and its workers carry (as `ps` shows them).
inline constexpr const char* kServerName = "lmv-raw-server";
inline constexpr const char* kWorkerName = "lmv-raw-worker";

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

/// The GLIBC_TUNABLES entry the server starts with, from the program's own
/// (`entry`, "GLIBC_TUNABLES=" when it has none): glibc's huge pages for
/// what malloc maps added, unless the entry already sets them. Exposed for
/// the tests.
std::string tunables_with_huge_pages(std::string_view entry);

/// A new session with a worker of the helper process: the decoder's end of
/// its socket. Io with the system's text when the helper cannot be started.
/// Any thread.
Result<Fd, RawError> start_session();

/// Runs one session on `socket` until its peer closes it: the worker's body.
void serve_session(int socket);

/// For fuzzing, where a fork per input costs more than most decodes: while
/// on, the sessions of this process go one after the other to a single
/// worker that outlives them (replaced after a thousand), and only one
/// decoder may be open at a time.
/// Off (the default) every session has a worker of its own. Any thread.
void use_resident_worker(bool on);

/// Whether the resident worker ended every session since the last call
/// alive, waiting for the open one to be closed first. A worker that died
/// is replaced by the next session. True when no resident worker runs.
/// In a fuzzing build the worker's coverage of those sessions is added to
/// this process's, so that the fuzzer sees the code that ran there.
bool resident_worker_survived();

// Field-by-field encoding of the session's messages. A reader that runs out
// or meets a value it cannot take turns bad and answers zeros from then on.
class Writer {
 public:
  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  void put_text(const std::string& text);
  template <class T>
  void put_optional(const std::optional<T>& value) {
    put<std::uint8_t>(value ? 1 : 0);
    if (value) put(*value);
  }
  void put_optional_text(const std::optional<std::string>& text);
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (!good_ || bytes_.size() - pos_ < sizeof(T)) {
      good_ = false;
      return value;
    }
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  std::string get_text();
  template <class T>
  std::optional<T> get_optional() {
    if (get<std::uint8_t>() == 0) return std::nullopt;
    return get<T>();
  }
  std::optional<std::string> get_optional_text();
  bool good() const noexcept { return good_; }
  void fail() noexcept { good_ = false; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool good_ = true;
};

/// What a decoder asks of its worker, the first byte of a request.
enum class Op : std::uint8_t { Open = 1, Unpack = 2, Picture = 3, Develop = 4 };
/// The first byte of an answer.
enum class Answer : std::uint8_t { Ok = 0, Failed = 1, Nothing = 2 };

void put_error(Writer& out, const RawError& error);
RawError get_error(Reader& in);
void put_metadata(Writer& out, const RawMetadata& metadata);
RawMetadata get_metadata(Reader& in);
/// A raw's description: everything but its samples.
void put_description(Writer& out, const RawImage& raw);
RawImage get_description(Reader& in);

}  // namespace lumivane::raw::helper
