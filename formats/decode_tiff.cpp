// TIFF through libtiff. Every handle gets its own error and warning handlers
// through TIFFOpenOptions, so decodes on many threads never share state and
// nothing is printed. 8- and 16-bit grey, RGB and 8-bit palette pictures are
// read strip by strip (or tile row by tile row) in their own depth; every
// other layout libtiff understands goes through its RGBA interface in 8 bits.
#include <tiffio.h>

#include <sys/types.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "formats/decode.hpp"
#include "formats/tiff_handles.hpp"

namespace lumivane::formats {
namespace {

// The user data behind both sets of callbacks: the I/O procs read `file` through it, and the error
// handler writes `message`. An empty message means that nothing has been reported yet.
struct TiffContext {
  std::FILE* file;
  char message[512];
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
  // A negative size would turn into a huge count in the cast to size_t below, so it is answered
  // with zero bytes.
  if (size <= 0) return 0;
  auto* ctx = static_cast<TiffContext*>(h);
  return static_cast<tmsize_t>(std::fread(buf, 1, static_cast<std::size_t>(size), ctx->file));
}
// The handle is opened for reading only, so a write is always reported as failed.
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  auto* ctx = static_cast<TiffContext*>(h);
  // toff_t is unsigned and off_t is signed: an offset above the off_t maximum would become
  // negative in the cast and move the stream somewhere else.
  if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max()))
    return static_cast<toff_t>(-1);
  if (fseeko(ctx->file, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
  const off_t at = ftello(ctx->file);
  return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}
int close_proc(thandle_t) { return 0; }  // the caller owns the stream
// Measures the stream by seeking to its end, then puts the position back so that the caller's next
// read continues where it was. Any failure to seek or tell the end gives size 0.
toff_t size_proc(thandle_t h) {
  auto* ctx = static_cast<TiffContext*>(h);
  const off_t here = ftello(ctx->file);
  if (here < 0 || fseeko(ctx->file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(ctx->file);
  fseeko(ctx->file, here, SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}
// Returning 0 tells libtiff that the file cannot be mapped, so all data comes through read_proc
// and seek_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps the first error; libtiff often follows it with consequences.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* ctx = static_cast<TiffContext*>(user);
  // The return value 1 marks the error as handled, which keeps libtiff from passing it on to its
  // process-wide handler.
  if (ctx->message[0] != '\0') return 1;
  // `ap` can only be expanded by a v-function, so the text is formatted here first and joined with
  // the module name afterwards. Both steps truncate rather than overflow.
  char text[400];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (module != nullptr && module[0] != '\0') {
    std::snprintf(ctx->message, sizeof ctx->message, "%s: %s", module, text);
  } else {
    std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the libtiff handle together with the context its callbacks point to. If the options or the
// open fail, the constructor doesn't throw but leaves get() null, so callers must test get()
// before anything else; error() then gives libtiff's message or the caller's fallback.
class TiffReader {
 public:
  TiffReader(std::FILE* file, std::uint64_t max_alloc) : ctx_{file, {}} {
    const TiffOptionsPtr opts(TIFFOpenOptionsAlloc());
    if (!opts) return;
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &ctx_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &ctx_);
    // Zero means no cap is set, as the probe asks for. Other values are held to INT64_MAX because
    // tmsize_t is signed and a larger one would turn negative.
    if (max_alloc != 0) {
      TIFFOpenOptionsSetMaxSingleMemAlloc(
          opts.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(max_alloc, INT64_MAX)));
    }
    // "m": no memory mapping; strip chopping stays on, so one huge
    // uncompressed strip is read in pieces.
    tif_.reset(TIFFClientOpenExt("tiff", "rm", &ctx_, read_proc, write_proc, seek_proc, close_proc,
                                 size_proc, map_proc, unmap_proc, opts.get()));
  }
  // libtiff keeps the address of ctx_, so a copy would share a handle whose callbacks still point
  // into the original object. Declaring these also rules out moves.
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  TIFF* get() const noexcept { return tif_.get(); }
  FormatsError error(const char* fallback) const {
    return FormatsError::image(ctx_.message[0] != '\0' ? ctx_.message : fallback);
  }

 private:
  // Must stay declared before tif_: members are destroyed in reverse order, so the handle is
  // closed while the context its callbacks use still exists.
  TiffContext ctx_;
  TiffPtr tif_;
};

struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 0;
  std::uint16_t samples = 0;  // per pixel
  std::uint16_t photometric = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  std::uint32_t band_rows = 0;   // rows per strip, or tile length
  std::uint32_t tile_width = 0;  // tiled only
};

// Gathers the tags that choose the decode path. Only a missing width or height, or a zero tile
// side, gives nullopt; other absent tags take libtiff's defaults or the guess below. A zero width
// or height passes through here and is refused by the callers.
std::optional<Layout> read_layout(TIFF* tif) {
  Layout l;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height)) {
    return std::nullopt;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) {
    // Without a photometric tag the sample count decides: three or more samples are taken as RGB,
    // fewer as grey with black at zero.
    l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  l.tiled = TIFFIsTiled(tif) != 0;
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.band_rows);
    if (l.tile_width == 0 || l.band_rows == 0) return std::nullopt;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.band_rows);
    // The default for a missing tag is the largest 32-bit value, meaning one strip for the whole
    // picture, so it is cut to the height. The lower bound of 1 keeps the band loops advancing,
    // and the inner max keeps the clamp bounds in order when the height is 0.
    l.band_rows = std::clamp<std::uint32_t>(l.band_rows, 1, std::max<std::uint32_t>(l.height, 1));
  }
  return l;
}

