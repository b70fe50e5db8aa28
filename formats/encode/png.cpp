#include "formats/encode/png.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "formats/encode/deflate_blocks.hpp"
#include "formats/encode/ordered_pieces.hpp"

namespace lumivane::formats {
namespace {

// The largest IDAT payload, the size of a common decoder's stream buffer.
constexpr std::size_t kIdatBytes = 1048576;
// Uncompressed bytes per deflate piece (whole rows): large enough that the
// window restart costs nothing measurable, small enough that a wave of
// pieces in flight stays a small share of the image.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The chunks go straight to the file; the first refused write is kept.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::FILE* file) : file_(file) {}

  bool put(std::span<const std::uint8_t> bytes) {
    if (errno_ != 0) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      errno_ = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  }

  bool chunk(const char (&type)[5], std::span<const std::uint8_t> data) {
    const auto* type_bytes = reinterpret_cast<const std::uint8_t*>(type);
    // libdeflate's CRC-32, about twice zlib's speed: the chunks' checks run
    // on the one thread that writes while the others compress.
    std::uint32_t crc = libdeflate_crc32(0, type_bytes, 4);
    if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
    return put(be32(static_cast<std::uint32_t>(data.size()))) && put({type_bytes, 4}) &&
           put(data) && put(be32(crc));
  }

  int error() const noexcept { return errno_; }

  static std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }

 private:
  std::FILE* file_;
  int errno_ = 0;
};

// The zlib stream cut into IDAT chunks of at most kIdatBytes.
class IdatStream {
 public:
  explicit IdatStream(ChunkWriter& out) : out_(out) { pending_.reserve(kIdatBytes); }

  bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kIdatBytes - pending_.size());
      pending_.insert(pending_.end(), bytes.begin(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (pending_.size() == kIdatBytes && !flush()) return false;
    }
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    const bool ok = out_.chunk("IDAT", pending_);
    pending_.clear();
    return ok;
  }

 private:
  ChunkWriter& out_;
  std::vector<std::uint8_t> pending_;
};

// --------------------------------------------------------- row filters

// One row in PNG byte order: 16-bit samples most significant byte first,
// or the high byte of each sample.
void stored_row(const std::uint16_t* in, std::size_t samples, bool sixteen_bit,
                std::uint8_t* out) noexcept {
  if (sixteen_bit) {
    for (std::size_t i = 0; i < samples; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::uint8_t>(in[i] >> 8);
  }
}

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a});
  const int pb = std::abs(p - int{b});
  const int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// One filtered byte of filter `Type`, from the byte `x`, its left
// neighbour `a`, the byte above `b` and above-left `c`; answers its size,
// the byte read as signed.
template <int Type>
inline unsigned filter_byte(std::uint8_t x, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                            std::uint8_t* out) noexcept {
  std::uint8_t predicted = 0;
  if constexpr (Type == 1) predicted = a;
  if constexpr (Type == 2) predicted = b;
  if constexpr (Type == 3) predicted = static_cast<std::uint8_t>((int{a} + int{b}) / 2);
  if constexpr (Type == 4) predicted = paeth(a, b, c);
  const auto v = static_cast<std::uint8_t>(x - predicted);
  *out = v;
  return std::min<unsigned>(v, 256u - v);
}

// Sixteen bytes at a time, in the compiler's vector types (plain -O2 leaves
// these loops scalar): the bytes and their 16-bit widening.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Wide16 = std::int16_t __attribute__((vector_size(32)));
using Sums16 = std::uint16_t __attribute__((vector_size(32)));

