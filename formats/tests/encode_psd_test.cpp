// PSD export: the fixed prefix, PackBits rows, and files that a small reader
// decodes back exactly at 8 and 16 bits.
#include "formats/encode/psd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/tests/encode_fixture.hpp"

#include "core/support/invariant.hpp"

namespace lumivane::formats {
namespace encode_psd_tests {

using testing_support::MemoryOut;

// Exports images through write_psd and checks the bytes in three ways: against fixed expected
// bytes, through a reader written here that shares no code with the encoder, and by running
// packbits_channel_row alone on single rows. Generated samples go through written into memory,
// then read_psd checks the header and turns the stored planes back into interleaved samples to
// compare with the input. The sample generators are deterministic, so a failure repeats on every
// run. The last tests cover input that must be refused with nothing written, and a device that
// accepts no bytes.
std::vector<std::uint8_t> written(const std::vector<std::uint16_t>& samples, std::uint32_t w,
                                  std::uint32_t h, bool sixteen) {
  MemoryOut out;
  const auto r = write_psd(out.take(), samples, w, h, sixteen);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return out.bytes();
}

// ------------------------------------------------------------ reader

std::vector<std::uint8_t> unpackbits(const std::uint8_t* p, std::size_t n) {
  // Each packet starts with a signed header n. Zero or more means n + 1 literal bytes follow; -1
  // to -127 means the next byte repeats 1 - n times, so 0xFD (-3) followed by 5 gives four fives.
  // A header of -128 carries no data and is skipped.
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n;) {
    const auto header = static_cast<std::int8_t>(p[i++]);
    if (header >= 0) {
      out.insert(out.end(), p + i, p + i + header + 1);
      i += static_cast<std::size_t>(header) + 1;
    } else if (header != -128) {
      out.insert(out.end(), static_cast<std::size_t>(1 - header), p[i++]);
    }
  }
  return out;
}

// Big-endian read of up to four bytes. The bounds-checked at() makes a truncated file throw
// instead of reading past the end.
std::uint32_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b.at(at + i);
  return v;
}

// The samples of a flat RGB document as interleaved 16-bit values (8-bit
// channels as they are), checking the structure on the way.
std::vector<std::uint16_t> read_psd(const std::vector<std::uint8_t>& b, std::uint32_t* w,
                                    std::uint32_t* h, int* depth) {
  // The checks here are EXPECT, not ASSERT, because ASSERT returns void and this function returns
  // a value. Reading therefore goes on after a mismatch, and later steps must guard their own
  // bounds.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "8BPS");
  EXPECT_EQ(be(b, 4, 2), 1u);
  EXPECT_EQ(be(b, 12, 2), 3u);
  *h = be(b, 14, 4);
  *w = be(b, 18, 4);
  *depth = static_cast<int>(be(b, 22, 2));
  EXPECT_EQ(be(b, 24, 2), 3u);
  EXPECT_EQ(be(b, 26, 4), 0u);
  // The resources take 28 bytes from offset 34, which puts the next length field at 62, the
  // compression code at 66 and the pixel data at 68.
  EXPECT_EQ(be(b, 30, 4), 28u);
  EXPECT_EQ(be(b, 62, 4), 0u);
  const std::uint32_t compression = be(b, 66, 2);
  const std::size_t pixels = std::size_t{*w} * *h;
  std::vector<std::uint16_t> out(pixels * 3);
  std::size_t pos = 68;
  if (compression == 0) {
    EXPECT_EQ(*depth, 16);
    EXPECT_EQ(b.size(), 68 + pixels * 6);
    // Planes are stored one after another, all of channel 0 first, while the result is
    // interleaved: pixel i of channel c lands at i * 3 + c.
    for (int c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < pixels; ++i, pos += 2) {
        out[i * 3 + c] = static_cast<std::uint16_t>(be(b, pos, 2));
      }
    }
    return out;
  }
  EXPECT_EQ(compression, 1u);
  EXPECT_EQ(*depth, 8);
  // One two-byte length per row and channel comes before any packed data, ordered by channel and
  // then row. With h = 2, row 1 of channel 2 is entry 5.
  std::vector<std::size_t> counts(std::size_t{3} * *h);
  for (auto& n : counts) n = be(b, pos, 2), pos += 2;
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t y = 0; y < *h; ++y) {
      const std::size_t n = counts[c * *h + y];
      EXPECT_LE(pos + n, b.size());
      // The expectation above only records the failure, so this return is what keeps unpackbits
      // inside the buffer.
      if (pos + n > b.size()) return {};
      const auto row = unpackbits(b.data() + pos, n);
      EXPECT_EQ(row.size(), *w) << "channel " << c << " row " << y;
      // Clamped so that a row decoding to too many bytes cannot spill into the next row or past
      // the end of the result.
      for (std::size_t x = 0; x < std::min<std::size_t>(row.size(), *w); ++x) {
        out[(std::size_t{y} * *w + x) * 3 + c] = row[x];
      }
      pos += n;
    }
  }
  EXPECT_EQ(pos, b.size()) << "data follows the last row";
  return out;
}

