// BMP through stb_image (Debian's libstb holds the implementation), and two
// layouts stb refuses that photo tools write: run-length coded palette files
// (RLE8, RLE4), read by our own decoder below, and 16/24/32-bit files with a
// colour table before the pixels, which stb reads through a stream that
// leaves the table out. stb picks its decoder by content and knows many
// formats, so it is only ever handed streams that start with "BM", which none
// of its other decoders accept.
#include <stb/stb_image.h>

#include <sys/types.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/byte_reader.hpp"
#include "formats/decode.hpp"

namespace lumivane::formats {
namespace {

// The fixed start of a file with an info header (40 bytes or longer), as far
// as our own paths read it; stb reads the rest.
struct BmpHeader {
  std::uint32_t pixels = 0;       // offset of the pixel data from the start
  std::uint32_t header_size = 0;  // of the info header
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows stored top-down
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colours = 0;  // entries of the colour table; 0: as many as the bits allow
};

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitfields = 3;
constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;
// The longest header stb reads: the V5 info header, or an info header with
// its three masks behind it.
constexpr std::size_t kMostHeader = kFileHeader + 124;

// What the stream handed to stb is: the file from `start`, or, for a file
// with a colour table stb would refuse, the headers (their pixel offset
// mended) followed by the file from its pixels.
struct BmpInput {
  std::FILE* file;
  off_t start;
  bool past_end;  // stb asked for bytes beyond the end of the file
  std::array<std::uint8_t, kMostHeader> head{};
  std::size_t head_size = 0;  // 0: the file as it is
  std::size_t head_at = 0;    // bytes of `head` already read
  off_t pixels = 0;           // where the file goes on after `head`
};

// Moves from the end of `head` to the pixels the first time stb reads past it.
bool leave_head(BmpInput& in) {
  if (in.head_size == 0 || in.head_at != in.head_size) return true;
  in.head_size = 0;
  return fseeko(in.file, in.pixels, SEEK_SET) == 0;
}

int read_cb(void* user, char* data, int size) {
  auto* in = static_cast<BmpInput*>(user);
  if (size <= 0) return 0;
  if (in->head_at < in->head_size) {
    const std::size_t n = std::min(static_cast<std::size_t>(size), in->head_size - in->head_at);
    std::memcpy(data, in->head.data() + in->head_at, n);
    in->head_at += n;
    return static_cast<int>(n);
  }
  if (!leave_head(*in)) {
    in->past_end = true;
    return 0;
  }
  const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(size), in->file);
  // stb reads ahead in small blocks, so a short read at the end is normal;
  // a read that gets nothing means it needed data that is not there (stb
  // would quietly decode zeros).
  if (n == 0) in->past_end = true;
  return static_cast<int>(n);
}
void skip_cb(void* user, int n) {
  auto* in = static_cast<BmpInput*>(user);
  if (n <= 0) return;
  if (in->head_at < in->head_size) {
    const std::size_t in_head = std::min(static_cast<std::size_t>(n), in->head_size - in->head_at);
    in->head_at += in_head;
    n -= static_cast<int>(in_head);
    if (n == 0) return;
  }
  if (leave_head(*in)) fseeko(in->file, n, SEEK_CUR);
}
int eof_cb(void* user) {
  auto* in = static_cast<BmpInput*>(user);
  if (in->head_at < in->head_size) return 0;
  return std::feof(in->file) || std::ferror(in->file);
}

constexpr stbi_io_callbacks kCallbacks = {read_cb, skip_cb, eof_cb};

struct StbFree {
  void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

FormatsError stb_error() {
  const char* reason = stbi_failure_reason();
  return FormatsError::image(reason ? reason : "BMP decoding failed");
}

FormatsError corrupt() { return FormatsError::image("Corrupt BMP"); }

// The headers at the stream's start, kept in `in.head` for a stream that
// leaves out a colour table; nothing for files without an info header.
std::optional<BmpHeader> read_header(BmpInput& in) {
  const std::size_t got = std::fread(in.head.data(), 1, in.head.size(), in.file);
  if (fseeko(in.file, in.start, SEEK_SET) != 0) return std::nullopt;
  ByteReader r(std::span<const std::uint8_t>(in.head.data(), got), ByteOrder::Little);
  BmpHeader h;
  if (!r.seek(10)) return std::nullopt;
  const auto pixels = r.u32();
  const auto header_size = r.u32();
  const auto width = r.u32();
  const auto height = r.u32();
  const auto planes = r.u16();
  const auto bits = r.u16();
  const auto compression = r.u32();
  if (!pixels || !header_size || !width || !height || !planes || !bits || !compression ||
      *header_size < kInfoHeader || *planes != 1 || !r.seek(46)) {
    return std::nullopt;
  }
  const auto colours = r.u32();
  if (!colours) return std::nullopt;
  h.pixels = *pixels;
  h.header_size = *header_size;
  h.width = static_cast<std::int32_t>(*width);
  h.height = static_cast<std::int32_t>(*height);
  h.bits = *bits;
  h.compression = *compression;
  h.colours = *colours;
  return h;
}

bool run_length_coded(const BmpHeader& h) {
  return h.compression == kRle8 || h.compression == kRle4;
}

// Where the headers end and the pixels would start for stb, which reads the
// three masks of a BITFIELDS file behind a 40-byte info header.
std::size_t headers_end(const BmpHeader& h) {
  const bool masks = h.header_size == kInfoHeader && h.compression == kBitfields;
  return kFileHeader + h.header_size + (masks ? 12 : 0);
}

// Sets `in` up to leave out the colour table of a 16/24/32-bit file, which
// stb takes for a corrupt pixel offset.
void skip_colour_table(BmpInput& in, const BmpHeader& h) {
  if (h.bits < 16 || (h.compression != kRgb && h.compression != kBitfields)) return;
  const std::size_t end = headers_end(h);
  if (end > in.head.size() || h.pixels <= end) return;
  const auto mended = static_cast<std::uint32_t>(end);
  for (std::size_t i = 0; i < 4; ++i)
    in.head[10 + i] = static_cast<std::uint8_t>(mended >> (8 * i));
  in.head_size = end;
  in.head_at = 0;
  in.pixels = in.start + static_cast<off_t>(h.pixels);
}

// The stored size of a run-length coded file, which is stored bottom-up.
Result<ImageSize, FormatsError> rle_size(const BmpHeader& h) {
  if (h.height < 0) return err(corrupt());  // the format has no top-down run-length files
  if (h.width == 0 || h.height == 0) return err(FormatsError::image(kImageHasZeroSide));
  if (h.width < 0) return err(corrupt());
  return ImageSize{static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height)};
}

// Size from the header; refuses streams that are not BMP.
Result<ImageSize, FormatsError> read_bmp_size(BmpInput& in, std::optional<BmpHeader>& header) {
  char magic[2] = {0, 0};
  if (std::fread(magic, 1, 2, in.file) != 2 || magic[0] != 'B' || magic[1] != 'M') {
    return err(FormatsError::image("not a BMP file"));
  }
  if (fseeko(in.file, in.start, SEEK_SET) != 0) return err(FormatsError::image("BMP seek failed"));
  header = read_header(in);
  if (header && run_length_coded(*header)) return rle_size(*header);
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_callbacks(&kCallbacks, &in, &w, &h, &comp)) return err(stb_error());
  // A negative height marks rows stored top-down.
  const std::uint32_t height =
      h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
  if (w <= 0 || height == 0) return err(FormatsError::image(kImageHasZeroSide));
  return ImageSize{static_cast<std::uint32_t>(w), height};
}