inline Bytes16 load16(const std::uint8_t* p) noexcept {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int Type>
inline Bytes16 predict16(Bytes16 a, Bytes16 b, Bytes16 c) noexcept {
  if constexpr (Type == 0) {
    return Bytes16{};
  } else if constexpr (Type == 1) {
    return a;
  } else if constexpr (Type == 2) {
    return b;
  } else if constexpr (Type == 3) {
    return (a & b) + ((a ^ b) >> 1);  // the floor of the mean, without overflow
  } else {
    // Paeth in 16 bits: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |a + b - 2c|.
    const Wide16 wa = __builtin_convertvector(a, Wide16);
    const Wide16 wb = __builtin_convertvector(b, Wide16);
    const Wide16 wc = __builtin_convertvector(c, Wide16);
    const Wide16 da = wb - wc, db = wa - wc, dc = wa + wb - wc - wc;
    const Wide16 pa = da < 0 ? -da : da;
    const Wide16 pb = db < 0 ? -db : db;
    const Wide16 pc = dc < 0 ? -dc : dc;
    const Wide16 picked = ((pa <= pb) & (pa <= pc)) ? wa : (pb <= pc ? wb : wc);
    return __builtin_convertvector(picked, Bytes16);
  }
}

// Filter `Type` of `row` against `prior` (zeros for the first row) into
// `out`; answers the sum of the filtered bytes read as signed, the usual
// measure of how well a filter will compress. Every prediction reads the
// unfiltered rows only, so the bytes after the first pixel go sixteen at a
// time; the sizes gather in 16-bit lanes, emptied before they can overflow.
template <int Type>
std::uint64_t filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                         std::size_t bpp, std::uint8_t* out) noexcept {
  constexpr std::size_t kLanes = sizeof(Bytes16);
  constexpr std::size_t kFlushEvery = 256;  // 256 × 128 fits 16 bits
  std::uint64_t sum = 0;
  const std::size_t lead = std::min(bpp, n);
  std::size_t i = 0;
  for (; i < lead; ++i) sum += filter_byte<Type>(row[i], 0, prior[i], 0, out + i);
  Sums16 lanes{};
  std::size_t pending = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Bytes16 v = load16(row + i) - predict16<Type>(load16(row + i - bpp), load16(prior + i),
                                                        load16(prior + i - bpp));
    std::memcpy(out + i, &v, sizeof v);
    const Bytes16 negated = -v;
    lanes += __builtin_convertvector(v < negated ? v : negated, Sums16);
    if (++pending == kFlushEvery) {
      for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
      lanes = Sums16{};
      pending = 0;
    }
  }
  for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
  for (; i < n; ++i) {
    sum += filter_byte<Type>(row[i], row[i - bpp], prior[i], prior[i - bpp], out + i);
  }
  return sum;
}

using FilterFn = std::uint64_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                                   std::size_t, std::uint8_t*) noexcept;
constexpr FilterFn kFilters[5] = {filter_row<0>, filter_row<1>, filter_row<2>, filter_row<3>,
                                  filter_row<4>};

// Every row of [y0, y1), each a filter byte and the row filtered by the
// filter of the smallest sum. The rows are rendered one at a time into
// `rendered`, small enough to stay in cache between rendering and filtering.
struct FilterScratch {
  std::vector<std::uint16_t> rendered;
  std::vector<std::uint8_t> row, prior, trial, best;
};

void filter_rows(const Rgb16Rows& image, bool sixteen_bit, std::uint32_t y0, std::uint32_t y1,
                 FilterScratch& s, std::vector<std::uint8_t>& out) {
  const std::size_t stride = std::size_t{image.width} * 3;
  const std::size_t n = stride * (sixteen_bit ? 2 : 1);
  const std::size_t bpp = sixteen_bit ? 6 : 3;
  s.rendered.resize(stride);
  s.row.resize(n);
  s.prior.assign(n, 0);
  s.trial.resize(n);
  s.best.resize(n);
  out.resize((n + 1) * (y1 - y0));
  const auto store = [&](std::uint32_t y, std::vector<std::uint8_t>& to) {
    image.render(y, y + 1, s.rendered);
    stored_row(s.rendered.data(), stride, sixteen_bit, to.data());
  };
  if (y0 > 0) store(y0 - 1, s.prior);
  std::uint8_t* at = out.data();
  for (std::uint32_t y = y0; y < y1; ++y) {
    store(y, s.row);
    std::uint64_t best_sum = std::numeric_limits<std::uint64_t>::max();
    int best_type = 0;
    for (int type = 0; type < 5; ++type) {
      const std::uint64_t sum =
          kFilters[type](s.row.data(), s.prior.data(), n, bpp, s.trial.data());
      if (sum < best_sum) {
        best_sum = sum;
        best_type = type;
        s.best.swap(s.trial);
      }
    }
    *at++ = static_cast<std::uint8_t>(best_type);
    at = std::copy(s.best.begin(), s.best.end(), at);
    s.row.swap(s.prior);
  }
}

// ---------------------------------------------------------- the stream

struct Piece {
  std::vector<std::uint8_t> deflated;
  std::uint32_t adler = 1;
  std::size_t length = 0;
  std::string error;
};

std::array<std::uint8_t, 13> ihdr(std::uint32_t width, std::uint32_t height, bool sixteen_bit) {
  const auto w = ChunkWriter::be32(width);
  const auto h = ChunkWriter::be32(height);
  // Bit depth, colour type 2 (RGB), compression 0, filter method 0, no interlace.
  return {w[0], w[1], w[2],
          w[3], h[0], h[1],
          h[2], h[3], static_cast<std::uint8_t>(sixteen_bit ? 16 : 8),
          2,    0,    0,
          0};
}