// ------------------------------------------------------------ fixtures

std::vector<std::uint16_t> noise(std::uint32_t w, std::uint32_t h, unsigned levels) {
  std::vector<std::uint16_t> v(std::size_t{w} * h * 3);
  std::uint32_t x = w * 31 + h;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    // Samples sit on `levels` evenly spaced steps with a varying low byte. With 2 levels the high
    // byte is only 0x00 or 0x80, so 8-bit rows contain runs although the 16-bit values differ.
    // `levels` must lie between 1 and 65536, or a division by zero or a step of zero results.
    s = static_cast<std::uint16_t>((x >> 16) % levels * (65536 / levels) + (x & 0xFF));
  }
  return v;
}

// Every channel of every row reads a, b, b, a, b, b, ...: a one-byte literal
// before each two-byte run, PackBits' largest output.
std::vector<std::uint16_t> worst_case(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint16_t> v(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    // The pattern restarts at each row because i % w is the column, so widths that are not a
    // multiple of three still begin every row with the lone byte.
    const std::uint16_t s = (i % w) % 3 == 0 ? 0x1000 : 0x2000;
    v[3 * i] = v[3 * i + 1] = v[3 * i + 2] = s;
  }
  return v;
}

// The 8-bit export is expected to truncate, not round: 0x12FF becomes 0x12, where rounding would
// give 0x13.
std::vector<std::uint16_t> high_bytes(std::vector<std::uint16_t> v) {
  for (auto& s : v) s = static_cast<std::uint16_t>(s >> 8);
  return v;
}

struct RoundTrip {
  const char* name;
  std::uint32_t w, h;
  std::vector<std::uint16_t> samples;
};

TEST(WritePsd, DecodesBackExactlyAtBothDepths) {
  const RoundTrip cases[] = {
      {"one pixel", 1, 1, {0x12FF, 0x5678, 0x9ABC}},
      {"noise", 37, 23, noise(37, 23, 65536)},
      {"few levels: long runs", 300, 7, noise(300, 7, 2)},
      {"flat", 200, 100, std::vector<std::uint16_t>(200 * 100 * 3, 0xABCD)},
      {"worst case for PackBits", 301, 2, worst_case(301, 2)},
      {"widest accepted", 30000, 1, worst_case(30000, 1)},
  };
  for (const RoundTrip& c : cases) {
    for (const bool sixteen : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << (sixteen ? 16 : 8) << " bits");
      std::uint32_t w = 0, h = 0;
      int depth = 0;
      const auto back = read_psd(written(c.samples, c.w, c.h, sixteen), &w, &h, &depth);
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
      EXPECT_EQ(depth, sixteen ? 16 : 8);
      EXPECT_EQ(back, sixteen ? c.samples : high_bytes(c.samples));
    }
  }
}

