/*
 * Appends each state as a JPEG to one temporary file and keeps its offset and length in memory, so
 * states can later be fetched in whatever order the caller asks. A store is opened in the folder
 * from melt_store_dir, filled through push, switched over once by close_for_playback and then
 * read; the writing flag makes push fail after the switch and read fail before it. The sweep
 * shares the name pattern with melt_file_name, which is how it recognises leftover files.
 */
#include "desktop/jobs/timelapse_melt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string_view>

#include "core/support/os_error.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/platform/folders.hpp"
#include "desktop/platform/temp_files.hpp"
#include "formats/encode/jpeg.hpp"

namespace lumivane::jobs {
namespace {

constexpr const char* kMeltFolder = "lumivane-melt";
constexpr std::size_t kWriteBuffer = 8192;
constexpr const char* kClosed = "melt store is closed";
constexpr std::string_view kStemPrefix = "states-";
constexpr std::string_view kExtension = ".bin";

std::uint64_t now_nanoseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool is_melt_file_name(std::string_view name) {
  // The size must exceed both parts together, so "states-.bin" (11 characters) is refused and
  // "states-5.bin" (12) passes.
  return name.size() > kStemPrefix.size() + kExtension.size() && name.starts_with(kStemPrefix) &&
         name.ends_with(kExtension);
}

// A stdio call may fail without setting errno; EIO then stands in, so the text never describes
// success.
Err<std::string> errno_failure() { return err(os_error_text(errno != 0 ? errno : EIO)); }

}  // namespace

Result<std::filesystem::path, std::string> melt_store_dir() {
  auto base = platform::private_temp_dir();
  if (!base) return err(std::move(base).error());
  std::filesystem::path dir = *base / kMeltFolder;
  if (auto made = platform::ensure_private_dir(dir); !made) return err(std::move(made).error());
  return dir;
}

std::string melt_file_name(std::uint64_t nanoseconds) {
  return std::string(kStemPrefix) + std::to_string(nanoseconds) + std::string(kExtension);
}

void sweep_melt_stores(const std::filesystem::path& dir) noexcept {
  // O_NOFOLLOW makes the open fail when the folder itself is a link, and the later calls work
  // relative to this descriptor, so they stay in the folder opened here.
  const platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  const platform::DirPtr listing = platform::open_listing(fd.get());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_melt_file_name(entry->d_name)) continue;
    struct stat info {};
    // A file of the store, never a folder or a device; a link goes as a name.
    if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
      (void)::unlinkat(fd.get(), entry->d_name, 0);
  }
}

// Out of memory at start-up: the sweep waits for the next start.
void sweep_melt_stores() noexcept {
  platform::guard_boundary("melt store sweep", [] {
    auto base = platform::private_temp_dir();
    if (base) sweep_melt_stores(*base / kMeltFolder);
  });
}

Result<MeltStore, std::string> MeltStore::open(const std::filesystem::path& dir,
                                               VideoReport& report, std::uint64_t total_frames) {
  auto fd = platform::create_unnamed_file(dir, [] { return melt_file_name(now_nanoseconds()); });
  if (!fd) return err(std::move(fd).error());
  formats::FilePtr file(::fdopen(fd->get(), "w+b"));
  if (!file) return errno_failure();
  // The stream owns the descriptor from here on. Until fdopen succeeds the guard keeps it, so a
  // failure closes it once.
  fd->release();
  // Set before the first write; failing to set it only costs speed.
  std::setvbuf(file.get(), nullptr, _IOFBF, kWriteBuffer);
  return MeltStore(std::move(file), report, total_frames);
}

bool MeltStore::push(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                     std::uint64_t frames_stacked) {
  auto jpeg = formats::encode_jpeg_422(rgb, width, height, kMeltJpegQuality);
  if (!jpeg) {
    error_ = jpeg.error().text();
    return false;
  }
  if (!writing_ || !file_) {
    error_ = kClosed;
    return false;
  }
  // Checked before anything is written, because an index entry holds a 32-bit length.
  if (jpeg->size() > std::numeric_limits<std::uint32_t>::max()) {
    error_ = os_error_text(EFBIG);
    return false;
  }
  errno = 0;
  if (std::fwrite(jpeg->data(), 1, jpeg->size(), file_.get()) != jpeg->size()) {
    error_ = os_error_text(errno != 0 ? errno : EIO);
    return false;
  }
  const auto length = static_cast<std::uint32_t>(jpeg->size());
  // Recorded only after a full write, with the offset taken before the total grows: states of 500
  // and 300 bytes become {0, 500} and {500, 300}.
  index_.push_back({total_bytes_, length});
  total_bytes_ += length;
  report_->progress(frames_stacked, total_frames_, "frames");
  return true;
}

Result<void, std::string> MeltStore::close_for_playback() {
  if (!writing_ || !file_) return err(std::string(kClosed));
  // Cleared before the flush, so even a failed flush ends the writing.
  writing_ = false;
  errno = 0;
  // read() goes to the descriptor and bypasses the stream's buffer, so bytes still held there
  // would be missing.
  if (std::fflush(file_.get()) != 0) return errno_failure();
  return Ok{};
}

Result<void, std::string> MeltStore::read(const MeltEntry& entry,
                                          std::vector<std::uint8_t>& out) const {
  if (writing_ || !file_) return err(std::string(kClosed));
  out.assign(entry.length, 0);
  const int fd = ::fileno(file_.get());
  std::size_t got = 0;
  // pread may return less than asked: for {500, 300}, a first read of 200 bytes is followed by one
  // for 100 at offset 700.
  while (got < out.size()) {
    const auto offset = static_cast<off_t>(entry.offset + got);
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure();
    // End of file before the entry is complete; without this return the loop would never end.
    if (n == 0) return err(std::string("failed to fill whole buffer"));
    got += static_cast<std::size_t>(n);
  }
  return Ok{};
}

}  // namespace lumivane::jobs
