#pragma once
// Thumbnails of the frame grid: a disk cache of JPEG files named by a
// content key (the path, the file's time and length, the edge), and the
// small fixed pool the requests run on, apart from the shared row pool.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/platform/memory.hpp"
#include "desktop/platform/scheme_answer.hpp"

namespace lumivane::jobs {

inline constexpr std::uint8_t kThumbQuality = 80;
inline constexpr std::size_t kMaxThumbThreads = 4;

/// The default size bound of the cache, in bytes of its files.
inline constexpr std::uint64_t kThumbCacheBytes = std::uint64_t{1} << 30;

inline constexpr std::string_view kThumbContentType = "image/jpeg";
inline constexpr std::string_view kThumbCacheControl = "public, max-age=31536000, immutable";

/// 200 with the JPEG and the two caching headers.
platform::SchemeAnswer thumb_found(std::vector<std::uint8_t> jpeg);

/// The BLAKE3 hash of 0x02, the path's bytes, the modification time in
/// nanoseconds since the epoch (16 bytes), the length (8 bytes) and the edge
/// (4 bytes), numbers little-endian. Never fails; any thread.
using ThumbKey = std::array<std::uint8_t, 32>;
ThumbKey thumb_key(std::string_view path, unsigned __int128 modified_ns, std::uint64_t length,
                   std::uint32_t edge) noexcept;

/// The key as 64 lowercase hex digits and ".jpg". Throws std::bad_alloc only.
std::string thumb_file_name(const ThumbKey& key);

/// The decode memory all thumbnail builds share: the machine's default
/// budget, and its limit for a build that needs more and so runs alone.
/// Any thread.
platform::MemoryGate& thumb_memory();

/// The thumbnail of `path` fitted into `edge`, from the cache in `cache_dir`
/// or built and stored there. A build first takes what its decode will hold
/// from `memory`, waiting while other builds hold too much; a picture that
/// needs more than the budget waits to be built alone, and one that needs
/// more than the gate's limit is not decoded. Never fails: every
/// failure answers 404, and a thumbnail that cannot be stored is answered
/// all the same. Any thread, many at once, also for the same key.
platform::SchemeAnswer serve_thumb(const std::string& cache_dir, const std::string& path,
                                   std::uint32_t edge,
                                   platform::MemoryGate& memory = thumb_memory());

/// Brings the cache in `cache_dir` within `bound` bytes: its files (the
/// thumbnails and any temporary left by a builder that stopped) go least
/// recently used first, a use being a build or a cache hit. Every file left
/// loses group and other permissions; files of other names are not touched.
/// Never fails: what cannot be read or removed stays. Any thread.
void prune_thumb_cache(const std::string& cache_dir, std::uint64_t bound) noexcept;

/// The thumbnail pool's size for `logical` processors: at most four, four
/// when the count is unknown.
std::size_t thumb_pool_size(std::optional<unsigned> logical) noexcept;

/// A fixed set of threads that run work in the order it arrives.
class ThumbPool {
 public:
  /// Starts `threads` threads (at least one). Throws std::system_error when
  /// a thread cannot be started.
  explicit ThumbPool(std::size_t threads);
  /// Work still waiting is destroyed unrun; running work finishes first,
  /// with a camera-raw decode that waits for its helper given up (the
  /// request then answers 404).
  ~ThumbPool();
  ThumbPool(const ThumbPool&) = delete;
  ThumbPool& operator=(const ThumbPool&) = delete;

  /// Queues `work`; an exception escaping it is dropped. Throws
  /// std::bad_alloc only; any thread.
  void spawn(std::function<void()> work);

  std::size_t threads() const noexcept { return threads_.size(); }

 private:
  void work_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

/// The thumbnail cache directory and the pool, made once at start-up and
/// read-only afterwards.
struct ThumbState {
  std::string cache_dir;
  std::unique_ptr<ThumbPool> pool;
};

/// A state with a pool of `threads` threads over the cache in `cache_dir`:
/// the folder is made private to this user first (created 0700 when missing,
/// an existing one tightened to 0700; see platform::ensure_private_dir), and
/// the pool's first work prunes the cache to `bound`. Fails with the system's
/// text when the folder cannot be made private or the pool cannot be started.
Result<std::unique_ptr<ThumbState>, std::string> make_thumb_state(
    std::string cache_dir, std::size_t threads, std::uint64_t bound = kThumbCacheBytes);

/// One request's work on the pool: serve_thumb, then `respond` with its
/// answer. Never throws (an exception from `respond` is dropped); a pool thread.
void thumb_job(const std::string& cache_dir, const std::string& path, std::uint32_t edge,
               const std::function<void(platform::SchemeAnswer)>& respond,
               platform::MemoryGate& memory = thumb_memory()) noexcept;

}  // namespace lumivane::jobs
