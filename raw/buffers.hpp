#pragma once
// Large sample buffers of the development. A 24-megapixel frame passes
// through several hundred megabytes of fresh memory per decode; faulting it
// in 4 KiB pages costs as much as the arithmetic, so big buffers ask for huge
// pages where the kernel has them free, and the float mosaic skips the
// zero-fill its first writer makes redundant (UninitAllocator).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/support/fresh_samples.hpp"

namespace lumivane::raw {

/// A read-write shared mapping of memory the decoder's helper process filled
/// (raw/helper), unmapped when the last user lets go of it. A sample buffer
/// adopts it in place of fresh memory, so a mosaic comes back without a copy.
class SharedSamples {
 public:
  SharedSamples(void* data, std::size_t bytes) noexcept : data_(data), bytes_(bytes) {}
  SharedSamples(const SharedSamples&) = delete;
  SharedSamples& operator=(const SharedSamples&) = delete;
  ~SharedSamples();

  void* data() const noexcept { return data_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  template <class T>
  friend class MosaicAllocator;
  void* data_;
  std::size_t bytes_;
  bool lent_ = false;  // to the one buffer that adopted it
};

/// UninitAllocator (its elements made without a value stay unwritten),
/// except that the first allocation that fits a shared
/// mapping it was given is placed there. Copies of a buffer get fresh memory.
template <class T>
class MosaicAllocator : public UninitAllocator<T> {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  MosaicAllocator() noexcept = default;
  explicit MosaicAllocator(std::shared_ptr<SharedSamples> shared) noexcept
      : shared_(std::move(shared)) {}
  template <class U>
  MosaicAllocator(const MosaicAllocator<U>& other) noexcept : shared_(other.shared_) {}

  MosaicAllocator select_on_container_copy_construction() const noexcept { return {}; }

  T* allocate(std::size_t n) {
    if (shared_ && !shared_->lent_ && n <= shared_->bytes_ / sizeof(T)) {
      shared_->lent_ = true;
      return static_cast<T*>(shared_->data_);
    }
    return UninitAllocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (shared_ && p == shared_->data_) {
      shared_->lent_ = false;
      shared_.reset();
      return;
    }
    UninitAllocator<T>().deallocate(p, n);
  }

  friend bool operator==(const MosaicAllocator& a, const MosaicAllocator& b) noexcept {
    return a.shared_ == b.shared_;
  }

 private:
  template <class U>
  friend class MosaicAllocator;
  std::shared_ptr<SharedSamples> shared_;
};

/// The 16-bit samples of a mosaic: fresh memory, or the helper's mapping.
using MosaicSamples16 = std::vector<std::uint16_t, MosaicAllocator<std::uint16_t>>;

/// `count` samples placed in `shared` (which must hold them), left as the
/// helper wrote them.
inline MosaicSamples16 adopt_samples(std::shared_ptr<SharedSamples> shared, std::size_t count) {
  MosaicSamples16 samples{MosaicAllocator<std::uint16_t>(std::move(shared))};
  samples.resize(count);
  return samples;
}

}  // namespace lumivane::raw