// The bytes of a file read in blocks; false past its end.
class BlockReader {
 public:
  explicit BlockReader(std::FILE* file) : file_(file) {}
  bool next(std::uint8_t& byte) {
    if (at_ == size_) {
      size_ = std::fread(block_.data(), 1, block_.size(), file_);
      at_ = 0;
      if (size_ == 0) return false;
    }
    byte = block_[at_++];
    return true;
  }

 private:
  std::FILE* file_;
  std::array<std::uint8_t, 16384> block_{};
  std::size_t size_ = 0;
  std::size_t at_ = 0;
};

using Palette = std::array<std::array<std::uint8_t, 3>, 256>;

// The colour table behind the info header, as RGB; entries past the table
// stay black.
Result<Palette, FormatsError> read_palette(std::FILE* file, off_t start, const BmpHeader& h) {
  const std::uint32_t most = 1u << h.bits;
  const std::uint32_t entries = h.colours == 0 ? most : h.colours;
  const std::uint64_t table = kFileHeader + std::uint64_t{h.header_size};
  if (entries > most || table + std::uint64_t{entries} * 4 > h.pixels) return err(corrupt());
  if (fseeko(file, start + static_cast<off_t>(table), SEEK_SET) != 0) return err(corrupt());
  Palette palette{};
  std::array<std::uint8_t, 4> bgrx{};
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (std::fread(bgrx.data(), 1, 4, file) != 4) {
      return err(FormatsError::image("BMP pixel data ends early"));
    }
    palette[i] = {bgrx[2], bgrx[1], bgrx[0]};
  }
  return palette;
}

