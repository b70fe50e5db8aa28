/*
 * Builds pictures and metadata blocks in memory or on disk for the reading tests to decode. The
 * TIFF structures are laid out by hand: sizes are added up first to fix each directory's offset,
 * then the directories are written, with longer values gathered in a shared buffer that goes last.
 * The JPEG, PNG and TIFF pictures go through their libraries, where the order of the calls
 * matters, as settings must come before the first row. The BMP writer shares the byte-order
 * helpers with the TIFF builder. The orientation reference is put together from one quarter turn
 * and two mirrors.
 */
#include "formats/tests/read_fixtures.hpp"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <cstddef>
#include <cstdio>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "formats/png_handles.hpp"
#include "formats/tiff_handles.hpp"

namespace lumivane::formats::testing {
namespace {

// Bits above the low 16 are dropped. 0x1234 becomes 34 12 in little-endian order and 12 34 in
// big-endian order.
void put16(Bytes& out, ByteOrder order, std::uint32_t v) {
  if (order == ByteOrder::Little) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
  } else {
    out.push_back((v >> 8) & 0xff);
    out.push_back(v & 0xff);
  }
}
// The halves swap places as well as the bytes inside them: 0x11223344 is written 44 33 22 11 or 11
// 22 33 44.
void put32(Bytes& out, ByteOrder order, std::uint32_t v) {
  if (order == ByteOrder::Little) {
    put16(out, order, v & 0xffff);
    put16(out, order, v >> 16);
  } else {
    put16(out, order, v >> 16);
    put16(out, order, v & 0xffff);
  }
}

Bytes value_bytes(const RawEntry& e, ByteOrder order) {
  Bytes out;
  // Type 2 is ASCII; testing for it as well as for text lets an empty string give an empty value.
  // Text wins over numbers when an entry has both.
  if (!e.text.empty() || e.type == 2) {
    out.assign(e.text.begin(), e.text.end());
    return out;
  }
  const std::uint32_t size = tiff_type_size(e.type);
  for (const std::uint64_t n : e.numbers) {
    switch (size) {
      case 1: out.push_back(static_cast<std::uint8_t>(n)); break;
      case 2: put16(out, order, static_cast<std::uint32_t>(n)); break;
      // Four bytes a number serve LONG and also RATIONAL, whose numerator and denominator are two
      // separate numbers here. An unknown type is written this way too.
      default: put32(out, order, static_cast<std::uint32_t>(n)); break;
    }
  }
  return out;
}

std::uint32_t element_count(const RawEntry& e, const Bytes& value) {
  if (e.count) return *e.count;
  const std::uint32_t size = tiff_type_size(e.type);
  // Types 5 and 10 are the rationals, two numbers to one element: {1, 250} counts as 1.
  if (e.type == 5 || e.type == 10) return static_cast<std::uint32_t>(e.numbers.size() / 2);
  // An unknown type has size 0, so its numbers are counted instead of dividing by it.
  return size == 0 ? static_cast<std::uint32_t>(e.numbers.size())
                   : static_cast<std::uint32_t>(value.size() / size);
}

// Writes one directory at out.size(); its out-of-line values go to `data`,
// which will start at data_start.
void write_ifd(Bytes& out, Bytes& data, std::uint32_t data_start, ByteOrder order,
               const std::vector<RawEntry>& entries, std::uint32_t next) {
  put16(out, order, static_cast<std::uint32_t>(entries.size()));
  for (const RawEntry& e : entries) {
    const Bytes value = value_bytes(e, order);
    put16(out, order, e.tag);
    put16(out, order, e.type);
    put32(out, order, element_count(e, value));
    // An overriding offset is written as it stands, and the entry's value is then stored nowhere.
    if (e.offset) {
      put32(out, order, *e.offset);
    } else if (value.size() <= 4) {
      // Values of up to four bytes sit in the offset field itself, at its start, with zeros after
      // them: a big-endian SHORT of 1 is 00 01 00 00.
      Bytes field = value;
      field.resize(4, 0);
      out.insert(out.end(), field.begin(), field.end());
    } else {
      // The offset is taken before the value is appended, while data.size() is still the place
      // where it will begin. `data` may already hold values of earlier directories.
      put32(out, order, data_start + static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), value.begin(), value.end());
      // Keeps the next value on an even offset, as TIFF asks.
      if (data.size() % 2) data.push_back(0);
    }
  }
  put32(out, order, next);
}