// Grey, RGB or 8-bit palette in 8 or 16 unsigned bits: read in its own depth.
bool is_direct(const Layout& l) {
  if (l.format != SAMPLEFORMAT_UINT && l.format != SAMPLEFORMAT_VOID) return false;
  if (l.bits != 8 && l.bits != 16) return false;
  if (l.compression == COMPRESSION_OJPEG) return false;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    // Samples beyond the first, or beyond the third for RGB, are accepted here and skipped when
    // the rows are built.
    case PHOTOMETRIC_MINISWHITE: return l.samples >= 1;
    case PHOTOMETRIC_RGB: return l.samples >= 3;
    // One 8-bit index per pixel is what lets read_palette take 256 entries and palette_row index
    // them without a range check.
    case PHOTOMETRIC_PALETTE: return l.samples == 1 && l.bits == 8;
    default: return false;
  }
}

// Multiplies sizes taken from the file, giving nullopt if the product overflows 64 bits or exceeds
// `limit`. Overflow is tested at each factor, since a wrapped product could look small enough to
// pass the limit.
std::optional<std::size_t> checked_product(std::initializer_list<std::uint64_t> factors,
                                           std::uint64_t limit) {
  std::uint64_t n = 1;
  for (const std::uint64_t f : factors) {
    if (__builtin_mul_overflow(n, f, &n)) return std::nullopt;
  }
  if (n > limit) return std::nullopt;
  return static_cast<std::size_t>(n);
}

struct Palette {
  std::vector<std::uint16_t> r, g, b;
};

// The colour map, widened when it was written with 8-bit entries (as old
// writers did; libtiff's own RGBA reader makes the same guess).
std::optional<Palette> read_palette(TIFF* tif) {
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  // libtiff hands back pointers into its own storage, one array per channel; the values are copied
  // into the Palette below. The arrays hold 2^bits entries, so 256 relies on is_direct having
  // admitted only 8-bit palettes.
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return std::nullopt;
  const std::span<const std::uint16_t> rs(r, 256), gs(g, 256), bs(b, 256);
  Palette p{{rs.begin(), rs.end()}, {gs.begin(), gs.end()}, {bs.begin(), bs.end()}};
  // A single entry of 256 or more in any channel shows that the map uses the full 16-bit range,
  // and then it is left alone.
  const bool eight_bit = std::all_of(p.r.begin(), p.r.end(), [](auto v) { return v < 256; }) &&
                         std::all_of(p.g.begin(), p.g.end(), [](auto v) { return v < 256; }) &&
                         std::all_of(p.b.begin(), p.b.end(), [](auto v) { return v < 256; });
  if (eight_bit) {
    for (auto* ch : {&p.r, &p.g, &p.b}) {
      // 257 maps the 8-bit range exactly onto the 16-bit one: 0 stays 0, 128 becomes 32896 and 255
      // becomes 65535.
      for (auto& v : *ch) v = static_cast<std::uint16_t>(v * 257);
    }
  }
  return p;
}

// Reads one band (a strip, or a row of tiles) of every plane that is used.
template <class T>
class BandReader {
 public:
  // Keeps a reference to the layout, which must outlive the reader. `per_pixel` counts the samples
  // stored side by side in one plane: 1 for separate planes, otherwise all samples of the pixel.
  // allocate() must succeed before read().
  BandReader(TIFF* tif, const Layout& l, std::size_t planes, std::size_t per_pixel)
      : tif_(tif), l_(l), planes_(planes), per_pixel_(per_pixel) {}

