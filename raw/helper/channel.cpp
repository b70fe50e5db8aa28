#include "raw/helper/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/support/os_error.hpp"
#include "raw/cancel.hpp"

namespace lumivane::raw::helper {
namespace {

// The largest message of a session: a description with its pattern table
// and matrices, or a request; far below the socket's buffer.
constexpr std::size_t kMaxMessage = 64 * 1024;
// How often a waiting call asks whether to give up: a Stop shows within a
// tenth of a second, and a wakeup that often costs nothing beside a decode.
constexpr std::chrono::milliseconds kCancelPoll{100};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

bool send_message(int socket, std::span<const std::uint8_t> bytes, int fd) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  static const std::uint8_t kEmpty = 0;
  if (bytes.empty()) iov = {const_cast<std::uint8_t*>(&kEmpty), 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent) == iov.iov_len;
    if (errno != EINTR) return false;
  }
}

std::optional<Message> receive_message(int socket) {
  Message message;
  message.bytes.resize(kMaxMessage);
  iovec iov{message.bytes.data(), message.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t got = 0;
  for (;;) {
    got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (got >= 0 || errno != EINTR) break;
  }
  // Every descriptor that came is owned before anything can fail.
  bool extra = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (message.fd) {
        Fd dropped(fd);
        extra = true;
      } else {
        message.fd = Fd(fd);
      }
    }
  }
  if (got <= 0 || extra || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return std::nullopt;
  message.bytes.resize(static_cast<std::size_t>(got));
  return message;
}

bool seal_size(int fd) {
  return ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

Result<SharedBuffer, RawError> make_shared_buffer(std::size_t bytes) {
  SharedBuffer buffer;
  buffer.fd = Fd(::memfd_create("lumivane-raw", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!buffer.fd) return err(RawError::io(os_error_text(errno)));
  if (::ftruncate(buffer.fd.get(), static_cast<off_t>(bytes)) != 0) {
    return err(RawError::io(os_error_text(errno)));
  }
  // Populated at once: one pass in the kernel instead of a fault per page.
  void* data =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, buffer.fd.get(), 0);
  if (data == MAP_FAILED) return err(RawError::io(os_error_text(errno)));
  buffer.mapping = Mapping(data, bytes);
  return buffer;
}

std::optional<Mapping> map_sealed(int fd, std::size_t bytes, bool writable, bool populate) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || bytes == 0 ||
      static_cast<std::uint64_t>(st.st_size) < bytes) {
    return std::nullopt;
  }
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* data =
      ::mmap(nullptr, bytes, protection, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (data == MAP_FAILED) return std::nullopt;
  return Mapping(data, bytes);
}

Awaited await_message(int socket, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    if (cancel_requested()) return Awaited::Cancelled;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= milliseconds{0}) return Awaited::Late;
    // Rounded up, so that a wait never spins on a slice of 0 ms.
    const auto slice = std::min<milliseconds>(kCancelPoll, std::chrono::ceil<milliseconds>(left));
    pollfd watched{socket, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(slice.count()));
    // A hang-up, an error or a bad descriptor is for receive_message to find.
    if (ready > 0 || (ready < 0 && errno != EINTR)) return Awaited::Ready;
  }
}

Result<std::pair<Fd, Fd>, RawError> socket_pair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return err(RawError::io(os_error_text(errno)));
  }
  return std::pair<Fd, Fd>(Fd(pair[0]), Fd(pair[1]));
}

}  // namespace lumivane::raw::helper