// One piece's rows rendered, filtered and deflated.
void make_piece(const Rgb16Rows& image, bool sixteen_bit, std::uint32_t rows_per_piece,
                std::size_t p, bool last, FilterScratch& scratch,
                std::vector<std::uint8_t>& filtered, ZlibCompressor& deflate, Piece& piece) {
  const auto y0 = static_cast<std::uint32_t>(p * rows_per_piece);
  const std::uint32_t y1 = std::min(image.height, y0 + rows_per_piece);
  filter_rows(image, sixteen_bit, y0, y1, scratch, filtered);
  piece.adler = ZlibPieces::adler_of(filtered);
  piece.length = filtered.size();
  auto deflated = deflate.piece(filtered, last);
  if (deflated) {
    piece.deflated = std::move(deflated).value();
  } else {
    piece.error = deflated.error();
  }
}

// The filtered rows deflated in pieces side by side, each piece written out
// as soon as the ones before it are.
Result<void, FormatsError> write_image_data(IdatStream& idat, const ChunkWriter& out,
                                            const Rgb16Rows& image, bool sixteen_bit) {
  const std::size_t row_bytes = std::size_t{image.width} * 3 * (sixteen_bit ? 2 : 1) + 1;
  const auto rows_per_piece =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(kPieceBytes / row_bytes, 1, image.height));
  const std::size_t pieces = (std::size_t{image.height} + rows_per_piece - 1) / rows_per_piece;
  ZlibPieces check;
  if (!idat.write(ZlibPieces::header())) return err(FormatsError::io_errno(out.error()));
  std::vector<Piece> made(pieces);
  const auto emit = [&](std::size_t p) {
    Piece& piece = made[p];
    check.add_checked(piece.adler, piece.length);
    const bool written = idat.write(piece.deflated);
    piece.deflated = {};
    return written;
  };
  OrderedPieces order(pieces, emit);
  order.run([&] {
    std::optional<std::size_t> p = order.take();
    if (!p) return;  // the scratch and the compressor only for a worker that works
    FilterScratch scratch;
    std::vector<std::uint8_t> filtered;
    ZlibCompressor deflate;
    for (; p; p = order.take()) {
      make_piece(image, sixteen_bit, rows_per_piece, *p, *p + 1 == pieces, scratch, filtered,
                 deflate, made[*p]);
      order.made(*p, made[*p].error.empty());
    }
  });
  if (!order.complete()) {
    for (const Piece& piece : made) {
      if (!piece.error.empty()) return err(FormatsError::png(piece.error));
    }
    return err(FormatsError::io_errno(out.error()));
  }
  if (!idat.write(check.trailer()) || !idat.flush()) {
    return err(FormatsError::io_errno(out.error()));
  }
  return Ok{};
}

// The bytes still buffered must reach the file, or the export has failed.
Result<void, FormatsError> close_checked(FilePtr out) {
  if (const int error = finish_writing(std::move(out)); error != 0) {
    return err(FormatsError::io_errno(error));
  }
  return Ok{};
}

}  // namespace

Result<void, FormatsError> write_png(FilePtr out, const Rgb16Rows& image, bool sixteen_bit) {
  // The format's limits: sides of 1 to 2^31 − 1.
  constexpr std::uint32_t kMaxSide = 0x7fffffff;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    return err(FormatsError::png("Invalid IHDR data"));
  }
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ChunkWriter writer(out.get());
  if (!writer.put(kSignature) ||
      !writer.chunk("IHDR", ihdr(image.width, image.height, sixteen_bit))) {
    return err(FormatsError::io_errno(writer.error()));
  }
  IdatStream idat(writer);
  auto data = write_image_data(idat, writer, image, sixteen_bit);
  if (!data) return data;
  if (!writer.chunk("IEND", {})) return err(FormatsError::io_errno(writer.error()));
  return close_checked(std::move(out));
}

Result<void, FormatsError> write_png(FilePtr out, std::span<const std::uint16_t> samples,
                                     std::uint32_t width, std::uint32_t height, bool sixteen_bit) {
  if (samples.size() != std::uint64_t{width} * 3 * height) {
    return err(FormatsError::buffer_length(samples.size(), width, height));
  }
  const SampleRows rows{samples, width};
  return write_png(std::move(out), Rgb16Rows{width, height, rows}, sixteen_bit);
}

}  // namespace lumivane::formats