  Result<void, FormatsError> allocate(const DecodeLimits& limits) {
    const auto band =
        checked_product({l_.band_rows, l_.width, per_pixel_, sizeof(T)}, limits.max_frame_bytes);
    if (!band) return err(FormatsError::image(kImageSizeExceedsLimit));
    // The product is in bytes, so it is divided by the sample size to get the element count. The
    // buffers are reused for every band.
    band_.assign(planes_, std::vector<T>(*band / sizeof(T)));
    if (l_.tiled) {
      const auto tile = checked_product({l_.tile_width, l_.band_rows, per_pixel_, sizeof(T)},
                                        limits.max_frame_bytes);
      if (!tile || l_.tile_width == 0) return err(FormatsError::image(kImageSizeExceedsLimit));
      tile_.resize(*tile / sizeof(T));
    }
    return Ok{};
  }

  // Fills the band that starts at row y0 and holds `rows` rows; false on a
  // read error (libtiff's handler has the text).
  bool read(std::uint32_t band, std::uint32_t y0, std::uint32_t rows) {
    for (std::size_t p = 0; p < planes_; ++p) {
      if (!(l_.tiled ? read_tiles(p, y0, rows) : read_strip(p, band, rows))) return false;
    }
    return true;
  }

  std::span<const T> plane(std::size_t p) const { return band_[p]; }

 private:
  bool read_strip(std::size_t p, std::uint32_t band, std::uint32_t rows) {
    // With separate planes libtiff numbers all strips of the first plane, then all of the second,
    // and so on. For 100 rows in strips of 40, each plane has 3 strips, so band 1 of plane 2 is
    // strip 2 * 3 + 1 = 7.
    const std::uint32_t per_plane =
        TIFFNumberOfStrips(tif_) /
        static_cast<std::uint32_t>(l_.planar == PLANARCONFIG_SEPARATE ? l_.samples : 1);
    if (band >= per_plane) return false;
    const std::uint32_t strip = static_cast<std::uint32_t>(p) * per_plane + band;
    // Sized by the rows really present, so a shorter last strip is not asked for more than it
    // holds.
    const std::size_t bytes = std::size_t{rows} * l_.width * per_pixel_ * sizeof(T);
    const tmsize_t got =
        TIFFReadEncodedStrip(tif_, strip, band_[p].data(), static_cast<tmsize_t>(bytes));
    // Fewer bytes than expected count as an error; otherwise rows left over from the previous band
    // would pass as picture data.
    return got >= 0 && static_cast<std::size_t>(got) == bytes;
  }

  // Decodes each tile across the picture into tile_ and copies its visible part into the band, so
  // that later code sees the same row layout as for strips.
  bool read_tiles(std::size_t p, std::uint32_t y0, std::uint32_t rows) {
    const std::size_t tile_row = std::size_t{l_.tile_width} * per_pixel_;
    for (std::uint32_t x0 = 0; x0 < l_.width; x0 += l_.tile_width) {
      const std::uint32_t tile = TIFFComputeTile(tif_, x0, y0, 0, static_cast<std::uint16_t>(p));
      // Tiles are stored at full size even at the right and bottom edges, so the whole tile is
      // requested and the padding is dropped in the copy.
      const std::size_t bytes = tile_.size() * sizeof(T);
      const tmsize_t got =
          TIFFReadEncodedTile(tif_, tile, tile_.data(), static_cast<tmsize_t>(bytes));
      if (got < 0 || static_cast<std::size_t>(got) != bytes) return false;
      // Cuts the padding of the last tile: at width 100 with tiles 64 wide, the second starts at
      // x0 = 64 and gives 36 pixels per row.
      const std::size_t cols = std::min<std::size_t>(l_.tile_width, l_.width - x0) * per_pixel_;
      for (std::uint32_t r = 0; r < rows; ++r) {
        const auto src = std::span<const T>(tile_).subspan(r * tile_row, cols);
        std::copy(src.begin(), src.end(),
                  band_[p].begin() + (std::size_t{r} * l_.width + x0) * per_pixel_);
      }
      if (l_.width - x0 <= l_.tile_width) break;  // no overflow of x0 near 2^32
    }
    return true;
  }