// A run-length coded picture as it is drawn: lines from the bottom up, each
// from the left; pixels the codes skip (a jump, a line ended early) stay
// black, and pixels past the picture's edges are dropped.
class RleCanvas {
 public:
  RleCanvas(ImageSize size, const Palette& palette)
      : size_(size), palette_(palette), rgb_(std::size_t{size.width} * size.height * 3, 0) {}

  void put(std::uint8_t index) {
    if (x_ < size_.width && line_ < size_.height) {
      const std::size_t row = size_.height - 1 - line_;
      std::memcpy(rgb_.data() + (row * size_.width + x_) * 3, palette_[index].data(), 3);
    }
    ++x_;
  }
  void end_line() {
    x_ = 0;
    ++line_;
  }
  void jump(std::uint32_t dx, std::uint32_t dy) {
    x_ += dx;
    line_ += dy;
  }
  // Whether every line was reached, so a file without its end code is whole.
  bool complete() const noexcept { return line_ >= size_.height; }
  std::span<const std::uint8_t> row(std::uint32_t y) const {
    const std::size_t stride = std::size_t{size_.width} * 3;
    return std::span<const std::uint8_t>(rgb_).subspan(y * stride, stride);
  }

 private:
  ImageSize size_;
  const Palette& palette_;
  std::vector<std::uint8_t> rgb_;
  std::uint64_t x_ = 0;
  std::uint64_t line_ = 0;
};

// The pixels of an RLE8 (`nibbles` false) or RLE4 stream: a pair (n, v) draws
// n pixels of v (RLE4: its two halves in turn); (0, 0) ends a line, (0, 1) the
// picture, (0, 2, dx, dy) jumps, and (0, n ≥ 3) is followed by n pixels as
// they are, padded to whole 16-bit words. False when the data ends before the
// picture does.
bool decode_runs(BlockReader& in, bool nibbles, RleCanvas& canvas) {
  std::uint8_t count = 0, value = 0;
  for (;;) {
    if (!in.next(count) || !in.next(value)) return canvas.complete();
    if (count != 0) {
      for (unsigned i = 0; i < count; ++i) {
        canvas.put(nibbles ? static_cast<std::uint8_t>(i % 2 == 0 ? value >> 4 : value & 15)
                           : value);
      }
      continue;
    }
    if (value == 0) {
      canvas.end_line();
    } else if (value == 1) {
      return true;
    } else if (value == 2) {
      std::uint8_t dx = 0, dy = 0;
      if (!in.next(dx) || !in.next(dy)) return false;
      canvas.jump(dx, dy);
    } else {
      const unsigned bytes = nibbles ? (value + 1u) / 2 : value;
      std::uint8_t byte = 0;
      for (unsigned i = 0; i < bytes; ++i) {
        if (!in.next(byte)) return false;
        if (!nibbles) {
          canvas.put(byte);
          continue;
        }
        canvas.put(static_cast<std::uint8_t>(byte >> 4));
        if (2 * i + 1 < value) canvas.put(static_cast<std::uint8_t>(byte & 15));
      }
      if (bytes % 2 != 0 && !in.next(byte)) return false;
    }
  }
}

Result<void, FormatsError> decode_rle(BmpInput& in, const BmpHeader& h, ImageSize size,
                                      RowSink& sink, Orientation code) {
  const bool nibbles = h.compression == kRle4;
  if (h.bits != (nibbles ? 4 : 8)) return err(corrupt());
  const auto palette = read_palette(in.file, in.start, h);
  if (!palette) return err(palette.error());
  if (fseeko(in.file, in.start + static_cast<off_t>(h.pixels), SEEK_SET) != 0) {
    return err(corrupt());
  }
  RleCanvas canvas(size, *palette);
  BlockReader reader(in.file);
  if (!decode_runs(reader, nibbles, canvas)) {
    return err(FormatsError::image("BMP pixel data ends early"));
  }
  if (auto begun = sink.begin(size.width, size.height, code); !begun) return begun;
  for (std::uint32_t y = 0; y < size.height; ++y) sink.row8(y, canvas.row(y));
  return Ok{};
}