TEST(WritePsd, StartsWithTheFixedPrefix) {
  const auto bytes = written(std::vector<std::uint16_t>(200 * 100 * 3), 200, 100, false);
  // Height comes before width: 0x64 is 100 and 0xC8 is 200. The unequal sides would expose a swap.
  const std::vector<std::uint8_t> prefix = {
      0x38, 0x42, 0x50, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
      0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x38, 0x42, 0x49, 0x4D, 0x03, 0xED, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x10, 0x00, 0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x48,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  ASSERT_EQ(prefix.size(), 68u);
  ASSERT_GE(bytes.size(), 68u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 68), prefix);
  const auto block = psd_resolution_block();
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()),
            std::vector<std::uint8_t>(prefix.begin() + 34, prefix.begin() + 62));
}

TEST(WritePsd, StoresSixteenBitPlanesRaw) {
  const auto bytes = written({0x1234, 0x5678, 0x9ABC}, 1, 1, true);
  // 68 bytes of prefix plus three two-byte samples. The last eight bytes are then the compression
  // code 0 and the samples, high byte first.
  ASSERT_EQ(bytes.size(), 74u);
  EXPECT_EQ(bytes[23], 16);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

// ------------------------------------------------------------ PackBits

std::vector<std::uint8_t> packbits(const std::vector<std::uint8_t>& channel_bytes) {
  std::vector<std::uint16_t> row;
  for (const std::uint8_t b : channel_bytes) {
    // The byte under test goes into the high half of channel 1, with different values in its low
    // half and in both neighbours. Reading the wrong channel or the wrong half would change the
    // output.
    row.insert(row.end(), {0, static_cast<std::uint16_t>(b << 8 | 0x7F), 0xFFFF});
  }
  std::vector<std::uint8_t> scratch(channel_bytes.size());
  std::vector<std::uint8_t> out = {0xEE};  // cleared first
  packbits_channel_row(row, 1, scratch, out);
  return out;
}

TEST(PackbitsChannelRow, EncodesRunsAndLiterals) {
  std::vector<std::uint8_t> equal129(129, 7);
  std::vector<std::uint8_t> distinct130(130);
  for (std::size_t i = 0; i < distinct130.size(); ++i)
    distinct130[i] = static_cast<std::uint8_t>(i);
  // A literal of 128 bytes, then one of the last two.
  std::vector<std::uint8_t> literal128;
  literal128.push_back(0x7F);
  for (int i = 0; i < 128; ++i) literal128.push_back(static_cast<std::uint8_t>(i));
  for (const int b : {0x01, 128, 129}) literal128.push_back(static_cast<std::uint8_t>(b));
  // A packet covers at most 128 bytes: 129 equal bytes give 0x81 (128 copies) and a one-byte
  // literal. Even a run of two ends a literal, so 1 2 2 3 becomes three packets.
  const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> cases[] = {
      {{5, 5, 5, 5}, {0xFD, 0x05}},
      {{1, 2, 3}, {0x02, 0x01, 0x02, 0x03}},
      {{1, 2, 2, 3}, {0x00, 0x01, 0xFF, 0x02, 0x00, 0x03}},
      {equal129, {0x81, 7, 0x00, 7}},
      {{9}, {0x00, 9}},
      {{4, 4}, {0xFF, 4}},
      {distinct130, literal128},
      {{}, {}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::Message() << in.size() << " bytes");
    EXPECT_EQ(packbits(in), want);
  }
}

// Random rows over small alphabets: the output decodes to the row, no literal
// holds two equal neighbours, and the size stays within the stated capacity.
TEST(PackbitsChannelRow, DecodesBackAndStaysWithinItsCapacity) {
  std::uint32_t x = 1;
  for (int trial = 0; trial < 400; ++trial) {
    // Widths run from 1 to 300 and alphabets from 1 to 4, where an alphabet of 1 makes the whole
    // row one run. Trials from 300 on repeat the first widths with new data, since x carries over.
    const std::size_t width = 1 + trial % 300;
    const unsigned alphabet = 1 + trial % 4;
    std::vector<std::uint8_t> row(width);
    for (auto& b : row) {
      x = x * 1664525u + 1013904223u;
      // Taken from the high bits because the low bits of this kind of generator repeat after a few
      // steps.
      b = static_cast<std::uint8_t>((x >> 20) % alphabet);
    }
    const auto out = packbits(row);
    ASSERT_EQ(unpackbits(out.data(), out.size()), row);
    ASSERT_LE(out.size(), packbits_row_capacity(width));
    for (std::size_t i = 0; i < out.size();) {
      const auto n = static_cast<std::int8_t>(out[i]);
      if (n < 0) {
        i += 2;
        continue;
      }
      // A literal with header n holds n + 1 bytes, from i + 1 to i + n + 1, which makes n
      // neighbouring pairs. The whole packet is n + 2 bytes long.
      for (int k = 1; k <= n; ++k) ASSERT_NE(out[i + k], out[i + k + 1]);
      i += static_cast<std::size_t>(n) + 2;
    }
  }
}

// The usual PackBits bound of width + width / 128 + 1 is too small here: 1 2 2 3
// takes six bytes. The a b b pattern reaches the real worst case.
TEST(PackbitsChannelRow, WorstCaseFitsTheCapacityAndTheTable) {
  const std::size_t width = 30000;
  std::vector<std::uint16_t> row = worst_case(30000, 1);
  std::vector<std::uint8_t> scratch(width), out;
  packbits_channel_row(row, 0, scratch, out);
  // 30000 bytes are 10000 groups of a b b, each taking two bytes for the literal and two for the
  // run.
  EXPECT_EQ(out.size(), 40000u);
  EXPECT_LE(out.size(), packbits_row_capacity(width));
  // The file stores each row's packed length in two bytes, so a longer row could not be recorded.
  EXPECT_LE(out.size(), 65535u);
}

TEST(PackbitsChannelRow, RejectsMismatchedBuffers) {
  // Nine samples are three pixels, so a scratch buffer of two is refused. The second call has a
  // fitting buffer, leaving the channel index 3 as the only error.
  std::vector<std::uint16_t> row(9);
  std::vector<std::uint8_t> scratch(2), out;
  EXPECT_THROW(packbits_channel_row(row, 0, scratch, out), InvariantError);
  std::vector<std::uint8_t> fits(3);
  EXPECT_THROW(packbits_channel_row(row, 3, fits, out), InvariantError);
}

// ------------------------------------------------------------ errors

TEST(WritePsd, RefusesSizesAndCountsBeforeWriting) {
  struct Case {
    std::uint32_t w, h;
    std::size_t samples;
    const char* text;
  };
  // The second and third cases also have an empty buffer, yet expect the size message: dimensions
  // are checked before the sample count. A zero side is reported with the same text as an
  // oversized one.
  const Case cases[] = {
      {30001, 100, 30001u * 100 * 3, "image is too large for psd: 30001x100"},
      {100, 30001, 0, "image is too large for psd: 100x30001"},
      {0, 5, 0, "image is too large for psd: 0x5"},
      {20, 10, 20 * 10 * 3 - 1, "pixel buffer length 599 does not match 20x10x3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MemoryOut out;
    const std::vector<std::uint16_t> samples(c.samples);
    const auto r = write_psd(out.take(), samples, c.w, c.h, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(out.bytes().empty());
  }
}

TEST(WritePsd, ReportsAFileThatRefusesTheBytes) {
  const std::string want = FormatsError::io_errno(ENOSPC).text();
  // The small file fits in the 8192-byte buffer, so the refusal shows only when it is flushed; the
  // large one overflows the buffer while rows are still being written.
  for (const std::uint32_t side : {2u, 400u}) {
    for (const bool sixteen : {false, true}) {
      FilePtr full(std::fopen("/dev/full", "wb"));
      if (!full) GTEST_SKIP() << "/dev/full is not available";
      std::setvbuf(full.get(), nullptr, _IOFBF, 8192);
      const auto r = write_psd(std::move(full), noise(side, side, 4), side, side, sixteen);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), want);
    }
  }
}

}  // namespace encode_psd_tests
}  // namespace lumivane::formats
