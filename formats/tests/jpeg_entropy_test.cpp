// The Huffman decoding of a scan in pieces side by side: every coefficient
// as libjpeg's own decoder gives it, whatever the pieces, or nothing where
// libjpeg would have had a word to say about the data.
#include "formats/jpeg_entropy.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jpegint.h>
// clang-format on

#include "formats/tests/read_fixtures.hpp"

namespace lumivane::formats {
namespace jpeg_entropy_tests {

using testing::Bytes;

// JBLOCK is an array type, which a vector cannot hold as its element; the struct makes it one that
// can be copied and zeroed with Block{}.
struct Block {
  JBLOCK c;
};

// Noise over gradients, `grain` bits of it: the more, the more and the
// larger the coefficients, and the longer the codes.
Rgb8Image noisy(std::uint32_t width, std::uint32_t height, unsigned grain) {
  Rgb8Image image{std::vector<std::uint8_t>(std::size_t{width} * height * 3), width, height};
  // The fixed seed makes the picture the same on every run, so a failure can be repeated.
  std::uint32_t seed = 777;
  for (std::size_t i = 0; i < image.rgb.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t x = i / 3 % width;
    const std::size_t y = i / 3 / width;
    // The shift keeps the top `grain` bits of the generator: a grain of 6 adds 0 to 63. The sum
    // wraps at 256, which puts hard edges into the gradients. `grain` must be 1 to 32, since a
    // shift by 32 is undefined.
    image.rgb[i] =
        static_cast<std::uint8_t>((x + 2 * y + (i % 3) * 40 + (seed >> (32 - grain))) & 0xff);
  }
  return image;
}

// `pub` must stay the first member: the handlers get only the jpeg_error_mgr pointer and cast it
// back to Quiet.
struct Quiet {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool warned = false;
};

// libjpeg does not expect error_exit to return, so this jumps to the setjmp made last, whose
// function must still be running.
[[noreturn]] void quiet_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<Quiet*>(cinfo->err)->jump, 1);
}
// libjpeg passes a negative level for warnings about damaged data and zero or more for trace
// messages, which are dropped here.
void quiet_message(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<Quiet*>(cinfo->err)->warned = true;
}

// A file's header read and its decompression started, for both decoders.
class Started {
 public:
  explicit Started(const Bytes& bytes) {
    // The error manager has to be in place before jpeg_create_decompress, which already reports
    // through it. The bytes are not copied by libjpeg's memory source, so they must outlive this
    // object.
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = quiet_exit;
    errors_.pub.emit_message = quiet_message;
    jpeg_create_decompress(&cinfo_);
    ok_ = start(bytes);
  }
  ~Started() { jpeg_destroy_decompress(&cinfo_); }
  // cinfo_.err points into this very object, so a copy would report to the original's errors_.
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool ok() const { return ok_; }
  const jpeg_decompress_struct& cinfo() const { return cinfo_; }

  // libjpeg's coefficients of every MCU, blocks_in_MCU blocks each; empty
  // when it failed or warned on the way.
  std::vector<Block> libjpeg_mcus() {
    std::vector<Block> out;
    // `warned` is kept from the header stage on, so a warning given while starting empties the
    // result too. The call uses up the scan: a second one would not begin at the first MCU.
    if (!read_all(out) || errors_.warned) out.clear();
    return out;
  }

 private:
  bool start(const Bytes& bytes) {
    // Each method that calls libjpeg sets its own jump target, because a target is dead once the
    // function that set it has returned.
    if (setjmp(errors_.jump)) return false;
    jpeg_mem_src(&cinfo_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo_, TRUE);
    // Raw output leaves out upsampling and colour conversion, which play no part in comparing
    // coefficients.
    cinfo_.raw_data_out = TRUE;
    jpeg_start_decompress(&cinfo_);
    return true;
  }
  bool read_all(std::vector<Block>& out) {
    if (setjmp(errors_.jump)) return false;
    const std::size_t per = static_cast<std::size_t>(cinfo_.blocks_in_MCU);
    const std::size_t total = std::size_t{cinfo_.MCU_rows_in_scan} * cinfo_.MCUs_per_row;
    // The blocks must start as zeros, because libjpeg's Huffman decoder stores only the nonzero
    // coefficients. At 4:2:0 a 301 × 203 picture has 19 × 13 = 247 MCUs of 6 blocks, 1482 in all.
    out.assign(total * per, Block{});
    JBLOCKROW mcu[D_MAX_BLOCKS_IN_MCU];
    for (std::size_t m = 0; m < total; ++m) {
      for (std::size_t b = 0; b < per; ++b) mcu[b] = &out[m * per + b].c;
      if (!(*cinfo_.entropy->decode_mcu)(&cinfo_, mcu)) return false;
    }
    return true;
  }

  jpeg_decompress_struct cinfo_{};
  Quiet errors_{};
  bool ok_ = false;
};

// Every MCU the pieces give, blocks_in_MCU blocks each.
std::vector<Block> piece_mcus(const ScanCoefficients& c, int blocks_in_mcu) {
  const auto per = static_cast<std::size_t>(blocks_in_mcu);
  std::vector<Block> out(c.mcu_count() * per, Block{});
  JBLOCKROW mcu[D_MAX_BLOCKS_IN_MCU];
  for (std::size_t m = 0; m < c.mcu_count(); ++m) {
    for (std::size_t b = 0; b < per; ++b) mcu[b] = &out[m * per + b].c;
    c.put_mcu(m, mcu);
  }
  return out;
}

// The sizes are compared first so that memcmp stays inside both lists. Two empty lists are the
// same, so the tests check apart that libjpeg's is not empty.
bool same(const std::vector<Block>& a, const std::vector<Block>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Block)) == 0;
}