// Two bytes of entry count, twelve for each entry and four for the next directory's offset, so 3
// entries take 42. It must match what write_ifd writes, or the offsets in build_tiff go wrong.
std::uint32_t ifd_size(std::size_t entries) {
  return static_cast<std::uint32_t>(2 + 12 * entries + 4);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

Rgb8Image pattern8(std::uint32_t width, std::uint32_t height) {
  Rgb8Image img{std::vector<std::uint8_t>(std::size_t{width} * height * 3), width, height};
  for (std::size_t i = 0; i < img.rgb.size(); ++i) {
    // Neighbouring samples differ by 37 or 38 modulo 256, so a swapped channel or a shifted column
    // shows up. The i / 7 term keeps the values from simply repeating every 256 samples.
    img.rgb[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xff);
  }
  return img;
}

Rgb16Image pattern16(std::uint32_t width, std::uint32_t height) {
  Rgb16Image img{std::vector<std::uint16_t>(std::size_t{width} * height * 3), width, height};
  for (std::size_t i = 0; i < img.rgb.size(); ++i) {
    // 4099 is odd, so the first 65536 samples all differ; after that the values repeat.
    img.rgb[i] = static_cast<std::uint16_t>((i * 4099 + 17) & 0xffff);
  }
  return img;
}

// The factor 257 puts the byte into both halves, 0x12 becoming 0x1212, so 0 stays 0 and 255
// reaches 65535 exactly.
Rgb16Image widen(const Rgb8Image& image) {
  Rgb16Image out{std::vector<std::uint16_t>(image.rgb.size()), image.width, image.height};
  for (std::size_t i = 0; i < image.rgb.size(); ++i)
    out.rgb[i] = static_cast<std::uint16_t>(image.rgb[i] * 257);
  return out;
}

namespace {

using Pixel = std::array<std::uint16_t, 3>;
Pixel at(const Rgb16Image& img, std::size_t x, std::size_t y) {
  const std::size_t i = (y * img.width + x) * 3;
  return {img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]};
}
void set(Rgb16Image& img, std::size_t x, std::size_t y, Pixel p) {
  const std::size_t i = (y * img.width + x) * 3;
  img.rgb[i] = p[0];
  img.rgb[i + 1] = p[1];
  img.rgb[i + 2] = p[2];
}
Rgb16Image blank(std::uint32_t w, std::uint32_t h) {
  return {std::vector<std::uint16_t>(std::size_t{w} * h * 3), w, h};
}
Rgb16Image mirror_x(const Rgb16Image& s) {
  Rgb16Image d = blank(s.width, s.height);
  for (std::size_t y = 0; y < s.height; ++y)
    for (std::size_t x = 0; x < s.width; ++x) set(d, s.width - 1 - x, y, at(s, x, y));
  return d;
}
Rgb16Image mirror_y(const Rgb16Image& s) {
  Rgb16Image d = blank(s.width, s.height);
  for (std::size_t y = 0; y < s.height; ++y)
    for (std::size_t x = 0; x < s.width; ++x) set(d, x, s.height - 1 - y, at(s, x, y));
  return d;
}
// Clockwise: the left column becomes the top row.
Rgb16Image rotate90(const Rgb16Image& s) {
  // Width and height change places, and the pixel at (x, y) goes to (height − 1 − y, x). In a 3 ×
  // 2 picture the bottom left pixel (0, 1) lands at (0, 0) of a 2 × 3 one.
  Rgb16Image d = blank(s.height, s.width);
  for (std::size_t y = 0; y < s.height; ++y)
    for (std::size_t x = 0; x < s.width; ++x) set(d, s.height - 1 - y, x, at(s, x, y));
  return d;
}

}  // namespace

Rgb16Image reference_orient(const Rgb16Image& image, Orientation code) {
  switch (code) {
    case Orientation::Identity: return image;
    case Orientation::MirrorX: return mirror_x(image);
    case Orientation::Rotate180: return rotate90(rotate90(image));
    case Orientation::MirrorY: return mirror_y(image);
    // The turn takes (x, y) to (height − 1 − y, x) and the mirror makes that (y, x), a plain swap
    // of the axes.
    case Orientation::Transpose: return mirror_x(rotate90(image));
    case Orientation::Rotate90: return rotate90(image);
    // Three turns take (x, y) to (y, width − 1 − x), and the mirror then gives (height − 1 − y,
    // width − 1 − x).
    case Orientation::Transverse: return mirror_x(rotate90(rotate90(rotate90(image))));
    case Orientation::Rotate270: return rotate90(rotate90(rotate90(image)));
  }
  // Reached only by a value outside the enumerators, which leaves the picture as it is.
  return image;
}

