#pragma once
// The frame sources a master dark of still images reads: the dark files
// themselves, turned like the lights, and a cache that keeps as many decoded
// darks as fit in memory, since the banded median asks for every dark once
// per band.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "desktop/platform/cell.hpp"
#include "formats/orient.hpp"

namespace lumivane::jobs {

/// Decoded darks the cache may keep: 512 MiB of 16-bit RGB frames.
inline constexpr std::uint64_t kDarkCacheBudget = 512ull * 1024 * 1024;

/// Darks that are not camera raw files, each decoded turned by one
/// orientation code (the lights'), not by its own metadata.
class DarkFileSource final : public core::FrameSource {
 public:
  DarkFileSource(std::vector<core::ImageProbe> probes, formats::Orientation orientation)
      : probes_(std::move(probes)), orientation_(orientation) {}

  std::uint64_t len() const override { return probes_.size(); }
  /// An index at or beyond len() is a broken invariant.
  const core::ImageProbe& info(std::uint64_t index) const override;
  /// The decoded dark or the image reader's error text. Any thread.
  Result<core::Frame, std::string> load(std::uint64_t index) const override;

 private:
  std::vector<core::ImageProbe> probes_;
  formats::Orientation orientation_;
};

/// How many frames of this size fit into the cache's budget; at least 1.
std::uint64_t dark_cache_capacity(std::uint32_t width, std::uint32_t height) noexcept;

/// Keeps the first `capacity` darks loaded through it, never evicting one;
/// the others are loaded from the inner source every time. Loads from any
/// number of threads; the lock is never held while the inner source decodes.
class DarkFrameCache final : public core::FrameSource {
 public:
  /// A null source or a capacity of 0 is a broken invariant.
  DarkFrameCache(std::unique_ptr<const core::FrameSource> inner, std::uint64_t capacity);

  std::uint64_t len() const override { return inner_->len(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return inner_->info(index); }
  /// A copy of the kept frame, or the inner source's answer (an error
  /// unchanged, and nothing kept).
  Result<core::Frame, std::string> load(std::uint64_t index) const override;

 private:
  using Entries = std::vector<std::pair<std::uint64_t, std::shared_ptr<const core::Frame>>>;

  std::shared_ptr<const core::Frame> find(std::uint64_t index) const;
  bool has_room(const Entries& entries, std::uint64_t index) const;

  std::unique_ptr<const core::FrameSource> inner_;
  std::uint64_t capacity_;
  mutable platform::Mutexed<Entries> entries_;
};

/// Darks decoded by every DarkFileSource of the process so far, failed
/// decodes included; what a benchmark reports and a test counts. Any thread.
std::uint64_t dark_frames_decoded() noexcept;

}  // namespace lumivane::jobs
