#include "formats/encode/jpeg.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <string>

#include "core/support/parallel.hpp"
#include "formats/resize.hpp"

namespace lumivane::formats {
namespace {

enum class Chroma : std::uint8_t { Sub420, Sub422, Full444 };

// libjpeg reports fatal errors through error_exit, which must not return. It
// longjmps back into the one small function that called libjpeg; those
// functions hold no C++ objects with destructors, so nothing is skipped.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_error_exit_jump(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

extern "C" void jpeg_output_message_quiet(j_common_ptr) {}

// Rows of a rendered image are made this many at a time: a few megabytes at
// 24 megapixels, enough rows for the pool's threads to share.
constexpr std::uint32_t kRenderedBandRows = 64;

// Where the rows come from: 8-bit bytes as they are, or bands of rendered
// 16-bit rows, made on the pool into `band16` and narrowed into `scratch`.
struct RowSource {
  const std::uint8_t* rgb8 = nullptr;
  const Rgb16Rows* rendered = nullptr;
  std::uint8_t* scratch = nullptr;
  std::uint16_t* band16 = nullptr;
  std::uint32_t first_row = 0;  // the image row of the compressor's row 0
};

void high_bytes(const std::uint16_t* in, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(in[i] >> 8);
}

// Rows [y0, y1) of a rendered image, as 8-bit rows from the start of
// `scratch`. Runs between libjpeg calls, never inside one.
void render_band(const RowSource& rows, std::uint32_t y0, std::uint32_t y1) {
  const Rgb16Rows& image = *rows.rendered;
  const std::size_t stride = std::size_t{image.width} * 3;
  parallel_rows(y1 - y0, [&](std::size_t first, std::size_t last) {
    const std::size_t at = first * stride;
    const std::size_t count = (last - first) * stride;
    image.render(static_cast<std::uint32_t>(y0 + first), static_cast<std::uint32_t>(y0 + last),
                 std::span<std::uint16_t>(rows.band16 + at, count));
    high_bytes(rows.band16 + at, rows.scratch + at, count);
  });
}

// One compression: the libjpeg object, its error manager and the memory
// destination. The error manager is installed before jpeg_create_compress.
class Compressor {
 public:
  Compressor() {
    cinfo_.err = jpeg_std_error(&errors_.mgr);
    errors_.mgr.error_exit = jpeg_error_exit_jump;
    errors_.mgr.output_message = jpeg_output_message_quiet;
    errors_.message[0] = '\0';
  }
  ~Compressor() {
    jpeg_destroy_compress(&cinfo_);  // safe also when creation failed: mem stays null
    std::free(out_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  jpeg_compress_struct cinfo_{};
  JpegErrors errors_{};
  unsigned char* out_ = nullptr;
  unsigned long out_size_ = 0;
};

bool jpeg_create(Compressor* c) {
  if (setjmp(c->errors_.jump)) return false;
  jpeg_create_compress(&c->cinfo_);
  return true;
}

void set_sampling(jpeg_compress_struct* cinfo, Chroma chroma) {
  const int h = chroma == Chroma::Full444 ? 1 : 2;
  const int v = chroma == Chroma::Sub420 ? 2 : 1;
  cinfo->comp_info[0].h_samp_factor = h;
  cinfo->comp_info[0].v_samp_factor = v;
  for (int i = 1; i < 3; ++i) {
    cinfo->comp_info[i].h_samp_factor = 1;
    cinfo->comp_info[i].v_samp_factor = 1;
  }
}

bool jpeg_compress_rows(Compressor* c, const RowSource* rows, std::uint32_t width,
                        std::uint32_t height, int quality, Chroma chroma, unsigned restart) {
  if (setjmp(c->errors_.jump)) return false;
  jpeg_compress_struct* cinfo = &c->cinfo_;
  jpeg_mem_dest(cinfo, &c->out_, &c->out_size_);
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // Baseline forces the scaled tables into 1..255.
  jpeg_set_quality(cinfo, quality, TRUE);
  set_sampling(cinfo, chroma);
  cinfo->restart_interval = restart;
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    const std::size_t y = std::size_t{cinfo->next_scanline} + rows->first_row;
    JSAMPROW row;
    if (rows->rgb8 != nullptr) {
      // libjpeg takes non-const rows but only reads them.
      row = const_cast<JSAMPROW>(rows->rgb8 + y * stride);
    } else {
      const std::size_t in_band = cinfo->next_scanline % kRenderedBandRows;
      if (in_band == 0) {
        const auto y0 = static_cast<std::uint32_t>(y);
        render_band(*rows, y0, std::min(rows->first_row + height, y0 + kRenderedBandRows));
      }
      row = rows->scratch + in_band * stride;
    }
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

std::uint8_t clamp_quality(std::uint8_t q) { return std::clamp<std::uint8_t>(q, 1, 100); }

Chroma chroma_for_quality(std::uint8_t q) { return q < 90 ? Chroma::Sub420 : Chroma::Full444; }

Result<void, FormatsError> check_input(std::size_t samples, std::uint32_t width,
                                       std::uint32_t height) {
  if (width > kJpegMaxSide || height > kJpegMaxSide) {
    return err(FormatsError::too_large("jpeg", width, height));
  }
  if (samples != std::uint64_t{width} * height * 3) {
    return err(FormatsError::jpeg("buffer of " + std::to_string(samples) +
                                  " samples does not match " + std::to_string(width) + "x" +
                                  std::to_string(height) + "x3"));
  }
  return Ok{};
}

Result<std::vector<std::uint8_t>, FormatsError> compress(const RowSource& rows, std::uint32_t width,
                                                         std::uint32_t height, int quality,
                                                         Chroma chroma, unsigned restart = 0) {
  Compressor c;
  if (!jpeg_create(&c) || !jpeg_compress_rows(&c, &rows, width, height, quality, chroma, restart)) {
    return err(FormatsError::jpeg(c.errors_.message));
  }
  return std::vector<std::uint8_t>(c.out_, c.out_ + c.out_size_);
}

// --- pieces ----------------------------------------------------------------
//
// A large image is cut into bands of whole MCU rows, each compressed by a
// compressor of its own on the pool, and the bands' scans are joined with
// restart markers. A restart resets exactly what a fresh compressor starts
// from (the DC predictions, the bit buffer padded with ones), and no band
// edge falls inside an MCU, so the file decodes to the pixels of one serial
// compression. The layout depends on the image alone, never on the pool,
// so the bytes are the same on every machine.
constexpr std::uint32_t kMinPieceMcuRows = 8;
constexpr std::uint32_t kMostPieces = 32;

struct PieceLayout {
  std::uint32_t rows = 0;   // image rows a piece, the last one fewer
  std::uint32_t count = 0;  // pieces
  unsigned interval = 0;    // MCUs a piece: the restart interval
};

// Pieces of at least kMinPieceMcuRows MCU rows; none for an image of one.
std::optional<PieceLayout> piece_layout(std::uint32_t width, std::uint32_t height, Chroma chroma) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint32_t mcu_width = chroma == Chroma::Full444 ? 8 : 16;
  const std::uint32_t mcu_height = chroma == Chroma::Sub420 ? 16 : 8;
  const std::uint32_t mcus_per_row = (width + mcu_width - 1) / mcu_width;
  const std::uint32_t mcu_rows = (height + mcu_height - 1) / mcu_height;
  std::uint32_t per_piece = std::max(kMinPieceMcuRows, (mcu_rows + kMostPieces - 1) / kMostPieces);
  per_piece = std::min(per_piece, 65535u / mcus_per_row);  // the interval is 16 bits
  if (per_piece == 0 || mcu_rows <= per_piece) return std::nullopt;
  return PieceLayout{per_piece * mcu_height, (mcu_rows + per_piece - 1) / per_piece,
                     per_piece * mcus_per_row};
}

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::size_t{b[at]} << 8 | b[at + 1];
}

// Where a compressor's file has its scan data (after the SOS header, up to
// the closing EOI) and its frame height; nothing for any other layout.
struct ScanPlace {
  std::size_t data = 0;
  std::size_t end = 0;
  std::size_t height_at = 0;
};

std::optional<ScanPlace> find_scan(std::span<const std::uint8_t> jpeg) {
  const std::size_t n = jpeg.size();
  if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[n - 2] != 0xFF || jpeg[n - 1] != 0xD9) {
    return std::nullopt;
  }
  ScanPlace place;
  std::size_t at = 2;
  while (at + 4 <= n && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = be16(jpeg, at + 2);
    if (length < 2 || at + 2 + length > n - 2) return std::nullopt;
    if (marker == 0xC0 && length >= 7) place.height_at = at + 5;
    if (marker == 0xDA) {
      place.data = at + 2 + length;
      place.end = n - 2;
      if (place.height_at == 0) return std::nullopt;
      return place;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// The pieces' files as one: the first one's headers with the whole height,
// then every scan, RST0..RST7 in turn between them, then EOI.
std::optional<std::vector<std::uint8_t>> join_pieces(
    const std::vector<std::vector<std::uint8_t>>& pieces, std::uint32_t height) {
  std::size_t total = 0;
  std::vector<ScanPlace> places;
  places.reserve(pieces.size());
  for (const auto& piece : pieces) {
    const auto place = find_scan(piece);
    if (!place) return std::nullopt;
    places.push_back(*place);
    total += piece.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), pieces[0].begin(),
             pieces[0].begin() + static_cast<std::ptrdiff_t>(places[0].end));
  out[places[0].height_at] = static_cast<std::uint8_t>(height >> 8);
  out[places[0].height_at + 1] = static_cast<std::uint8_t>(height & 0xFF);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(0xD0 + (i - 1) % 8));
    const auto& piece = pieces[i];
    out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(places[i].data),
               piece.begin() + static_cast<std::ptrdiff_t>(places[i].end));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A rendered image in pieces side by side, each with its own row buffers.
Result<std::vector<std::uint8_t>, FormatsError> compress_pieces(const Rgb16Rows& image, int quality,
                                                                Chroma chroma,
                                                                const PieceLayout& layout) {
  const std::size_t stride = std::size_t{image.width} * 3;
  std::vector<Result<std::vector<std::uint8_t>, FormatsError>> done(
      layout.count, err(FormatsError::jpeg("piece not compressed")));
  parallel_rows(layout.count, [&](std::size_t first, std::size_t last) {
    const std::size_t band = stride * std::min(layout.rows, kRenderedBandRows);
    std::vector<std::uint16_t> band16(band);
    std::vector<std::uint8_t> scratch(band);
    for (std::size_t i = first; i < last; ++i) {
      const auto y0 = static_cast<std::uint32_t>(i * layout.rows);
      const std::uint32_t rows = std::min(layout.rows, image.height - y0);
      RowSource source;
      source.rendered = &image;
      source.band16 = band16.data();
      source.scratch = scratch.data();
      source.first_row = y0;
      done[i] = compress(source, image.width, rows, quality, chroma, layout.interval);
    }
  });
  std::vector<std::vector<std::uint8_t>> pieces;
  pieces.reserve(layout.count);
  for (auto& piece : done) {
    if (!piece) return err(std::move(piece).error());
    pieces.push_back(std::move(piece).value());
  }
  auto joined = join_pieces(pieces, image.height);
  if (!joined) return err(FormatsError::jpeg("could not join the compressed pieces"));
  return std::move(*joined);
}

Result<std::vector<std::uint8_t>, FormatsError> encode_rgb8(std::span<const std::uint8_t> rgb,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint8_t quality, Chroma chroma) {
  if (auto ok = check_input(rgb.size(), width, height); !ok) return err(std::move(ok).error());
  RowSource rows;
  rows.rgb8 = rgb.data();
  return compress(rows, width, height, quality, chroma);
}

}  // namespace

Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg(std::span<const std::uint8_t> rgb,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint8_t quality) {
  const std::uint8_t q = clamp_quality(quality);
  return encode_rgb8(rgb, width, height, q, chroma_for_quality(q));
}

Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_422(std::span<const std::uint8_t> rgb,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint8_t quality) {
  return encode_rgb8(rgb, width, height, clamp_quality(quality), Chroma::Sub422);
}

Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_rgb16(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality) {
  if (auto ok = check_input(samples.size(), width, height); !ok) {
    return err(std::move(ok).error());
  }
  const SampleRows whole{samples, width};
  return encode_jpeg_rgb16(Rgb16Rows{width, height, whole}, quality);
}

Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_rgb16(const Rgb16Rows& image,
                                                                  std::uint8_t quality) {
  const std::size_t stride = std::size_t{image.width} * 3;
  if (auto ok = check_input(stride * image.height, image.width, image.height); !ok) {
    return err(std::move(ok).error());
  }
  const std::uint8_t q = clamp_quality(quality);
  const Chroma chroma = chroma_for_quality(q);
  if (const auto layout = piece_layout(image.width, image.height, chroma)) {
    return compress_pieces(image, q, chroma, *layout);
  }
  const std::size_t band = stride * std::min(image.height, kRenderedBandRows);
  std::vector<std::uint16_t> band16(band);
  std::vector<std::uint8_t> scratch(band);
  RowSource rows;
  rows.rendered = &image;
  rows.band16 = band16.data();
  rows.scratch = scratch.data();
  return compress(rows, image.width, image.height, q, chroma_for_quality(q));
}

Result<std::vector<std::uint8_t>, FormatsError> thumbnail_jpeg_from_path(
    const std::filesystem::path& path, std::uint32_t edge, std::uint8_t quality) {
  // Decoded upright straight into 8 bits (the high bytes a 16-bit frame
  // would give, without its memory) and, for JPEG, already reduced by the
  // decoder, which costs far less than decoding every pixel and resampling.
  auto picture = load_rgb8_reduced(path, edge);
  if (!picture) return err(std::move(picture).error());
  auto small = fit_reduced_rgb8(std::move(picture).value(), edge);
  if (!small) return err(std::move(small).error());
  return encode_jpeg(small->rgb, small->width, small->height, quality);
}

Result<std::vector<std::uint8_t>, FormatsError> thumbnail_jpeg_from_rgb8(
    std::vector<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, std::uint32_t edge,
    std::uint8_t quality) {
  auto small = downscale_rgb8(std::move(rgb), width, height, edge);
  if (!small) return err(std::move(small).error());
  return encode_jpeg(small->rgb, small->width, small->height, quality);
}

}  // namespace lumivane::formats