RawEntry ascii(std::uint16_t tag, const std::string& text) {
  RawEntry e{tag, 2, {}, text, {}, {}};
  // The NUL becomes part of the text and so of the element count: "AB" is written with a count of
  // 3.
  e.text.push_back('\0');
  return e;
}
// The second field is the TIFF type: 3 is SHORT, 4 LONG and 1 BYTE. Only the bits that fit the
// type are written.
RawEntry short_value(std::uint16_t tag, std::uint32_t v) { return {tag, 3, {v}, {}, {}, {}}; }
RawEntry long_value(std::uint16_t tag, std::uint32_t v) { return {tag, 4, {v}, {}, {}, {}}; }
RawEntry byte_value(std::uint16_t tag, std::uint32_t v) { return {tag, 1, {v}, {}, {}, {}}; }
RawEntry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
  return {tag, 5, {num, den}, {}, {}, {}};
}

// All offsets are settled before a byte is written. With two entries in ifd0 and one in exif, the
// first directory has three, 42 bytes from 8 on, so exif starts at 50 and, at 18 bytes, ends at
// 68, where the values begin.
Bytes build_tiff(ByteOrder order, const std::vector<RawEntry>& ifd0,
                 const std::optional<std::vector<RawEntry>>& exif,
                 const std::optional<std::vector<RawEntry>>& ifd1) {
  std::vector<RawEntry> first = ifd0;
  const std::uint32_t ifd0_at = 8;
  // The extra entry is the Exif pointer, which can be added only further down, once exif_at is
  // known.
  std::uint32_t at = ifd0_at + ifd_size(first.size() + (exif ? 1 : 0));
  const std::uint32_t exif_at = at;
  if (exif) at += ifd_size(exif->size());
  const std::uint32_t ifd1_at = at;
  if (ifd1) at += ifd_size(ifd1->size());
  const std::uint32_t data_at = at;
  if (exif) first.push_back(long_value(34665, exif_at));

  Bytes out;
  if (order == ByteOrder::Little) {
    out = {'I', 'I'};
  } else {
    out = {'M', 'M'};
  }
  put16(out, order, 42);
  put32(out, order, ifd0_at);
  Bytes data;
  // The directories must be written in the order in which their offsets were given out, with the
  // values after them all. Entries keep the caller's order; nothing sorts them by tag.
  write_ifd(out, data, data_at, order, first, ifd1 ? ifd1_at : 0);
  if (exif) write_ifd(out, data, data_at, order, *exif, 0);
  if (ifd1) write_ifd(out, data, data_at, order, *ifd1, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes exif_app1(const Bytes& tiff) {
  Bytes out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

Bytes encode_jpeg(const Rgb8Image& image, const JpegOptions& options) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // libjpeg's standard handler ends the process on an error, so the calls below have no failure
  // path.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // A null buffer makes jpeg_mem_dest allocate one with malloc and grow it as needed; it belongs
  // to this function, which frees it at the end.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  const std::size_t components = options.grey ? 1 : options.cmyk ? 4 : 3;
  cinfo.input_components = static_cast<int>(components);
  cinfo.in_color_space = options.grey ? JCS_GRAYSCALE : options.cmyk ? JCS_CMYK : JCS_RGB;
  // Needs the input colour space, and overwrites the coding parameters, so the options have to be
  // applied after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  if (!options.grey) {
    const int both = options.subsample ? 2 : 1;
    // Written even for 4:4:4, because libjpeg's default for YCbCr is 2 × 2 luma. A factor given in
    // the options wins over `subsample`.
    cinfo.comp_info[0].h_samp_factor = options.luma_h != 0 ? options.luma_h : both;
    cinfo.comp_info[0].v_samp_factor = options.luma_v != 0 ? options.luma_v : both;
  }
  cinfo.restart_in_rows = options.restart_rows;
  cinfo.arith_code = options.arithmetic ? TRUE : FALSE;
  cinfo.optimize_coding = options.optimize ? TRUE : FALSE;
  // libjpeg keeps only a pointer to the scans, so the vector has to live until compression is
  // finished.
  std::vector<jpeg_scan_info> scans(components);
  if (options.scan_per_component) {
    for (std::size_t c = 0; c < components; ++c) {
      scans[c].comps_in_scan = 1;
      scans[c].component_index[0] = static_cast<int>(c);
      // With the other fields zero, coefficients 0 to 63 at full precision make each scan a
      // complete sequential one.
      scans[c].Se = 63;
    }
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(components);
  }
  // Puts its own scan script in place of the one above, so `progressive` wins over
  // `scan_per_component`.
  if (options.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes extra markers only between jpeg_start_compress and the first row.
  if (options.app1) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, options.app1->data(),
                      static_cast<unsigned>(options.app1->size()));
  }
  std::vector<std::uint8_t> row(std::size_t{image.width} * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::size_t y = cinfo.next_scanline;
    for (std::size_t x = 0; x < image.width; ++x) {
      const std::size_t i = (y * image.width + x) * 3;
      if (options.grey) {
        // Grey is the red sample alone, not a weighted mix of the three.
        row[x] = image.rgb[i];
        continue;
      }
      for (std::size_t c = 0; c < 3; ++c) row[x * components + c] = image.rgb[i + c];
      if (options.cmyk) row[x * 4 + 3] = static_cast<std::uint8_t>(image.rgb[i] ^ image.rgb[i + 2]);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer and its size are final only after jpeg_finish_compress, and are copied out before
  // the free.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Bytes encode_png(std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint16_t>& samples, const PngOptions& options,
                 const std::vector<std::uint8_t>& palette_rgb,
                 const std::vector<std::uint8_t>& trns) {
  const PngWriteHandle handle(nullptr, nullptr, nullptr);
  if (!handle.ok()) fail("png_create_write_struct failed");
  png_structp png = handle.png();
  png_infop info = handle.info();
  Bytes out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, options.bit_depth, options.color_type,
               options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // Takes whole triples only; one or two bytes left over at the end are ignored.
  for (std::size_t i = 0; i + 2 < palette_rgb.size(); i += 3) {
    palette.push_back({palette_rgb[i], palette_rgb[i + 1], palette_rgb[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty()) {
    // Only the alpha list is passed, with no transparent colour, which is the form tRNS takes for
    // palette pictures.
    png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  }
  png_write_info(png, info);
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  std::vector<std::uint8_t> image(rowbytes * height);
  // Derived from the data rather than the width, because packed depths come as ready bytes: a row
  // of 10 one-bit pixels is 2 entries. `height` must not be zero.
  const std::size_t per_row = samples.size() / height;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < per_row; ++i) {
      const std::uint16_t v = samples[y * per_row + i];
      if (options.bit_depth == 16) {
        // PNG stores 16-bit samples with the high byte first, whatever the machine's order.
        image[y * rowbytes + i * 2] = static_cast<std::uint8_t>(v >> 8);
        image[y * rowbytes + i * 2 + 1] = static_cast<std::uint8_t>(v & 0xff);
      } else {
        image[y * rowbytes + i] = static_cast<std::uint8_t>(v);
      }
    }
  }
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) rows[y] = image.data() + y * rowbytes;
  // Given the whole picture, libpng makes the Adam7 passes itself, so interlaced files need no
  // loop here.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return out;
}

void write_tiff(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint16_t>& samples, const TiffOptions& o) {
  const TiffPtr owned(TIFFOpen(path.c_str(), o.big_endian ? "wb" : "wl"));
  TIFF* tif = owned.get();
  if (!tif) fail("TIFFOpen failed");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, o.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, o.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, o.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression);
  if (o.samples == 4 || (o.samples == 2 && o.photometric != 2)) {
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // libtiff knows this tag only once JPEG has been set as the compression, so it must come after
  // that field.
  if (o.jpeg_rgb) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (o.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, *o.orientation);
  if (!o.colormap.empty()) {
    // The map holds all reds, then all greens, then all blues: 768 entries for 8 bits give n =
    // 256.
    const std::size_t n = o.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, o.colormap.data(), o.colormap.data() + n,
                 o.colormap.data() + 2 * n);
  }
  if (o.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, o.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, o.tile);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rows_per_strip);
  }
  const std::size_t bytes = o.bits / 8;
  // Planar configuration 2 stores each sample in a plane of its own, with one sample a pixel;
  // otherwise a single plane holds them all.
  const std::size_t planes = o.planar == 2 ? o.samples : 1;
  const std::size_t per_pixel = o.planar == 2 ? 1 : o.samples;
  // The samples of plane p, packed in the file's depth (1, 2, 4, 8 or 16 bits).
  auto plane_bytes = [&](std::size_t p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                         std::uint32_t h) {
    const std::size_t row_bits = std::size_t{w} * per_pixel * o.bits;
    // Each row is filled up to a whole byte: 10 one-bit samples take 2 bytes.
    const std::size_t row_len = (row_bits + 7) / 8;
    std::vector<std::uint8_t> out(row_len * h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < per_pixel; ++c) {
          const std::size_t sx = x0 + x, sy = y0 + y;
          std::uint16_t v = 0;
          // Tiles may reach past the right and bottom edges, and what lies outside stays zero. At
          // width 20 with tiles of 16, the second tile has 4 real columns and 12 of zeros.
          if (sx < width && sy < height) {
            v = samples[(sy * width + sx) * o.samples + (o.planar == 2 ? p : c)];
          }
          const std::size_t bit = (std::size_t{x} * per_pixel + c) * o.bits;
          std::uint8_t* row = out.data() + y * row_len;
          if (o.bits == 16) {
            // Copied in the machine's own order; libtiff swaps the bytes when the file's order
            // differs.
            std::memcpy(row + bit / 8, &v, 2);
          } else if (o.bits == 8) {
            row[bit / 8] = static_cast<std::uint8_t>(v);
          } else {
            // The first sample takes the highest bits: at 4 bits the shift is 4, then 0. The value
            // must fit its depth, or it would spill into the sample before it.
            row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - o.bits - bit % 8));
          }
        }
      }
    }
    return out;
  };
  (void)bytes;
  if (o.tiled) {
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::uint32_t y = 0; y < height; y += o.tile) {
        for (std::uint32_t x = 0; x < width; x += o.tile) {
          auto buf = plane_bytes(p, x, y, o.tile, o.tile);
          TIFFWriteTile(tif, buf.data(), x, y, 0, static_cast<std::uint16_t>(p));
        }
      }
    }
  } else {
    // Rounded up, so 5 rows in strips of 2 make 3 strips, the last with a single row.
    const std::uint32_t strips = (height + o.rows_per_strip - 1) / o.rows_per_strip;
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint32_t y0 = s * o.rows_per_strip;
        const std::uint32_t h = std::min(o.rows_per_strip, height - y0);
        auto buf = plane_bytes(p, 0, y0, width, h);
        // Strips are numbered through one plane after another, so plane p begins at p × strips.
        TIFFWriteEncodedStrip(tif, static_cast<std::uint32_t>(p * strips + s), buf.data(),
                              static_cast<tmsize_t>(buf.size()));
      }
    }
  }
}

