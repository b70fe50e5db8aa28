// The adapter the helper's worker runs, in this process: where it says
// LibRaw's sample buffer lies, which the worker faults in while LibRaw fills
// it.
#include "raw/local_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "raw/tests/dng_fixture.hpp"

namespace lumivane::raw {
namespace local_decoder_tests {

class LocalDecoderBuffer : public testing::DngFolder {
 protected:
  std::vector<std::uint8_t> bytes_of(const testing::dng::DngImage& image) {
    std::ifstream in(write("frame.dng", image), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(LocalDecoderBuffer, TellsOnceWhereTheUnpackedSamplesLie) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  for (const Case c : {Case{40, 30}, Case{64, 640}, Case{32, 24}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    testing::dng::DngImage image = flat(c.width, c.height, 3000);
    // The last sample differs from the flat 3000, so the final read finds 4000 only when source,
    // pitch and row_samples together lead to the last photosite of the last row.
    image.samples[image.samples.size() - 1] = 4000;
    const std::vector<std::uint8_t> bytes = bytes_of(image);
    auto decoder = LocalDecoder::open_bytes(bytes);
    ASSERT_TRUE(decoder) << decoder.error().text();
    int told = 0;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    // The addresses are kept as integers because ordering pointers into unrelated buffers has no
    // defined result.
    auto raw = decoder->unpack_in_place([&](void* data, std::size_t size) {
      ++told;
      begin = reinterpret_cast<std::uintptr_t>(data);
      end = begin + size;
    });
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(told, 1);
    const LocalDecoder::SampleRows rows = decoder->sample_rows();
    // An assert, since the address sums below subtract one from the row count, which would wrap at
    // zero.
    ASSERT_EQ(rows.rows, c.height);
    const auto first = reinterpret_cast<std::uintptr_t>(rows.source);
    // One past the last used sample: full pitches for the rows before the last, then just
    // row_samples, so padding after the last row is not demanded. The sum counts 16-bit samples
    // and is scaled to bytes.
    const std::uintptr_t last =
        first + ((rows.rows - 1) * rows.pitch + rows.row_samples) * sizeof(std::uint16_t);
    // Containment is enough here: the buffer told may start before the first row or end after the
    // last.
    EXPECT_LE(begin, first);
    EXPECT_GE(end, last);
    EXPECT_EQ(rows.source[(rows.rows - 1) * rows.pitch + rows.row_samples - 1], 4000);
    // A second unpack of the same file makes no buffer.
    told = 0;
    ASSERT_TRUE(decoder->unpack_in_place([&](void*, std::size_t) { ++told; }));
    EXPECT_EQ(told, 0);
  }
}

}  // namespace local_decoder_tests
}  // namespace lumivane::raw
