#include "raw/helper/worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "core/support/fresh_samples.hpp"
#include "core/support/os_error.hpp"
#include "raw/helper/channel.hpp"
#include "raw/helper/wire.hpp"
#include "raw/local_decoder.hpp"

namespace lumivane::raw::helper {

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
      if (static_cast<std::uint8_t>(op) == stall_op_) stall(stall_);
      if (!send_message(socket_, out.bytes(), reply_fd.get())) return;
    }
  }

 private:
  // The tests' stand-ins for LibRaw looping on a file and for a worker
  // stopped from outside.
  static void stall(Stall how) {
    if (how == Stall::Stop) ::raise(SIGSTOP);
    if (how != Stall::Spin) return;
    for (volatile bool spinning = true; spinning;) {
    }
  }

  static void failed(Writer& out, const RawError& error) {
    out.put(Answer::Failed);
    put_error(out, error);
  }

  void open(Reader& in, Fd file, Writer& out) {
    DecoderOptions options;
    options.metadata = in.get<std::uint8_t>() != 0;
    options.max_raw_memory_mb = in.get<std::uint32_t>();
    stall_op_ = in.get<std::uint8_t>();
    stall_ = in.get<Stall>();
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
  // The request a test asked this worker to stall on, and how.
  std::uint8_t stall_op_ = 0;
  Stall stall_ = Stall::None;
  // The unpacked samples as sent, mapped only when LibRaw develops them.
  Fd samples_fd_;
  Mapping samples_;
};

}  // namespace

void serve_session(int socket) { Session(socket).run(); }

}  // namespace lumivane::raw::helper