struct Case {
  const char* name;
  std::uint32_t width, height;
  unsigned grain;
  testing::JpegOptions options;
};

TEST(ScanCoefficients, EveryPieceCountGivesLibjpegsCoefficients) {
  const Case cases[] = {
      {"4:2:0", 301, 203, 6, {.luma_h = 2, .luma_v = 2}},
      {"4:4:4", 190, 170, 5, {}},
      {"4:2:2", 255, 129, 6, {.luma_h = 2, .luma_v = 1}},
      {"4:4:0", 160, 250, 6, {.luma_h = 1, .luma_v = 2}},
      {"grey", 333, 300, 7, {.grey = true}},
      {"4:2:0, tables made for the picture",
       300,
       200,
       6,
       {.luma_h = 2, .luma_v = 2, .optimize = true}},
      {"4:4:4, coarse", 400, 300, 8, {.quality = 60}},
      {"4:2:0, strong noise: long codes", 640, 480, 8, {.quality = 100, .luma_h = 2, .luma_v = 2}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = testing::encode_jpeg(noisy(c.width, c.height, c.grain), c.options);
    Started libjpeg(bytes);
    ASSERT_TRUE(libjpeg.ok()) << c.name;
    const std::vector<Block> want = libjpeg.libjpeg_mcus();
    ASSERT_FALSE(want.empty()) << c.name;
    for (const std::uint32_t pieces : {2u, 3u, 5u, 8u, 13u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(pieces) + " pieces");
      // A decoder of its own for each count, since the one above has been read to the end.
      Started started(bytes);
      ASSERT_TRUE(started.ok());
      const auto got = ScanCoefficients::decode(started.cinfo(), bytes, pieces, 1024);
      ASSERT_TRUE(got);
      // Without this check a run that quietly used fewer pieces would still match libjpeg and
      // leave the split untested.
      EXPECT_EQ(got->pieces(), pieces);
      EXPECT_TRUE(same(piece_mcus(*got, started.cinfo().blocks_in_MCU), want));
    }
  }
}

TEST(ScanCoefficients, DeclinesWhatItDoesNotShareOut) {
  const Rgb8Image image = noisy(200, 160, 6);
  struct Declined {
    const char* name;
    Bytes bytes;
    std::uint32_t pieces;
    std::size_t min_piece_bytes;
  };
  const Declined cases[] = {
      {"restart markers", testing::encode_jpeg(image, {.restart_rows = 2}), 4, 1024},
      {"one piece", testing::encode_jpeg(image, {}), 1, 1024},
      {"too small for two pieces", testing::encode_jpeg(image, {}), 4, 1 << 20},
  };
  for (const Declined& d : cases) {
    Started started(d.bytes);
    // The file itself must start well, so that the refusal below comes from decode and not from a
    // broken header.
    ASSERT_TRUE(started.ok()) << d.name;
    EXPECT_FALSE(ScanCoefficients::decode(started.cinfo(), d.bytes, d.pieces, d.min_piece_bytes))
        << d.name;
  }
}

// Damaged data: nothing, or what libjpeg decodes without a warning.
TEST(ScanCoefficients, DamagedDataGivesLibjpegsCoefficientsOrNothing) {
  const Bytes original = testing::encode_jpeg(noisy(320, 320, 6), {.luma_h = 2, .luma_v = 2});
  struct Damage {
    const char* name;
    std::size_t at_percent;
    int kind;  // 0: flip 16 bytes, 1: cut there, 2: an end marker there, 3: zeros, 4: ff bytes
  };
  const Damage damages[] = {
      {"flipped near the start", 5, 0},      {"flipped in the middle", 50, 0},
      {"flipped near the end", 97, 0},       {"cut in the middle", 50, 1},
      {"cut before the end marker", 100, 1}, {"an end marker early", 60, 2},
      {"zeros in the middle", 40, 3},        {"fill bytes in the middle", 30, 4},
  };
  for (const Damage& d : damages) {
    Bytes bytes = original;
    // The floor of 700 puts the damage past the headers and into the scan; the ceiling spares the
    // two-byte end marker. At 100 percent the result is size − 2, so the cut there removes just
    // that marker.
    const std::size_t at =
        std::clamp<std::size_t>(bytes.size() * d.at_percent / 100, 700, bytes.size() - 2);
    switch (d.kind) {
      case 0:
        // The mask changes each byte it meets and can also forge a marker's first byte: 0xa5
        // becomes 0xff.
        for (std::size_t i = at; i < std::min(bytes.size() - 2, at + 16); ++i) bytes[i] ^= 0x5a;
        break;
      case 1: bytes.resize(at); break;
      case 2:
        bytes[at] = 0xff;
        bytes[at + 1] = 0xd9;
        break;
      case 3:
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size() - 2, at + 300)),
                  0);
        break;
      default:
        // Before a zero byte a run of ff counts as one data byte of 0xff; before another value it
        // is fill ahead of a marker.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + 6), 0xff);
    }
    for (const std::uint32_t pieces : {2u, 4u, 7u}) {
      SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(pieces) + " pieces");
      Started libjpeg(bytes);
      if (!libjpeg.ok()) continue;
      const std::vector<Block> want = libjpeg.libjpeg_mcus();
      Started started(bytes);
      const auto got = ScanCoefficients::decode(started.cinfo(), bytes, pieces, 1024);
      // Declining is a right answer for damaged data. Once coefficients are given, though, libjpeg
      // must have decoded the same bytes without a warning, or `want` is empty and the test fails.
      if (!got) continue;
      ASSERT_FALSE(want.empty());
      EXPECT_TRUE(same(piece_mcus(*got, started.cinfo().blocks_in_MCU), want));
    }
  }
}

}  // namespace jpeg_entropy_tests
}  // namespace lumivane::formats