Result<void, FormatsError> decode_stb(BmpInput& in, ImageSize size, RowSink& sink,
                                      Orientation code) {
  int w = 0, h = 0, comp = 0;
  const std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_callbacks(&kCallbacks, &in, &w, &h, &comp, 3));
  if (!pixels) return err(stb_error());
  if (in.past_end) return err(FormatsError::image("BMP pixel data ends early"));
  if (static_cast<std::uint32_t>(w) != size.width || static_cast<std::uint32_t>(h) != size.height) {
    return err(FormatsError::image("BMP size changed while reading"));
  }
  if (auto begun = sink.begin(size.width, size.height, code); !begun) return begun;
  const std::size_t per_row = std::size_t{size.width} * 3;
  const std::span<const std::uint8_t> all(pixels.get(), per_row * size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) sink.row8(y, all.subspan(y * per_row, per_row));
  return Ok{};
}

// stb reads the whole picture into memory of the size the header claims,
// and finds a file cut short only once it has filled that memory with
// zeros: an uncompressed picture whose rows the file cannot hold is
// refused before. Compressed ones are left to stb.
Result<void, FormatsError> rows_fit_file(BmpInput& in, ImageSize size) {
  std::array<std::uint8_t, 34> header{};
  if (fseeko(in.file, in.start, SEEK_SET) != 0) return err(FormatsError::image("BMP seek failed"));
  const std::size_t got = std::fread(header.data(), 1, header.size(), in.file);
  ByteReader r(std::span<const std::uint8_t>(header.data(), got), ByteOrder::Little);
  const auto at = [&r](std::uint64_t offset, bool wide) -> std::uint32_t {
    if (!r.seek(offset)) return 0;
    return wide ? r.u32().value_or(0) : r.u16().value_or(0);
  };
  const std::uint64_t offset = at(10, true);
  const std::uint32_t info = at(14, true);
  // The bits a pixel sit where the info header's kind puts them: at 28 from
  // Windows 3 on, at 24 in the OS/2 core header of 12 bytes. A header cut
  // short is stb's to refuse (it reads 0 here).
  constexpr std::uint32_t kCoreHeader = 12;
  const std::uint32_t bits = info >= kInfoHeader && got >= 34   ? at(28, false)
                             : info == kCoreHeader && got >= 26 ? at(24, false)
                                                                : 0;
  const std::uint32_t compression = info >= kInfoHeader ? at(30, true) : 0;
  if (bits == 0 || (compression != kRgb && compression != kBitfields)) return Ok{};
  const std::uint64_t stride = (std::uint64_t{size.width} * bits + 31) / 32 * 4;
  if (fseeko(in.file, 0, SEEK_END) != 0) return err(FormatsError::image("BMP seek failed"));
  const off_t end = ftello(in.file);
  const std::uint64_t held = end > in.start ? static_cast<std::uint64_t>(end - in.start) : 0;
  if (held < offset + stride * size.height) {
    return err(FormatsError::image("BMP pixel data ends early"));
  }
  return Ok{};
}

}  // namespace

Result<ImageSize, FormatsError> probe_bmp(std::FILE* file) {
  BmpInput in{file, ftello(file), false};
  std::optional<BmpHeader> header;
  return read_bmp_size(in, header);
}

Result<void, FormatsError> decode_bmp(std::FILE* file, RowSink& sink, Orientation code,
                                      const DecodeLimits& limits) {
  BmpInput in{file, ftello(file), false};
  std::optional<BmpHeader> header;
  const auto size = read_bmp_size(in, header);
  if (!size) return err(size.error());
  if (auto fits = check_limits(size->width, size->height, 2, limits); !fits) return fits;
  if (header && run_length_coded(*header)) return decode_rle(in, *header, *size, sink, code);
  if (auto held = rows_fit_file(in, *size); !held) return held;
  if (fseeko(file, in.start, SEEK_SET) != 0) return err(FormatsError::image("BMP seek failed"));
  in.past_end = false;
  if (header) skip_colour_table(in, *header);
  return decode_stb(in, *size, sink, code);
}

}  // namespace lumivane::formats