  TIFF* tif_;
  const Layout& l_;
  std::size_t planes_;
  std::size_t per_pixel_;
  std::vector<std::vector<T>> band_;
  std::vector<T> tile_;
};

// One stored row of a band as RGB samples of its own depth.
template <class T>
void grey_or_rgb_row(const Layout& l, const BandReader<T>& band, std::uint32_t r,
                     std::vector<T>& out) {
  // Grey pictures read source channel 0 three times, which fills R, G and B alike. `out` must
  // already hold three samples per pixel.
  const bool separate = l.planar == PLANARCONFIG_SEPARATE;
  const bool rgb = l.photometric == PHOTOMETRIC_RGB;
  const bool invert = l.photometric == PHOTOMETRIC_MINISWHITE;
  const std::size_t w = l.width;
  const std::size_t stride = separate ? 1 : l.samples;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t source = rgb ? c : 0;
    const auto plane = band.plane(separate ? source : 0);
    // In interleaved data the channel is an offset within the pixel and the stride steps over
    // extra samples. With 4 samples, width 10 and row 2, green starts at 2 * 10 * 4 + 1 = 81 and
    // moves on by 4.
    const std::size_t base = std::size_t{r} * w * stride + (separate ? 0 : source);
    for (std::size_t x = 0; x < w; ++x) {
      const T v = plane[base + x * stride];
      // White-is-zero data is mirrored within its depth: in 8 bits, 0 becomes 255 and 200 becomes
      // 55.
      out[x * 3 + c] = invert ? static_cast<T>(std::numeric_limits<T>::max() - v) : v;
    }
  }
}

void palette_row(const Layout& l, const BandReader<std::uint8_t>& band, std::uint32_t r,
                 const Palette& pal, std::vector<std::uint16_t>& out) {
  const auto plane = band.plane(0);
  const std::size_t base = std::size_t{r} * l.width;
  for (std::size_t x = 0; x < l.width; ++x) {
    // An 8-bit index cannot exceed 255, so it always falls inside the 256-entry tables.
    const std::uint8_t i = plane[base + x];
    out[x * 3] = pal.r[i];
    out[x * 3 + 1] = pal.g[i];
    out[x * 3 + 2] = pal.b[i];
  }
}

template <class T>
Result<void, FormatsError> read_direct(const TiffReader& reader, const Layout& l, RowSink& sink,
                                       const DecodeLimits& limits) {
  TIFF* tif = reader.get();
  const bool separate = l.planar == PLANARCONFIG_SEPARATE;
  const bool rgb = l.photometric == PHOTOMETRIC_RGB;
  // Only planes that feed the output are read: three for separate RGB, leaving out extra ones such
  // as alpha, and the first for separate grey.
  const std::size_t planes = separate ? (rgb ? 3 : 1) : 1;
  const std::size_t per_pixel = separate ? 1 : l.samples;
  std::optional<Palette> palette;
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    palette = read_palette(tif);
    if (!palette) return err(FormatsError::image("TIFF palette image without a colour map"));
  }
  BandReader<T> band(tif, l, planes, per_pixel);
  if (auto ok = band.allocate(limits); !ok) return ok;
  std::vector<T> row(std::size_t{l.width} * 3);
  // Palette colours are 16 bits wide although the indices are 8, so those pictures need a row
  // buffer of another type; for the rest it stays empty.
  std::vector<std::uint16_t> row16(palette ? std::size_t{l.width} * 3 : 0);
  std::uint32_t index = 0;
  // `index` is the strip number within a plane and must advance together with y0. A height of 100
  // with bands of 40 gives y0 = 0, 40, 80 with 40, 40 and 20 rows.
  for (std::uint32_t y0 = 0; y0 < l.height; y0 += l.band_rows, ++index) {
    const std::uint32_t rows = std::min(l.band_rows, l.height - y0);
    if (!band.read(index, y0, rows)) return err(reader.error("TIFF read error"));
    for (std::uint32_t r = 0; r < rows; ++r) {
      if constexpr (sizeof(T) == 1) {
        if (palette) {
          palette_row(l, band, r, *palette, row16);
          sink.row16(y0 + r, row16);
          continue;
        }
        grey_or_rgb_row(l, band, r, row);
        sink.row8(y0 + r, row);
      } else {
        grey_or_rgb_row(l, band, r, row);
        sink.row16(y0 + r, row);
      }
    }
    // Leaves before y0 is advanced past the last row, where the 32-bit sum could wrap to a small
    // value and restart the loop.
    if (l.height - y0 <= l.band_rows) break;
  }
  return Ok{};
}

