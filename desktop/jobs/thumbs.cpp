#include "desktop/jobs/thumbs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "desktop/jobs/decode.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/platform/folders.hpp"
#include "desktop/platform/temp_files.hpp"
#include "formats/convert.hpp"
#include "formats/encode/jpeg.hpp"
#include "raw/cancel.hpp"
#include "raw/extensions.hpp"
#include "raw/probe.hpp"

#include <blake3.h>

namespace lumivane::jobs {
namespace {

constexpr std::uint8_t kKeyVersion = 0x02;

using platform::UniqueFd;

struct FileStamp {
  unsigned __int128 modified_ns = 0;
  std::uint64_t length = 0;
};

// The time and length of the file behind `path`, links followed. A text with
// a NUL byte names no file: the system would read only its first part.
std::optional<FileStamp> file_stamp(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.length = static_cast<std::uint64_t>(info.st_size);
  if (info.st_mtim.tv_sec >= 0) {  // a time before the epoch counts as 0
    stamp.modified_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000u +
                        static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return stamp;
}

// The C library detects the processor's features on its first hash and
// stores them in a plain global, unguarded; the first hash therefore runs
// once, under the guard of a function-local static, before any other.
void prime_blake3() noexcept {
  static const bool primed = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
  }();
  (void)primed;
}

template <std::size_t N>
void put_le(blake3_hasher& hasher, unsigned __int128 value) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
}

// The whole cache file, or nothing when it cannot be opened or read. Its
// modification time becomes now: pruning goes by last use.
std::optional<std::vector<std::uint8_t>> read_cached(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const timespec used[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd.get(), used);  // a file that keeps its old time only goes sooner
  // One byte over the size, so the end shows without growing the buffer.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(filled * 2);  // the file grew meanwhile
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// A temporary sibling of `final_path` that no other writer uses: builders of
// the same key run at once, and a shared name would let one writer's data
// run into the file another has already renamed into place.
UniqueFd create_unique_temporary(const std::string& final_path, std::string& temp_path) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string stem = final_path.substr(0, final_path.size() - 4);  // without ".jpg"
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_path = stem + "." + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    // Only this user may see thumbnails of their photos.
    UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// Writes the thumbnail beside its final name and moves it over that name, so
// a reader sees either no file or a complete one. Failures are silent.
void store(const std::string& final_path, const std::vector<std::uint8_t>& jpeg) {
  std::string temp_path;
  UniqueFd fd = create_unique_temporary(final_path, temp_path);
  if (!fd) return;
  const bool written = write_all(fd.get(), jpeg);
  // Closed here: a failing close means the data may not have reached the disk.
  const bool closed = ::close(fd.release()) == 0;
  if (closed && written && ::rename(temp_path.c_str(), final_path.c_str()) == 0) return;
  ::unlink(temp_path.c_str());
}

using Lease = std::optional<platform::MemoryGate::Lease>;

// An 8-bit picture and its fitted copy.
std::uint64_t picture_bytes(const core::ImageProbe& probe) {
  return std::uint64_t{probe.width} * probe.height * 3 * 2;
}

// What a build will hold, from the file's header; a file whose size cannot
// be read is taken to need the whole budget, so it is built alone, as is one
// that needs more than the budget but fits the limit.
Lease take_memory(platform::MemoryGate& memory, const core::ImageProbe& probe,
                  std::uint64_t bytes) {
  if (probe.width == 0 || probe.height == 0) bytes = memory.capacity();
  return memory.take(bytes);
}

core::ImageProbe probe_or_unreadable(const std::string& path) {
  auto probe = probe_input(path);
  return probe ? std::move(probe).value() : unreadable_probe(path);
}

constexpr const char* kOverBudget = "thumbnail needs more memory than the budget";

// A camera raw file's embedded picture is used whatever its size (it is only
// ever reduced), so the full development runs only for files without one.
// The picture is never larger than the sensor; the development needs more,
// and waits for it on its own.
Result<std::vector<std::uint8_t>, std::string> build_raw_thumbnail(const std::string& path,
                                                                   std::uint32_t edge,
                                                                   platform::MemoryGate& memory) {
  const core::ImageProbe probe = probe_or_unreadable(path);
  Lease lease = take_memory(memory, probe, picture_bytes(probe));
  if (!lease) return err(std::string(kOverBudget));
  using Preview = Result<std::optional<formats::Rgb8Image>, std::string>;
  auto preview = raw_guarded(kRawDecoderPanicked, [&]() -> Preview {
    auto found = raw::raw_thumbnail(path);
    if (!found) return err(found.error().text());
    return std::move(found).value();
  });
  if (!preview) return err(std::move(preview).error());
  formats::Rgb8Image picture;
  if (*preview) {
    picture = std::move(**preview);
  } else {
    lease.reset();
    lease = take_memory(memory, probe, decode_peak_bytes(probe) + picture_bytes(probe));
    if (!lease) return err(std::string(kOverBudget));
    auto frame = decode_frame(path);
    if (!frame) return err(std::move(frame).error());
    picture = formats::Rgb8Image{formats::to_rgb8(frame->rgb()), frame->width(), frame->height()};
  }
  auto jpeg = formats::thumbnail_jpeg_from_rgb8(std::move(picture.rgb), picture.width,
                                                picture.height, edge, kThumbQuality);
  if (!jpeg) return err(jpeg.error().text());
  return std::move(jpeg).value();
}

// A still image decodes straight to 8 bits; its decoder may hold as much
// again (a 16-bit interlaced PNG the most).
Result<std::vector<std::uint8_t>, std::string> build_thumbnail(const std::string& path,
                                                               std::uint32_t edge,
                                                               platform::MemoryGate& memory) {
  if (raw::is_raw_extension(path)) return build_raw_thumbnail(path, edge, memory);
  const core::ImageProbe probe = probe_or_unreadable(path);
  const Lease lease = take_memory(memory, probe, decode_peak_bytes(probe));
  if (!lease) return err(std::string(kOverBudget));
  auto jpeg = formats::thumbnail_jpeg_from_path(path, edge, kThumbQuality);
  if (!jpeg) return err(jpeg.error().text());
  return std::move(jpeg).value();
}

// --- the size bound ---

constexpr std::size_t kKeyDigits = 64;

// "<key digits>.jpg", or a builder's temporary "<key digits>.<pid>-<n>.tmp".
bool is_cache_file_name(std::string_view name) noexcept {
  if (name.size() <= kKeyDigits) return false;
  for (std::size_t i = 0; i < kKeyDigits; ++i) {
    const char c = name[i];
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  const std::string_view rest = name.substr(kKeyDigits);
  return rest == ".jpg" || (rest.size() > 5 && rest.front() == '.' && rest.ends_with(".tmp"));
}

struct CacheFile {
  std::string name;
  timespec used{};
  std::uint64_t size = 0;
};

bool used_earlier(const CacheFile& a, const CacheFile& b) noexcept {
  if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec < b.used.tv_sec;
  if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec < b.used.tv_nsec;
  return a.name < b.name;
}

// The cache's own regular files in the folder open as `dir_fd`; an earlier
// version made them readable by all, so they are tightened on the way.
std::vector<CacheFile> list_cache_files(int dir_fd) {
  std::vector<CacheFile> files;
  const platform::DirPtr listing = platform::open_listing(dir_fd);
  if (!listing) return files;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_cache_file_name(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    if ((info.st_mode & 077) != 0) (void)::fchmodat(dir_fd, entry->d_name, 0600, 0);
    files.push_back({entry->d_name, info.st_mtim, static_cast<std::uint64_t>(info.st_size)});
  }
  return files;
}

}  // namespace

// Out of memory: the cache waits for the next start.
void prune_thumb_cache(const std::string& cache_dir, std::uint64_t bound) noexcept {
  platform::guard_boundary("thumbnail cache pruning", [&] {
    const UniqueFd dir(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    std::vector<CacheFile> files = list_cache_files(dir.get());
    std::uint64_t total = 0;
    for (const CacheFile& file : files) total += file.size;
    if (total <= bound) return;
    std::sort(files.begin(), files.end(), used_earlier);
    for (const CacheFile& file : files) {
      if (total <= bound) return;
      if (::unlinkat(dir.get(), file.name.c_str(), 0) == 0) total -= file.size;
    }
  });
}

platform::SchemeAnswer thumb_found(std::vector<std::uint8_t> jpeg) {
  platform::SchemeAnswer response{200, {}, std::move(jpeg)};
  response.headers.emplace_back("Content-Type", kThumbContentType);
  response.headers.emplace_back("Cache-Control", kThumbCacheControl);
  return response;
}

ThumbKey thumb_key(std::string_view path, unsigned __int128 modified_ns, std::uint64_t length,
                   std::uint32_t edge) noexcept {
  prime_blake3();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, &kKeyVersion, 1);
  blake3_hasher_update(&hasher, path.data(), path.size());
  put_le<16>(hasher, modified_ns);
  put_le<8>(hasher, length);
  put_le<4>(hasher, edge);
  ThumbKey key{};
  blake3_hasher_finalize(&hasher, key.data(), key.size());
  return key;
}

std::string thumb_file_name(const ThumbKey& key) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(key.size() * 2 + 4);
  for (const std::uint8_t byte : key) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0F]);
  }
  name += ".jpg";
  return name;
}

