// The banded JPEG decode on arbitrary bytes, held against the serial decode
// of the same bytes: where the banded one gives a picture, the serial one
// gives the same samples. The number of bands varies with the input.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/decoder_harness.hpp"

using namespace lumivane;
using namespace lumivane::formats;

namespace {

// Every 8-bit row in its place, from any thread; each row exactly once.
class AllRows final : public RowSink {
 public:
  explicit AllRows(bool at_once) : at_once_(at_once) {}
  Result<void, FormatsError> begin(std::uint32_t width, std::uint32_t height,
                                   Orientation) override {
    if (auto fits = check_limits(width, height, 1, fuzzing::kLimits); !fits) return fits;
    width_ = width;
    rgb_.assign(std::size_t{width} * height * 3, 0);
    seen_.assign(height, 0);
    return Ok{};
  }
  void row8(std::uint32_t y, std::span<const std::uint8_t> rgb) override {
    if (y >= seen_.size() || rgb.size() != std::size_t{width_} * 3 || seen_[y]++ != 0) std::abort();
    std::copy(rgb.begin(), rgb.end(), rgb_.begin() + static_cast<std::ptrdiff_t>(y * rgb.size()));
  }
  void row16(std::uint32_t, std::span<const std::uint16_t>) override { std::abort(); }
  bool takes_rows_at_once() const override { return at_once_; }

  bool complete() const {
    return !seen_.empty() && std::all_of(seen_.begin(), seen_.end(), [](auto n) { return n == 1; });
  }
  const std::vector<std::uint8_t>& rgb() const { return rgb_; }

 private:
  bool at_once_;
  std::uint32_t width_ = 0;
  std::vector<std::uint8_t> rgb_;
  std::vector<std::uint8_t> seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto bands = static_cast<std::uint32_t>(2 + size % 3);
  AllRows banded(size % 5 != 0);
  if (!decode_jpeg_banded(bytes, banded, kOrientationFromFile, fuzzing::kLimits, bands)) return 0;
  if (!banded.complete()) std::abort();
  const FilePtr file = open_memory(bytes);
  if (!file) return 0;
  AllRows serial(false);
  if (!decode_jpeg(file.get(), serial, kOrientationFromFile, fuzzing::kLimits).ok() ||
      serial.rgb() != banded.rgb()) {
    std::abort();
  }
  return 0;
}