Bytes encode_bmp24(const Rgb8Image& image, bool top_down) {
  // BMP rows are filled up to a multiple of 4 bytes: a width of 5 needs 15 and takes 16.
  const std::uint32_t stride = (image.width * 3 + 3) / 4 * 4;
  const std::uint32_t data = stride * image.height;
  Bytes out;
  auto le16 = [&](std::uint32_t v) { put16(out, ByteOrder::Little, v); };
  auto le32 = [&](std::uint32_t v) { put32(out, ByteOrder::Little, v); };
  out = {'B', 'M'};
  // The file size: 14 bytes of file header, 40 of picture header, then the rows.
  le32(54 + data);
  le32(0);
  le32(54);
  le32(40);
  le32(image.width);
  // A top-down file has a negative height, stored as its 32-bit two's complement: 3 becomes
  // 0xfffffffd.
  le32(top_down ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(image.height))
                : image.height);
  le16(1);
  le16(24);
  le32(0);
  le32(data);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  for (std::uint32_t r = 0; r < image.height; ++r) {
    // Without top_down the picture's last row is written first.
    const std::uint32_t y = top_down ? r : image.height - 1 - r;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t i = (std::size_t{y} * image.width + x) * 3;
      // BMP keeps the samples as blue, green, red.
      out.push_back(image.rgb[i + 2]);
      out.push_back(image.rgb[i + 1]);
      out.push_back(image.rgb[i]);
    }
    for (std::uint32_t p = image.width * 3; p < stride; ++p) out.push_back(0);
  }
  return out;
}

}  // namespace lumivane::formats::testing
