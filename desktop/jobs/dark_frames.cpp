#include "desktop/jobs/dark_frames.hpp"

#include <algorithm>
#include <atomic>

#include "core/support/invariant.hpp"
#include "formats/read.hpp"

namespace lumivane::jobs {
namespace {

// The bytes of one pixel of 16-bit R, G, B samples.
constexpr std::uint64_t kPixelBytes = 6;

std::atomic<std::uint64_t> g_dark_decodes{0};

}  // namespace

const core::ImageProbe& DarkFileSource::info(std::uint64_t index) const {
  invariant(index < probes_.size(), "dark index out of range");
  return probes_[index];
}

Result<core::Frame, std::string> DarkFileSource::load(std::uint64_t index) const {
  const std::filesystem::path& path = info(index).path;
  g_dark_decodes.fetch_add(1, std::memory_order_relaxed);
  auto frame = formats::load_frame_oriented(path, orientation_);
  if (!frame) return err(frame.error().text());
  return std::move(frame).value();
}

std::uint64_t dark_cache_capacity(std::uint32_t width, std::uint32_t height) noexcept {
  std::uint64_t frame = 0;
  // A frame too large to count in 64 bits surely exceeds the budget.
  if (__builtin_mul_overflow(std::uint64_t{width} * height, kPixelBytes, &frame)) return 1;
  return std::max<std::uint64_t>(kDarkCacheBudget / std::max<std::uint64_t>(frame, 1), 1);
}

DarkFrameCache::DarkFrameCache(std::unique_ptr<const core::FrameSource> inner,
                               std::uint64_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {
  invariant(inner_ != nullptr, "a dark cache needs its source");
  invariant(capacity_ >= 1, "a dark cache keeps at least one frame");
}

std::shared_ptr<const core::Frame> DarkFrameCache::find(std::uint64_t index) const {
  auto entries = entries_.lock();
  for (const auto& [i, frame] : *entries) {
    if (i == index) return frame;
  }
  return nullptr;
}

bool DarkFrameCache::has_room(const Entries& entries, std::uint64_t index) const {
  return entries.size() < capacity_ &&
         std::none_of(entries.begin(), entries.end(),
                      [&](const auto& entry) { return entry.first == index; });
}

Result<core::Frame, std::string> DarkFrameCache::load(std::uint64_t index) const {
  if (auto kept = find(index)) return core::Frame(*kept);
  // Decoded and copied without the lock: two threads asking for the same
  // dark both decode it, and the first copy is the one kept.
  auto frame = inner_->load(index);
  if (!frame || !has_room(*entries_.lock(), index)) return frame;
  auto copy = std::make_shared<const core::Frame>(*frame);
  auto entries = entries_.lock();
  if (has_room(*entries, index)) entries->emplace_back(index, std::move(copy));
  return frame;
}

std::uint64_t dark_frames_decoded() noexcept {
  return g_dark_decodes.load(std::memory_order_relaxed);
}

}  // namespace lumivane::jobs
