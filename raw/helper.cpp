#include "raw/helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/support/fresh_samples.hpp"
#include "core/support/os_error.hpp"
#include "raw/local_decoder.hpp"

extern char** environ;

namespace lumivane::raw::helper {
namespace {

// The environment entry that turns a start of this executable into the
// server, with the number of its control descriptor.
constexpr const char* kServerMarker = "LUMIVANE_RAW_HELPER";
// The server's end of its control socket in the started executable.
constexpr int kControlFd = 3;
// The camera-raw library's buffers are the size of a frame and fresh for
// every file: with transparent huge pages for what malloc maps, filling one
// takes a fault for every 2 MiB instead of every page, which on a virtual
// machine costs about as much as the unpacking itself. Set in the server's
// environment, as the C library reads it only at start; each worker still
// turns them off while the kernel has no free blocks for them.
constexpr const char* kTunables = "GLIBC_TUNABLES=";
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";

// The largest message of a session: a description with its pattern table
// and matrices, or a request; far below the socket's buffer.
constexpr std::size_t kMaxMessage = 64 * 1024;
// What the server is asked to fork: a worker for one session, or the
// resident worker that takes session after session over a feed socket.
constexpr std::uint8_t kOneSession = 0;
constexpr std::uint8_t kResident = 1;
// Sessions a resident worker takes before a fresh one replaces it, so that
// whatever LibRaw leaks or leaves behind stays bounded over a long run.
constexpr std::size_t kResidentSessions = 1000;

}  // namespace

std::string tunables_with_huge_pages(std::string_view entry) {
  std::string out(entry);
  if (out.find("glibc.malloc.hugetlb=") != std::string::npos) return out;
  if (out.size() > std::strlen(kTunables)) out += ':';
  out += kHugePages;
  return out;
}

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

// ---------------------------------------------------------------------------
// Encoding.

void Writer::put_text(const std::string& text) {
  put(static_cast<std::uint32_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void Writer::put_optional_text(const std::optional<std::string>& text) {
  put<std::uint8_t>(text ? 1 : 0);
  if (text) put_text(*text);
}

std::string Reader::get_text() {
  const auto size = get<std::uint32_t>();
  if (!good_ || bytes_.size() - pos_ < size) {
    good_ = false;
    return {};
  }
  std::string text(reinterpret_cast<const char*>(bytes_.data() + pos_), size);
  pos_ += size;
  return text;
}

std::optional<std::string> Reader::get_optional_text() {
  if (get<std::uint8_t>() == 0) return std::nullopt;
  return get_text();
}

void put_error(Writer& out, const RawError& error) {
  out.put(static_cast<std::uint8_t>(error.kind));
  out.put_text(error.detail);
}

RawError get_error(Reader& in) {
  const auto kind = in.get<std::uint8_t>();
  RawError error{RawError::Kind::Decode, in.get_text()};
  if (kind > static_cast<std::uint8_t>(RawError::Kind::Io)) in.fail();
  error.kind = static_cast<RawError::Kind>(kind);
  return error;
}

void put_metadata(Writer& out, const RawMetadata& m) {
  out.put_optional_text(m.date_time_original);
  out.put_optional_text(m.create_date);
  out.put_optional(m.iso);
  out.put_optional(m.exposure_s);
  out.put_optional(m.aperture);
  out.put_optional(m.orientation);
}

RawMetadata get_metadata(Reader& in) {
  RawMetadata m;
  m.date_time_original = in.get_optional_text();
  m.create_date = in.get_optional_text();
  m.iso = in.get_optional<std::uint32_t>();
  m.exposure_s = in.get_optional<float>();
  m.aperture = in.get_optional<float>();
  m.orientation = in.get_optional<std::uint16_t>();
  return m;
}

void put_description(Writer& out, const RawImage& raw) {
  out.put(raw.width);
  out.put(raw.height);
  out.put(raw.components);
  out.put(static_cast<std::uint8_t>(raw.format));
  out.put(static_cast<std::uint8_t>(raw.photometric));
  out.put_text(raw.cfa.name);
  out.put(raw.cfa.width);
  out.put(raw.cfa.height);
  out.put(raw.cfa.table);
  out.put(raw.black_levels);
  out.put(raw.white_levels);
  out.put_optional(raw.crop_area);
  out.put_optional(raw.active_area);
  out.put(raw.wb_coeffs);
  out.put(static_cast<std::uint32_t>(raw.colour_matrices.size()));
  for (const ColourMatrix& m : raw.colour_matrices) {
    out.put(m.illuminant);
    out.put(static_cast<std::uint32_t>(m.values.size()));
    for (const float v : m.values) out.put(v);
  }
}

RawImage get_description(Reader& in) {
  RawImage raw;
  raw.width = in.get<std::uint64_t>();
  raw.height = in.get<std::uint64_t>();
  raw.components = in.get<std::uint32_t>();
  const auto format = in.get<std::uint8_t>();
  const auto photometric = in.get<std::uint8_t>();
  if (format > 1 || photometric > 1) in.fail();
  raw.format = format == 1 ? SampleFormat::F32 : SampleFormat::U16;
  raw.photometric = photometric == 1 ? Photometric::Other : Photometric::Cfa;
  raw.cfa.name = in.get_text();
  raw.cfa.width = in.get<std::uint32_t>();
  raw.cfa.height = in.get<std::uint32_t>();
  raw.cfa.table = in.get<decltype(raw.cfa.table)>();
  raw.black_levels = in.get<std::array<float, 4>>();
  raw.white_levels = in.get<std::array<float, 4>>();
  raw.crop_area = in.get_optional<Rect>();
  raw.active_area = in.get_optional<Rect>();
  raw.wb_coeffs = in.get<std::array<float, 4>>();
  const auto matrices = in.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < matrices && in.good(); ++i) {
    ColourMatrix m;
    m.illuminant = in.get<std::uint16_t>();
    const auto count = in.get<std::uint32_t>();
    // Four camera colours of three values at most.
    if (count > 12) in.fail();
    for (std::uint32_t k = 0; k < count && in.good(); ++k) m.values.push_back(in.get<float>());
    raw.colour_matrices.push_back(std::move(m));
  }
  if (matrices > 8) in.fail();
  return raw;
}

// ---------------------------------------------------------------------------
// The worker: one file, one LocalDecoder.

namespace {

// A read-only private mapping of the whole file behind `fd`; an empty file
// maps nothing.
Result<Mapping, RawError> map_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(RawError::io(os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) {
    return err(RawError::io(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  }
  if (st.st_size == 0) return Mapping{};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return err(RawError::io(os_error_text(errno)));
  return Mapping(data, size);
}

// The server starts with huge pages for what malloc maps (kHugePages). A
// kernel that has no free 2 MiB blocks for the unpacked samples would
// compact memory inside the faults, which costs more than the plain pages'
// faults: this worker then takes plain pages until a later file finds free
// blocks again.
void use_huge_pages_if_free(std::uint64_t bytes) noexcept {
  const bool at_hand = huge_pages_at_hand(static_cast<std::size_t>(bytes));
  ::prctl(PR_SET_THP_DISABLE, at_hand ? 0 : 1, 0, 0, 0);
}

// Faults LibRaw's fresh sample buffer in from a few threads of the worker
// while LibRaw fills it from the front on its own: the kernel clears each
// fresh page on its first touch, and when the pages come from memory freed
// moments before (after a large run) that clearing, left to LibRaw's thread,
// took as long as the unpacking itself. The threads take 2 MiB chunks from
// the buffer's end towards its front; a chunk LibRaw reached first costs
// them next to nothing. Joined before the buffer can go.
class BufferPrefault {
 public:
  BufferPrefault() = default;
  BufferPrefault(const BufferPrefault&) = delete;
  BufferPrefault& operator=(const BufferPrefault&) = delete;
  ~BufferPrefault() { finish(); }

  // Starts the threads over [data, data + bytes); once.
  void start(void* data, std::size_t bytes) noexcept {
    if (running_ != 0 || data == nullptr) return;
    begin_ = reinterpret_cast<std::uintptr_t>(data);
    end_ = begin_ + bytes;
    base_ = begin_ & ~(kChunk - 1);
    chunks_ = (end_ - base_ + kChunk - 1) / kChunk;
    for (std::thread& t : threads_) {
      try {
        t = std::thread([this] { run(); });
      } catch (...) {
        break;  // fewer helpers; LibRaw faults in the rest itself
      }
      ++running_;
    }
  }

  // Stops taking chunks and joins the threads.
  void finish() noexcept {
    done_.store(true, std::memory_order_relaxed);
    for (std::size_t i = 0; i < running_; ++i) threads_[i].join();
    running_ = 0;
  }

 private:
  static constexpr std::uintptr_t kChunk = std::uintptr_t{2} << 20;
  static constexpr std::size_t kThreads = 3;

  void run() noexcept {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t kPage = 4096;
    for (;;) {
      if (done_.load(std::memory_order_relaxed)) return;
      const std::size_t taken = next_.fetch_add(1, std::memory_order_relaxed);
      if (taken >= chunks_) return;
      // Chunks end on huge-page boundaries: two threads faulting one huge
      // page would each clear one, and one of them for nothing.
      const std::uintptr_t chunk = base_ + (chunks_ - 1 - taken) * kChunk;
      const std::uintptr_t first = (std::max(begin_, chunk) + kPage - 1) & ~(kPage - 1);
      const std::uintptr_t last = std::min(end_, chunk + kChunk) & ~(kPage - 1);
      if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
#endif
  }

  std::uintptr_t begin_ = 0;
  std::uintptr_t end_ = 0;
  std::uintptr_t base_ = 0;  // begin_ rounded down to a chunk
  std::size_t chunks_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> done_{false};
  std::array<std::thread, kThreads> threads_;
  std::size_t running_ = 0;
};

class Session {
 public:
  explicit Session(int socket) : socket_(socket) {}

  void run() {
    while (auto request = receive_message(socket_)) {
      Reader in(request->bytes);
      const auto op = static_cast<Op>(in.get<std::uint8_t>());
      Writer out;
      Fd reply_fd;
      switch (op) {
        case Op::Open: open(in, std::move(request->fd), out); break;
        case Op::Unpack: unpack(out, reply_fd); break;
        case Op::Picture: picture(out, reply_fd); break;
        case Op::Develop: develop(in, std::move(request->fd), out, reply_fd); break;
        default: return;
      }
      if (!send_message(socket_, out.bytes(), reply_fd.get())) return;
    }
  }

 private:
  static void failed(Writer& out, const RawError& error) {
    out.put(Answer::Failed);
    put_error(out, error);
  }

  void open(Reader& in, Fd file, Writer& out) {
    DecoderOptions options;
    options.metadata = in.get<std::uint8_t>() != 0;
    options.max_raw_memory_mb = in.get<std::uint32_t>();
    if (!in.good() || !file || decoder_) return failed(out, RawError::decode(kHelperFailed));
    auto mapped = map_file(file.get());
    if (!mapped) return failed(out, mapped.error());
    file_ = std::move(mapped).value();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(file_.data()),
                                              file_.bytes());
    auto opened = LocalDecoder::open_bytes(bytes, options);
    if (!opened) return failed(out, opened.error());
    decoder_ = std::make_unique<LocalDecoder>(std::move(opened).value());
    auto described = decoder_->describe();
    if (!described) return failed(out, described.error());
    raw_bytes_ =
        described->width * described->height * described->components * sizeof(std::uint16_t);
    out.put(Answer::Ok);
    put_metadata(out, decoder_->metadata());
    put_description(out, *described);
  }

  void unpack(Writer& out, Fd& reply_fd) {
    if (!decoder_) return failed(out, RawError::decode(kHelperFailed));
    use_huge_pages_if_free(raw_bytes_);
    BufferPrefault prefault;
    auto raw = decoder_->unpack_in_place(
        [&](void* data, std::size_t bytes) { prefault.start(data, bytes); });
    prefault.finish();
    if (!raw) return failed(out, raw.error());
    const std::size_t count = raw->width * raw->components * raw->height;
    Fd fd(::memfd_create("lumivane-raw", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return failed(out, RawError::io(os_error_text(errno)));
    // Written, not mapped and copied: whole pages written need no zeroing
    // first and take no page faults here.
    if (!write_rows(fd.get(), decoder_->sample_rows()) || !seal_size(fd.get())) {
      return failed(out, RawError::io(os_error_text(errno)));
    }
    samples_ = Mapping{};
    samples_fd_ = Fd(::dup(fd.get()));
    out.put(Answer::Ok);
    put_description(out, *raw);
    out.put(static_cast<std::uint64_t>(count));
    reply_fd = std::move(fd);
  }

  // The rows into the memfd, as many at once as one call takes.
  static bool write_rows(int fd, const LocalDecoder::SampleRows& rows) {
    constexpr std::size_t kBatch = 512;
    std::array<iovec, kBatch> iov{};
    const std::size_t row_bytes = rows.row_samples * sizeof(std::uint16_t);
    for (std::uint64_t first = 0; first < rows.rows; first += kBatch) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, rows.rows - first));
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<std::uint16_t*>(rows.source + (first + i) * rows.pitch), row_bytes};
      }
      std::size_t done = 0;
      const std::size_t want = n * row_bytes;
      std::size_t at = 0;  // the first iovec not yet written whole
      while (done < want) {
        const ssize_t w = ::writev(fd, iov.data() + at, static_cast<int>(n - at));
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += static_cast<std::size_t>(w);
        // Skip what went out; a short write leaves a part of one row.
        auto left = static_cast<std::size_t>(w);
        while (at < n && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        if (at < n) {
          iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
          iov[at].iov_len -= left;
        }
      }
    }
    return true;
  }

  void picture(Writer& out, Fd& reply_fd) {
    const auto embedded = decoder_ ? decoder_->embedded_bytes() : std::nullopt;
    if (!embedded) {
      out.put(Answer::Nothing);
      return;
    }
    auto buffer = make_shared_buffer(embedded->bytes.size());
    if (!buffer || !seal_size(buffer->fd.get())) {
      out.put(Answer::Nothing);
      return;
    }
    std::memcpy(buffer->mapping.data(), embedded->bytes.data(), embedded->bytes.size());
    out.put(Answer::Ok);
    out.put<std::uint8_t>(embedded->jpeg ? 1 : 0);
    out.put(embedded->width);
    out.put(embedded->height);
    out.put(embedded->colours);
    out.put(static_cast<std::uint64_t>(embedded->bytes.size()));
    reply_fd = std::move(buffer->fd);
  }

  void develop(Reader& in, Fd given, Writer& out, Fd& reply_fd) {
    const bool unpacked_samples = in.get<std::uint8_t>() != 0;
    SampleView view;
    view.width = in.get<std::uint64_t>();
    view.height = in.get<std::uint64_t>();
    view.components = in.get<std::uint32_t>();
    view.count = in.get<std::uint64_t>();
    if (!in.good() || !decoder_) return failed(out, RawError::decode(kHelperFailed));
    // The samples to develop: the unpacked ones, which the decoder's side
    // may have changed in place, or a buffer of its own.
    Mapping own;
    if (view.count > 0) {
      const std::size_t bytes = view.count * sizeof(std::uint16_t);
      if (unpacked_samples && samples_fd_ && samples_.data() == nullptr) {
        if (auto mapped = map_sealed(samples_fd_.get(), bytes, false))
          samples_ = std::move(*mapped);
      }
      if (unpacked_samples && samples_.bytes() >= bytes) {
        view.data = static_cast<const std::uint16_t*>(samples_.data());
      } else if (given) {
        auto mapped = map_sealed(given.get(), bytes, false);
        if (!mapped) return failed(out, RawError::decode(kHelperFailed));
        own = std::move(*mapped);
        view.data = static_cast<const std::uint16_t*>(own.data());
      }
    }
    auto layout = decoder_->develop(view);
    if (!layout) return failed(out, layout.error());
    const std::size_t count = std::size_t{layout->width} * layout->height * layout->colours;
    auto buffer = make_shared_buffer(count * sizeof(std::uint16_t));
    if (!buffer) return failed(out, buffer.error());
    decoder_->copy_developed(static_cast<std::uint16_t*>(buffer->mapping.data()));
    if (!seal_size(buffer->fd.get())) return failed(out, RawError::io(os_error_text(errno)));
    out.put(Answer::Ok);
    out.put(*layout);
    reply_fd = std::move(buffer->fd);
  }

  int socket_;
  // Declared first so that it outlives the decoder reading it.
  Mapping file_;
  std::unique_ptr<LocalDecoder> decoder_;
  std::uint64_t raw_bytes_ = 0;  // of the open file's samples, as described
  // The unpacked samples as sent, mapped only when LibRaw develops them.
  Fd samples_fd_;
  Mapping samples_;
};

}  // namespace

void serve_session(int socket) { Session(socket).run(); }

// ---------------------------------------------------------------------------
// The resident worker's coverage, in a fuzzing build: the counters that the
// compiler's coverage instrumentation keeps for the whole executable. The
// worker runs this very executable, so its counters line up with the
// decoder's side one for one.

namespace {

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}
std::span<std::uint8_t> coverage_counters() {
  std::uint8_t* const start = __start___sancov_cntrs;
  std::uint8_t* const stop = __stop___sancov_cntrs;
  if (start == nullptr || stop <= start) return {};
  return {start, static_cast<std::size_t>(stop - start)};
}
#else
std::span<std::uint8_t> coverage_counters() { return {}; }
#endif

// The counters of one session, in a sealed memfd; nothing without them.
Fd coverage_of_session() {
  const auto counters = coverage_counters();
  if (counters.empty()) return {};
  auto buffer = make_shared_buffer(counters.size());
  if (!buffer) return {};
  std::memcpy(buffer->mapping.data(), counters.data(), counters.size());
  if (!seal_size(buffer->fd.get())) return {};
  return std::move(buffer->fd);
}

// Adds a session's counters to ours, saturating as the fuzzer's own do.
void add_coverage(int fd) {
  const auto counters = coverage_counters();
  if (counters.empty() || fd < 0) return;
  const auto mapping = map_sealed(fd, counters.size(), false);
  if (!mapping) return;
  const auto* theirs = static_cast<const std::uint8_t*>(mapping->data());
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const unsigned sum = unsigned{counters[i]} + theirs[i];
    counters[i] = static_cast<std::uint8_t>(std::min(sum, 255u));
  }
}

// The resident worker's body: each message on `feed` brings the socket of
// the next session; the answer after it, sent once the session is over and
// its decoder gone, says the worker came through it.
void serve_resident(int feed) {
  while (auto next = receive_message(feed)) {
    if (!next->fd) return;
    const auto counters = coverage_counters();
    std::fill(counters.begin(), counters.end(), std::uint8_t{0});
    serve_session(next->fd.get());
    next->fd = Fd{};
    const Fd coverage = coverage_of_session();
    const std::uint8_t done = static_cast<std::uint8_t>(Answer::Ok);
    if (!send_message(feed, {&done, 1}, coverage.get())) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The server: one per process that decodes raw files.

namespace {

[[noreturn]] void serve(int control) {
  // No death signal: it would follow the thread that started the server,
  // not the process. The server ends when its control socket does, which
  // the kernel closes when the process that started it ends, however.
  ::prctl(PR_SET_NAME, kServerName);
  // Workers are reaped by the kernel; a vanished peer is an error, not a
  // signal.
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Once here rather than in every worker.
  prepare_decoders();
  while (auto request = receive_message(control)) {
    if (!request->fd) continue;
    const bool resident = request->bytes.size() == 1 && request->bytes[0] == kResident;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(control);
      ::prctl(PR_SET_NAME, kWorkerName);
      if (resident) {
        serve_resident(request->fd.get());
      } else {
        serve_session(request->fd.get());
      }
      ::_exit(0);
    }
    // On a failed fork the session's end closes here, which its decoder sees.
  }
  ::_exit(0);
}

// Runs before main in a start of this executable that carries the marker,
// and never returns there; any other start goes on untouched.
__attribute__((constructor(101))) void serve_when_asked() {
  const char* marker = std::getenv(kServerMarker);
  if (marker == nullptr) return;
  int control = -1;
  if (std::sscanf(marker, "%d", &control) != 1 || control != kControlFd) return;
  struct stat st {};
  if (::fstat(control, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::unsetenv(kServerMarker);
  serve(control);
}

// The server as the decoders' side sees it.
class Server {
 public:
  ~Server() = default;

  // A new session's socket: a worker of its own, or the resident worker's
  // next session.
  Result<Fd, RawError> session() {
    const std::lock_guard lock(mutex_);
    if (!resident_) return fork_worker(kOneSession);
    settle();
    if (served_ >= kResidentSessions) feed_ = Fd{};  // the worker ends with its feed
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!feed_) {
        auto feed = fork_worker(kResident);
        if (!feed) return err(std::move(feed).error());
        feed_ = std::move(feed).value();
        served_ = 0;
      }
      auto pair = socket_pair();
      if (!pair) return err(std::move(pair).error());
      if (send_message(feed_.get(), {}, pair->second.get())) {
        ++pending_;
        ++served_;
        return std::move(pair->first);
      }
      feed_ = Fd{};
    }
    return err(RawError::io(os_error_text(ECHILD)));
  }

  void use_resident(bool on) {
    const std::lock_guard lock(mutex_);
    resident_ = on;
    if (on) return;
    settle();
    feed_ = Fd{};  // the worker ends with its feed
    died_ = false;
  }

  bool resident_survived() {
    const std::lock_guard lock(mutex_);
    settle();
    return !std::exchange(died_, false);
  }

 private:
  static Result<std::pair<Fd, Fd>, RawError> socket_pair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return err(RawError::io(os_error_text(errno)));
    }
    return std::pair<Fd, Fd>(Fd(pair[0]), Fd(pair[1]));
  }

  // A new worker of the kind asked for, and our end of its socket; restarts
  // a server that died once.
  Result<Fd, RawError> fork_worker(std::uint8_t kind) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!alive()) {
        if (auto started = start(); !started) return err(std::move(started).error());
      }
      auto pair = socket_pair();
      if (!pair) return err(std::move(pair).error());
      if (send_message(control_.get(), {&kind, 1}, pair->second.get())) {
        return std::move(pair->first);
      }
      stop();
    }
    return err(RawError::io(os_error_text(ECHILD)));
  }

  // Waits for the resident worker to end the sessions handed to it; one that
  // died instead is dropped and noted.
  void settle() {
    while (pending_ > 0) {
      auto done = receive_message(feed_.get());
      if (!done) {
        feed_ = Fd{};
        pending_ = 0;
        died_ = true;
        return;
      }
      --pending_;
      add_coverage(done->fd.get());
    }
  }

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // Gone (reaped now, or by someone else).
    pid_ = -1;
    control_ = Fd{};
    return false;
  }

  void stop() {
    control_ = Fd{};
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  Result<void, RawError> start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return err(RawError::io(os_error_text(errno)));
    }
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    // dup2 onto itself would keep close-on-exec.
    if (theirs.get() == kControlFd) theirs = Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    const std::string marker = std::string(kServerMarker) + "=" + std::to_string(kControlFd);
    std::string tunables = tunables_with_huge_pages(kTunables);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with(kServerMarker)) continue;
      if (entry.starts_with(kTunables)) {
        tunables = tunables_with_huge_pages(entry);
        continue;
      }
      env.push_back(*e);
    }
    env.push_back(const_cast<char*>(marker.c_str()));
    env.push_back(tunables.data());
    env.push_back(nullptr);
    char name[] = "lumivane-raw-helper";
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kControlFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kControlFd + 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(RawError::io(os_error_text(rc)));
    pid_ = pid;
    control_ = std::move(ours);
    return Ok{};
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  Fd control_;
  // The resident worker: its feed, the sessions it has not ended yet and
  // those it took, and whether one died since the last question.
  bool resident_ = false;
  Fd feed_;
  std::size_t pending_ = 0;
  std::size_t served_ = 0;
  bool died_ = false;
};

}  // namespace

namespace {

Server& server() {
  // Never destroyed: the process ends with _exit while decodes may run, and
  // the server ends with it.
  static Server* const server = new Server;
  return *server;
}

}  // namespace

Result<Fd, RawError> start_session() { return server().session(); }

void use_resident_worker(bool on) { server().use_resident(on); }

bool resident_worker_survived() { return server().resident_survived(); }

}  // namespace lumivane::raw::helper