platform::MemoryGate& thumb_memory() {
  static platform::MemoryGate gate(platform::system_memory_budget(),
                                   platform::system_memory_limit());
  return gate;
}

platform::SchemeAnswer serve_thumb(const std::string& cache_dir, const std::string& path,
                                   std::uint32_t edge, platform::MemoryGate& memory) {
  // Out of memory or a broken invariant inside a decoder: no thumbnail.
  return platform::guard_boundary(
      "thumbnail",
      [&] {
        const std::optional<FileStamp> stamp = file_stamp(path);
        if (!stamp) return platform::not_found_answer();
        const std::string cache_path =
            cache_dir + "/" +
            thumb_file_name(thumb_key(path, stamp->modified_ns, stamp->length, edge));
        if (auto cached = read_cached(cache_path)) return thumb_found(std::move(*cached));
        auto jpeg = build_thumbnail(path, edge, memory);
        if (!jpeg) return platform::not_found_answer();
        store(cache_path, *jpeg);
        return thumb_found(std::move(jpeg).value());
      },
      [](const char*) { return platform::not_found_answer(); });
}

std::size_t thumb_pool_size(std::optional<unsigned> logical) noexcept {
  if (!logical || *logical == 0) return kMaxThumbThreads;
  return std::min<std::size_t>(*logical, kMaxThumbThreads);
}