// Frees what TIFFRGBAImageBegin allocated inside the struct, but not the struct itself, which
// lives on the stack of read_rgba.
struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* img) const noexcept { TIFFRGBAImageEnd(img); }
};

// Everything else libtiff can render (YCbCr, CMYK, bilevel, 2- and 4-bit
// palettes, ...) in 8 bits, band by band. The file's Orientation tag is left
// to our own orientation step, like in the direct path.
Result<void, FormatsError> read_rgba(const TiffReader& reader, const Layout& l, RowSink& sink) {
  TIFF* tif = reader.get();
  // libtiff's RGBA calls write their reason into a caller's buffer that they expect to be 1024
  // bytes long.
  char message[1024] = {0};
  if (!TIFFRGBAImageOK(tif, message)) return err(FormatsError::image(message));
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 1, message)) return err(FormatsError::image(message));
  // Created only after a successful begin, so that each return from here on releases the image
  // state exactly once.
  const std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(&img);
  // Asking for the orientation the file already has makes libtiff leave rows and columns in stored
  // order. Otherwise it would flip towards its default and the orientation step would then act on
  // turned pixels.
  img.req_orientation = img.orientation;
  // The upper bound needs a height of at least 1, which decode_tiff has checked. Bands follow the
  // strip or tile height, so a strip need not be decoded again for the next band.
  const std::uint32_t band_rows = std::clamp<std::uint32_t>(l.band_rows, 1, l.height);
  std::vector<std::uint32_t> raster(std::size_t{l.width} * band_rows);
  std::vector<std::uint8_t> row(std::size_t{l.width} * 3);
  for (std::uint32_t y0 = 0; y0 < l.height; y0 += band_rows) {
    const std::uint32_t rows = std::min(band_rows, l.height - y0);
    // Selects the first stored row of this band; the raster then holds `rows` rows starting at its
    // beginning.
    img.row_offset = static_cast<int>(y0);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), l.width, rows)) {
      return err(reader.error("TIFF read error"));
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto px =
          std::span<const std::uint32_t>(raster).subspan(std::size_t{r} * l.width, l.width);
      for (std::size_t x = 0; x < l.width; ++x) {
        // Each raster element packs four 8-bit channels into one 32-bit word; the macros pick out
        // three, and alpha is dropped.
        row[x * 3] = static_cast<std::uint8_t>(TIFFGetR(px[x]));
        row[x * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(px[x]));
        row[x * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(px[x]));
      }
      sink.row8(y0 + r, row);
    }
    if (l.height - y0 <= band_rows) break;
  }
  return Ok{};
}

}  // namespace

// Reads only the tags, no pixel data, and applies no size limits, so the size of a picture too
// large to decode can still be reported.
Result<ImageSize, FormatsError> probe_tiff(std::FILE* file) {
  const TiffReader reader(file, 0);
  if (!reader.get()) return err(reader.error("not a TIFF file"));
  const auto l = read_layout(reader.get());
  if (!l) return err(reader.error("TIFF without image size"));
  if (l->width == 0 || l->height == 0) return err(FormatsError::image(kImageHasZeroSide));
  return ImageSize{l->width, l->height};
}

Result<void, FormatsError> decode_tiff(std::FILE* file, RowSink& sink, Orientation code,
                                       const DecodeLimits& limits) {
  const TiffReader reader(file, limits.max_frame_bytes);
  if (!reader.get()) return err(reader.error("not a TIFF file"));
  const auto l = read_layout(reader.get());
  if (!l) return err(reader.error("TIFF without image size"));
  if (l->width == 0 || l->height == 0) return err(FormatsError::image(kImageHasZeroSide));
  // The size is checked before sink.begin and before any pixel buffer is allocated, because the
  // header's dimensions determine how large those become.
  if (auto fits = check_limits(l->width, l->height, 2, limits); !fits) return fits;
  // The sink must accept the size before it gets rows. A read error after this point can leave it
  // with only the first part of the picture, so the returned result decides whether the rows are
  // complete.
  if (auto begun = sink.begin(l->width, l->height, code); !begun) return begun;
  if (!is_direct(*l)) return read_rgba(reader, *l, sink);
  // is_direct has admitted only 8 and 16 bits, so everything that is not 16 here is 8.
  if (l->bits == 16) return read_direct<std::uint16_t>(reader, *l, sink, limits);
  return read_direct<std::uint8_t>(reader, *l, sink, limits);
}

}  // namespace lumivane::formats
