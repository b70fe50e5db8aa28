// PNG through libpng. libpng reports errors by longjmp to the png struct's
// jump buffer; every libpng call that may fail runs inside one of the small
// guarded_* functions below, which hold no C++ objects with destructors. The
// png and info structs are created and destroyed as a pair by PngReadHandle.
#include <png.h>

#include <bit>
#include <cstdio>
#include <vector>

#include "formats/decode.hpp"
#include "formats/png_handles.hpp"

namespace lumivane::formats {
namespace {

struct PngErrors {
  char message[256];
};

void on_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

class PngDecoder {
 public:
  PngDecoder() : handle_(&errors_, on_error, on_warning) {
    if (!handle_.ok()) std::snprintf(errors_.message, sizeof errors_.message, "out of memory");
  }

  bool created() const noexcept { return handle_.ok(); }
  FormatsError error() const { return FormatsError::image(errors_.message); }
  png_structp png() const noexcept { return handle_.png(); }
  png_infop info() const noexcept { return handle_.info(); }

 private:
  PngErrors errors_{};  // first: libpng may report into it while the handle is made
  PngReadHandle handle_;
};

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int bit_depth;
  int color_type;
  int interlace;
};

bool guarded_read_info(png_structp png, png_infop info, std::FILE* file, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // Ancillary chunks carry nothing this decode uses (no colour management),
  // and libpng would allocate and clear a buffer of whatever size such a
  // chunk claims before finding the file too short: skip them all (IHDR,
  // PLTE, tRNS, IDAT and IEND are still read).
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // Our own limits apply at decode time; the probe reports any true size.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  png_get_IHDR(png, info, &header->width, &header->height, &header->bit_depth, &header->color_type,
               &header->interlace, nullptr, nullptr);
  return true;
}

// Asks libpng for RGB rows of 8 or 16 bits in host order: palettes and low
// grey depths expanded, grey copied into the three channels, alpha dropped
// (transparency chunks are left unexpanded, so no alpha appears).
bool guarded_set_rgb(png_structp png, png_infop info, const PngHeader* h, int* passes,
                     png_size_t* rowbytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (h->color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (h->color_type == PNG_COLOR_TYPE_GRAY && h->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Expanding a palette turns a tRNS chunk into alpha as well.
  if ((h->color_type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_strip_alpha(png);
  }
  if (!(h->color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  if (h->bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowbytes = png_get_rowbytes(png, info);
  return true;
}

bool guarded_read_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool guarded_read_image(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

template <class T>
void deliver(RowSink& sink, std::uint32_t y, const std::vector<T>& samples, std::size_t offset,
             std::size_t count) {
  const auto row = std::span<const T>(samples).subspan(offset, count);
  if constexpr (sizeof(T) == 1) {
    sink.row8(y, row);
  } else {
    sink.row16(y, row);
  }
}

template <class T>
Result<void, FormatsError> read_rows(PngDecoder& d, const PngHeader& h, int passes, RowSink& sink) {
  const std::size_t per_row = std::size_t{h.width} * 3;
  if (passes <= 1) {
    // Progressive PNGs aside, each row goes to the sink while it is in cache.
    std::vector<T> row(per_row);
    for (std::uint32_t y = 0; y < h.height; ++y) {
      if (!guarded_read_row(d.png(), reinterpret_cast<png_bytep>(row.data())))
        return err(d.error());
      deliver(sink, y, row, 0, per_row);
    }
    return Ok{};
  }
  // Interlaced rows are only complete after the last pass.
  std::vector<T> image(per_row * h.height);
  std::vector<png_bytep> rows(h.height);
  for (std::size_t y = 0; y < h.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(image.data() + y * per_row);
  }
  if (!guarded_read_image(d.png(), rows.data())) return err(d.error());
  for (std::uint32_t y = 0; y < h.height; ++y) deliver(sink, y, image, y * per_row, per_row);
  return Ok{};
}

}  // namespace

Result<ImageSize, FormatsError> probe_png(std::FILE* file) {
  PngDecoder d;
  PngHeader h{};
  if (!d.created() || !guarded_read_info(d.png(), d.info(), file, &h)) return err(d.error());
  return ImageSize{h.width, h.height};
}

Result<void, FormatsError> decode_png(std::FILE* file, RowSink& sink, Orientation code,
                                      const DecodeLimits& limits) {
  PngDecoder d;
  PngHeader h{};
  if (!d.created() || !guarded_read_info(d.png(), d.info(), file, &h)) return err(d.error());
  // IHDR never holds a zero side (libpng refuses it); the limits come first.
  if (auto fits = check_limits(h.width, h.height, 2, limits); !fits) return fits;
  int passes = 1;
  png_size_t rowbytes = 0;
  if (!guarded_set_rgb(d.png(), d.info(), &h, &passes, &rowbytes)) return err(d.error());
  const std::size_t bytes = h.bit_depth == 16 ? 2 : 1;
  if (rowbytes != std::size_t{h.width} * 3 * bytes) {
    return err(FormatsError::image("unexpected PNG row layout"));
  }
  if (auto begun = sink.begin(h.width, h.height, code); !begun) return begun;
  if (bytes == 2) return read_rows<std::uint16_t>(d, h, passes, sink);
  return read_rows<std::uint8_t>(d, h, passes, sink);
}

}  // namespace lumivane::formats