ThumbPool::ThumbPool(std::size_t threads) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work_loop(); });
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

ThumbPool::~ThumbPool() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // Destroyed outside the lock: dropping a request's work answers it.
  dropped.clear();
}

void ThumbPool::spawn(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void ThumbPool::work_loop() {
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // A pool that stops (the window going away) gives up its requests' raw
    // decodes that wait for a helper worker, rather than wait for them.
    const auto stopping = [this] {
      const std::lock_guard lock(mutex_);
      return stopping_;
    };
    const raw::CancelScope scope(stopping);
    platform::guard_boundary("thumbnail pool", work);
  }
}

Result<std::unique_ptr<ThumbState>, std::string> make_thumb_state(std::string cache_dir,
                                                                  std::size_t threads,
                                                                  std::uint64_t bound) {
  if (auto made = platform::ensure_private_dir(cache_dir); !made) {
    return err(std::move(made).error());
  }
  try {
    auto state = std::make_unique<ThumbState>();
    state->cache_dir = std::move(cache_dir);
    state->pool = std::make_unique<ThumbPool>(threads);
    // On the pool, so a large cache does not hold up the window; requests
    // that come meanwhile only find fewer files.
    state->pool->spawn([dir = state->cache_dir, bound] { prune_thumb_cache(dir, bound); });
    return state;
  } catch (const std::system_error& e) {
    // No thread for the pool: the caller gets the system's text and goes without.
    platform::log_boundary_failure("thumbnail pool", e.what());
    return err(std::string(e.what()));
  }
}

void thumb_job(const std::string& cache_dir, const std::string& path, std::uint32_t edge,
               const std::function<void(platform::SchemeAnswer)>& respond,
               platform::MemoryGate& memory) noexcept {
  platform::guard_boundary("thumbnail answer",
                           [&] { respond(serve_thumb(cache_dir, path, edge, memory)); });
}

}  // namespace lumivane::jobs
