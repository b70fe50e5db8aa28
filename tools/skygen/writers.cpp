/*
 * Writes an upright 16-bit RGB image to disk in a chosen file format, with capture data where the
 * format's writer takes it. write_image is the way in: it checks the arguments, turns the pixels
 * into the stored order that the orientation asks for, calls the writer of the format and removes
 * the file when that fails. JPEG and PNG embed the block built by exif_block, while a TIFF is
 * finished by libtiff first and then reopened to get its Exif IFD. The writers report failure
 * through Result, and the longjmp of libpng is confined to a function that holds plain data only.
 */
#include "tools/skygen/writers.hpp"

#include <png.h>
#include <tiffio.h>

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "formats/png_handles.hpp"
#include "tools/dng/jpeg_io.hpp"
#include "tools/dng/tiff_io.hpp"
#include "tools/skygen/dng_frames.hpp"

namespace lumivane::tools::skygen {
namespace {

using dng::IfdEntry;
using dng::put16;
using dng::put32;

// ---- pixels ----------------------------------------------------------------

// The nearest 8-bit value.
std::uint8_t to8(std::uint16_t v) {
  // Adding half the divisor rounds to nearest: 128 gives 0, 129 gives 1 and 65535 gives 255. The
  // largest sum is about 16.7 million, well within 32 bits.
  return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
}

std::vector<std::uint8_t> to_rgb8(const Image16& image) {
  std::vector<std::uint8_t> out(image.rgb.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = to8(image.rgb[i]);
  return out;
}

std::string system_text(int code) { return std::generic_category().message(code); }

struct FileCloser {
  // Drops the result of fclose, so it suits only the error paths; a finished file has to go
  // through close_file to learn whether its last bytes were written.
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<FilePtr> open_for_writing(const std::filesystem::path& path) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) return err("cannot open " + path.string() + " for writing: " + system_text(errno));
  return file;
}

// Takes the file over and closes it whatever the outcome.
Result<void> close_file(FilePtr file, const std::filesystem::path& path) {
  // Has to be asked before fclose, after which the stream may no longer be used.
  const bool failed = std::ferror(file.get()) != 0;
  // fclose flushes the buffer, so a full disk may show up only here. release() keeps the deleter
  // from closing the stream a second time.
  if (std::fclose(file.release()) != 0 || failed) {
    return err("cannot write " + path.string() + ": " + system_text(errno));
  }
  return Ok{};
}

// ---- JPEG ------------------------------------------------------------------

Result<void> write_jpeg(const std::filesystem::path& path, const Image16& stored,
                        const CaptureData& capture, int quality) {
  const std::vector<std::uint8_t> rgb = to_rgb8(stored);
  // An Exif APP1 segment begins with these six bytes. Offsets inside the block count from the byte
  // after them, so exif_block needs no adjustment.
  std::vector<std::uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
  const std::vector<std::uint8_t> exif = exif_block(capture);
  app1.insert(app1.end(), exif.begin(), exif.end());
  auto file = open_for_writing(path);
  if (!file) return err(std::move(file).error());
  auto encoder = std::make_unique<dng::JpegEncoder>();
  // The job only borrows its pointers: rgb, app1 and file have to outlive the run_jpeg call.
  const dng::JpegJob job{.rgb = rgb.data(),
                         .width = stored.width,
                         .height = stored.height,
                         .quality = quality,
                         .file = file->get(),
                         .app1 = app1.data(),
                         .app1_size = static_cast<unsigned>(app1.size())};
  // On this path the file is closed by its deleter, and write_image then removes what was written
  // so far.
  if (!dng::run_jpeg(encoder.get(), &job)) {
    return err("cannot write " + path.string() + ": " + encoder->errors.message);
  }
  return close_file(std::move(*file), path);
}

// ---- PNG -------------------------------------------------------------------

struct PngEncoder {
  char message[256] = {};  // first: libpng may report into it while the handle is made
  formats::PngWriteHandle handle;

  PngEncoder();
};

// libpng does not allow its error handler to return, so this one jumps to the setjmp in run_png.
// The text is copied into the encoder first, cut to 255 characters if longer, for write_png to
// report.
void png_error_exit(png_structp png, png_const_charp text) {
  auto* encoder = static_cast<PngEncoder*>(png_get_error_ptr(png));
  std::snprintf(encoder->message, sizeof encoder->message, "%s", text);
  png_longjmp(png, 1);
}

// Drops warnings, which libpng would otherwise print to stderr.
void png_silent(png_structp, png_const_charp) {}

// The error handler gets this address back from libpng, so an encoder must stay where it was
// built; write_png keeps it on the heap.
PngEncoder::PngEncoder() : handle(this, png_error_exit, png_silent) {}

// Plain pointers and numbers without ownership, so a longjmp past the code using them skips no
// destructor.
struct PngJob {
  std::FILE* file;
  const std::uint8_t* rgb;
  std::uint32_t width;
  std::uint32_t height;
  const std::uint8_t* exif;
  std::uint32_t exif_size;
};

// As dng::run_jpeg: the longjmp target frame holds nothing with a destructor.
bool run_png(const PngEncoder* encoder, const PngJob* job) {
  png_structp png = encoder->handle.png();
  png_infop info = encoder->handle.info();
  // Returns 0 when first reached and non-zero after png_longjmp, so an error in the calls below
  // ends here. It has to come before them, and png and info are not changed afterwards, which
  // keeps their values defined after the jump.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, job->file);
  png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Set before png_write_info so that the chunk is written ahead of the pixel data. The cast is
  // needed because the function takes a non-const pointer.
  png_set_eXIf_1(png, info, job->exif_size, const_cast<png_bytep>(job->exif));
  // Fixtures are written often and read once: favour speed over size.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{job->width} * 3;
  for (std::uint32_t y = 0; y < job->height; ++y) {
    png_write_row(png, job->rgb + y * stride);
  }
  // Without the info: libpng 1.6 would write the eXIf chunk a second time after IDAT.
  png_write_end(png, nullptr);
  return true;
}

Result<void> write_png(const std::filesystem::path& path, const Image16& stored,
                       const CaptureData& capture) {
  const std::vector<std::uint8_t> rgb = to_rgb8(stored);
  const std::vector<std::uint8_t> exif = exif_block(capture);
  const auto encoder = std::make_unique<PngEncoder>();
  // Tested before the path is opened, so this failure creates no file.
  if (!encoder->handle.ok()) return err("cannot write " + path.string() + ": out of memory");
  auto file = open_for_writing(path);
  if (!file) return err(std::move(file).error());
  const PngJob job{file->get(),   rgb.data(),  stored.width,
                   stored.height, exif.data(), static_cast<std::uint32_t>(exif.size())};
  // libpng's message is already in the encoder when this returns false.
  if (!run_png(encoder.get(), &job)) {
    return err("cannot write " + path.string() + ": " + encoder->message);
  }
  return close_file(std::move(*file), path);
}

// ---- TIFF ------------------------------------------------------------------

std::uint32_t le32(const unsigned char* p) {
  // Puts the bytes together by value, so the result does not depend on the byte order of the host.
  // Each byte is widened first, since shifting a promoted int by 24 could reach its sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// libtiff keeps EXIF rationals as floats, so 1/250 would come out as
// 8589935/2147483648, and it types the Exif pointer as IFD rather than the
// LONG that EXIF specifies. So the file gets our own Exif IFD appended, and
// the placeholder pointer libtiff wrote into IFD0 is aimed at it.
Result<void> append_exif_ifd(const std::filesystem::path& path, const CaptureData& capture) {
  const std::string fail = "cannot add the Exif IFD to " + path.string();
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[8];
  // A file that could not be opened fails here too, because the read fails. BigTIFF carries 43
  // instead of 42 and is refused, as the code below relies on 12-byte entries and 32-bit offsets.
  if (!file.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 'I' ||
      header[1] != 'I' || header[2] != 42 || header[3] != 0) {
    return err(fail + ": not a little-endian TIFF");
  }
  const std::uint32_t ifd0 = le32(header + 4);
  unsigned char count_bytes[2];
  file.seekg(ifd0);
  if (!file.read(reinterpret_cast<char*>(count_bytes), 2)) return err(fail + ": IFD0 unreadable");
  // IFD0 starts with this two-byte count, followed directly by the entries of 12 bytes each, which
  // the loop reads in turn.
  const unsigned count = count_bytes[0] | count_bytes[1] << 8;
  std::optional<std::uint32_t> pointer_entry;
  for (unsigned i = 0; i < count && !pointer_entry; ++i) {
    unsigned char entry[12];
    if (!file.read(reinterpret_cast<char*>(entry), sizeof entry))
      return err(fail + ": IFD0 cut short");
    // Remembers where the entry starts in the file, past the two count bytes: with IFD0 at 8,
    // entry 3 starts at 8 + 2 + 36 = 46.
    if ((entry[0] | entry[1] << 8) == 0x8769) pointer_entry = ifd0 + 2 + 12 * i;
  }
  if (!pointer_entry) return err(fail + ": no Exif pointer in IFD0");
  file.seekp(0, std::ios::end);
  std::uint64_t end = static_cast<std::uint64_t>(file.tellp());
  // TIFF wants an IFD to begin at an even offset, so an odd file length gets one padding byte.
  if (end % 2 != 0) {
    file.put(0);
    ++end;
  }
  // Offsets in classic TIFF have 32 bits. The limit leaves just under 64 KiB below 4 GiB for the
  // IFD to be appended.
  if (end > 0xFFFF0000u) return err(fail + ": the file is too large for classic TIFF");
  // The IFD has to know its own position, because values that do not fit into an entry are
  // referred to by their offset from the start of the file.
  const std::vector<std::uint8_t> ifd = exif_ifd(capture, static_cast<std::uint32_t>(end));
  file.write(reinterpret_cast<const char*>(ifd.data()), static_cast<std::streamsize>(ifd.size()));
  std::vector<std::uint8_t> patch;
  // Replaces the last ten bytes of the entry: type LONG, count 1 and the offset of the new IFD.
  // The two tag bytes before them stay, hence the + 2 in the seek.
  put16(patch, dng::kLong);
  put32(patch, 1);
  put32(patch, static_cast<std::uint32_t>(end));
  file.seekp(*pointer_entry + 2);
  file.write(reinterpret_cast<const char*>(patch.data()),
             static_cast<std::streamsize>(patch.size()));
  // Pushes buffered bytes out so that the test below sees a failure; the destructor would swallow
  // it. Stream errors stick, so one test covers all the seeks and writes above.
  file.flush();
  if (!file) return err(fail + ": write failed");
  return Ok{};
}

// Sample has to match the BITSPERSAMPLE already set on the handle: one byte for 8 bits, two for
// 16. Only one converted row is held at a time.
template <class Sample>
bool write_tiff_rows(TIFF* tif, const Image16& stored) {
  // Counts samples, not bytes, so it serves as the step through the source for both sample sizes.
  const std::size_t stride = std::size_t{stored.width} * 3;
  std::vector<Sample> row(stride);
  for (std::uint32_t y = 0; y < stored.height; ++y) {
    const std::uint16_t* src = stored.rgb.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      if constexpr (sizeof(Sample) == 1) {
        row[i] = to8(src[i]);
      } else {
        row[i] = src[i];
      }
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
  }
  return true;
}

Result<void> write_tiff(const std::filesystem::path& path, const Image16& stored,
                        const CaptureData& capture, int bits) {
  {
    // The inner scope closes libtiff's handle before append_exif_ifd opens the same path again.
    dng::TiffFile file;
    if (!file.options) return err("cannot write " + path.string() + ": out of memory");
    // The "l" forces little-endian output on every host; append_exif_ifd accepts nothing else.
    if (!file.open(path, "wl")) {
      return err("cannot open " + path.string() + " for writing: " + file.message);
    }
    TIFF* t = file.tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, stored.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, stored.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The pixels arrive already turned into stored order, so the tag tells a viewer how to turn
    // them back.
    TIFFSetField(t, TIFFTAG_ORIENTATION, capture.orientation);
    // libtiff derives the default from the size of a row, so width, samples and bits have to be
    // set before this line.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{0});  // aimed by append_exif_ifd
    const bool rows = bits == 8 ? write_tiff_rows<std::uint8_t>(t, stored)
                                : write_tiff_rows<std::uint16_t>(t, stored);
    // Writes what is still pending while an error can be reported; closing the handle returns no
    // status.
    if (!rows || TIFFFlush(t) != 1) {
      return err("cannot write " + path.string() + ": " +
                 (file.message.empty() ? "libtiff failed" : file.message));
    }
  }
  return append_exif_ifd(path, capture);
}

// ---- BMP -------------------------------------------------------------------

Result<void> write_bmp(const std::filesystem::path& path, const Image16& stored) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 has 15 bytes of colour and takes
  // 16. The 64-bit arithmetic lets the size check below see the true total.
  const std::uint64_t row_bytes = (std::uint64_t{stored.width} * 3 + 3) / 4 * 4;
  const std::uint64_t pixel_bytes = row_bytes * stored.height;
  // The file size field has 32 bits and includes the 54 header bytes.
  if (pixel_bytes > 0xFFFFFFFFull - 54)
    return err(path.string() + ": the image is too large for bmp");
  // The fields are appended in file order without any struct, so the layout depends neither on
  // padding nor on the host's byte order. The order of these calls is the format.
  std::vector<std::uint8_t> header;
  header.push_back('B');
  header.push_back('M');
  put32(header, static_cast<std::uint32_t>(54 + pixel_bytes));
  put32(header, 0);
  put32(header, 54);  // pixels follow the two headers
  put32(header, 40);  // BITMAPINFOHEADER
  put32(header, stored.width);
  put32(header, stored.height);  // positive: rows bottom to top
  put16(header, 1);
  put16(header, 24);
  put32(header, 0);  // BI_RGB
  put32(header, static_cast<std::uint32_t>(pixel_bytes));
  put32(header, 2835);  // 72 dpi
  put32(header, 2835);
  put32(header, 0);
  put32(header, 0);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return err("cannot open " + path.string() + " for writing: " + system_text(errno));
  file.write(reinterpret_cast<const char*>(header.data()),
             static_cast<std::streamsize>(header.size()));
  // Only the first width × 3 bytes are overwritten per row, so the padding at the end stays zero.
  std::vector<std::uint8_t> row(row_bytes, 0);
  // Tests before it decrements, so the unsigned y runs from height - 1 down to 0 and then stops.
  for (std::uint32_t y = stored.height; y-- > 0;) {
    const std::uint16_t* src = stored.rgb.data() + std::size_t{y} * stored.width * 3;
    for (std::uint32_t x = 0; x < stored.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // BMP stores blue, green, red: c = 0 takes source sample 2, and c = 2 takes sample 0.
        row[x * 3 + c] = to8(src[x * 3 + 2 - c]);
      }
    }
    file.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  // Closed explicitly so that a failure of the final flush is seen by the test below.
  file.close();
  if (!file) return err("cannot write " + path.string());
  return Ok{};
}

}  // namespace

std::string_view format_name(FileFormat format) noexcept {
  switch (format) {
    case FileFormat::Jpeg: return "jpeg";
    case FileFormat::Png: return "png";
    case FileFormat::Tiff8: return "tiff8";
    case FileFormat::Tiff16: return "tiff16";
    case FileFormat::Bmp: return "bmp";
    case FileFormat::Dng: return "dng";
  }
  // Reached only by a value that is none of the enumerators.
  return "jpeg";
}

// Compares with format_name, so a new format has to be added to this list too. The match is exact:
// "jpg" and "tiff" are not accepted, but "jpeg" and "tiff8" are.
std::optional<FileFormat> parse_format(std::string_view name) noexcept {
  for (FileFormat f : {FileFormat::Jpeg, FileFormat::Png, FileFormat::Tiff8, FileFormat::Tiff16,
                       FileFormat::Bmp, FileFormat::Dng}) {
    if (format_name(f) == name) return f;
  }
  return std::nullopt;
}

// Both TIFF depths share one extension, so a format cannot be told from the file name alone.
std::string_view file_extension(FileFormat format) noexcept {
  switch (format) {
    case FileFormat::Jpeg: return "jpg";
    case FileFormat::Png: return "png";
    case FileFormat::Tiff8:
    case FileFormat::Tiff16: return "tif";
    case FileFormat::Bmp: return "bmp";
    case FileFormat::Dng: return "dng";
  }
  return "jpg";
}

// The fraction is not reduced: 10 over 20 reads "10/20".
std::string rational_text(Rational r) {
  return std::to_string(r.num) + "/" + std::to_string(r.den);
}

// Reads the fixed-width start time by position, adds the seconds on the calendar and prints the
// sum in the same layout. No time zone or daylight saving is applied.
Result<std::string> capture_time(std::string_view start, std::int64_t seconds) {
  const std::string bad = "the start time must read YYYY:MM:DD HH:MM:SS";
  // With exactly 19 characters, every position used in the loop below lies inside the text.
  if (start.size() != 19) return err(bad);
  int fields[6] = {};
  const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
  const std::size_t len[6] = {4, 2, 2, 2, 2, 2};
  const char seps[5] = {':', ':', ' ', ':', ':'};
  for (int i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < len[i]; ++k) {
      const char ch = start[at[i] + k];
      if (ch < '0' || ch > '9') return err(bad);
      // A field has at most four digits, so it cannot overflow.
      fields[i] = fields[i] * 10 + (ch - '0');
    }
    // Every field but the last is followed by its separator, so this looks at the character just
    // behind the digits.
    if (i < 5 && start[at[i] + len[i]] != seps[i]) return err(bad);
  }
  using namespace std::chrono;
  const year_month_day date{year{fields[0]}, month{static_cast<unsigned>(fields[1])},
                            day{static_cast<unsigned>(fields[2])}};
  // ok() knows the month lengths and leap years, so 2023:02:29 is refused. A leap second written
  // as 60 is refused as well.
  if (!date.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return err(bad);
  // Bounds the offset so that the sum below stays far from overflowing 64 bits.
  if (seconds < -1000000000000 || seconds > 1000000000000)
    return err("the capture time lies too far off");
  const sys_seconds then = sys_days{date} + hours{fields[3]} + minutes{fields[4]} +
                           std::chrono::seconds{fields[5]} + std::chrono::seconds{seconds};
  // Rounds down also before 1970, which keeps the clock time positive: 10 seconds before
  // 1970:01:01 00:00:05 is -5 s, so the day is 1969:12:31 and the clock reads 23:59:55.
  const sys_days day_start = floor<days>(then);
  const year_month_day out{day_start};
  const hh_mm_ss<std::chrono::seconds> clock{then - day_start};
  const int y = static_cast<int>(out.year());
  // The layout has room for four digits only, so other years would break its fixed width.
  if (y < 1 || y > 9999) return err("the capture time lies outside the years 1 to 9999");
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02u:%02u %02d:%02d:%02d", y,
                static_cast<unsigned>(out.month()), static_cast<unsigned>(out.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return std::string(text);
}

// Leaves the orientation out: that tag belongs to IFD0, where exif_block and write_tiff put it.
dng::ExifData exif_data(const CaptureData& capture) {
  dng::ExifData exif;
  exif.date_time_original = capture.taken_at;
  exif.exposure_time = capture.exposure;
  exif.iso = capture.iso;
  exif.f_number = capture.f_number;
  return exif;
}

// `offset` is where the IFD will stand, counted from the start of the TIFF structure around it. A
// result built for one position is not valid at another.
std::vector<std::uint8_t> exif_ifd(const CaptureData& capture, std::uint32_t offset) {
  return dng::exif_ifd(exif_data(capture), offset);
}

std::vector<std::uint8_t> exif_block(const CaptureData& capture) {
  // The pointer starts as 0 because its target depends on the size of this very IFD. A LONG takes
  // the same room whatever its value, so the size can be measured first and the entry replaced
  // after.
  std::vector<IfdEntry> ifd0 = {dng::short_entry(0x0112, capture.orientation),  // Orientation
                                dng::long_entry(0x8769, 0)};                    // Exif IFD pointer
  // The Exif IFD follows the 8 header bytes and IFD0. In the standard layout two entries take 2 +
  // 24 + 4 = 30 bytes, which puts it at 38.
  const std::uint32_t exif_at = 8 + dng::ifd_size(ifd0);
  ifd0[1] = dng::long_entry(0x8769, exif_at);
  // A little-endian TIFF header: byte order, the number 42 and, next, the offset of IFD0, which
  // follows at once.
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  put32(out, 8);
  const std::vector<std::uint8_t> first = dng::ifd_bytes(ifd0, 8);
  out.insert(out.end(), first.begin(), first.end());
  const std::vector<std::uint8_t> exif = exif_ifd(capture, exif_at);
  out.insert(out.end(), exif.begin(), exif.end());
  return out;
}

// Walks the stored pixels and looks up the upright pixel that belongs at each place, so every
// output pixel is written exactly once. Orientation 1 yields a plain copy.
Image16 stored_view(const Image16& upright, std::uint16_t orientation) {
  const std::uint32_t w = upright.width;
  const std::uint32_t h = upright.height;
  // These codes include a quarter turn or a transposition, so width and height change places.
  const bool swap = orientation >= 5 && orientation <= 8;
  Image16 out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgb.resize(upright.rgb.size());
  // EXIF names, per code, the visual sides that the stored 0th row and 0th
  // column lie on; for 5..8 rows run along visual columns.
  const bool flip_rows =
      orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
  const bool flip_cols =
      orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
  for (std::uint32_t r = 0; r < out.height; ++r) {
    for (std::uint32_t c = 0; c < out.width; ++c) {
      std::uint32_t x, y;
      if (!swap) {
        // With orientation 3 both flips apply, which is a half turn: the stored pixel (0, 0) comes
        // from (w - 1, h - 1).
        x = flip_cols ? w - 1 - c : c;
        y = flip_rows ? h - 1 - r : r;
      } else {
        // The stored row now selects the upright column. For orientation 6 and an upright image 4
        // wide and 3 high, the stored pixel (0, 0) comes from x = 3, y = 0, the upper right
        // corner.
        x = flip_rows ? w - 1 - r : r;
        y = flip_cols ? h - 1 - c : c;
      }
      const std::size_t from = (std::size_t{y} * w + x) * 3;
      const std::size_t to = (std::size_t{r} * out.width + c) * 3;
      for (int k = 0; k < 3; ++k) out.rgb[to + k] = upright.rgb[from + k];
    }
  }
  return out;
}

// All checks come before the path is touched, so a refused call leaves an existing file as it was.
// Once a writer has been called, a failure removes whatever stands at the path.
Result<void> write_image(const std::filesystem::path& path, const Image16& upright,
                         const CaptureData& capture, const WriteOptions& options) {
  if (capture.orientation < 1 || capture.orientation > 8) {
    return err(std::string("orientation must be between 1 and 8"));
  }
  if (options.format == FileFormat::Bmp && capture.orientation != 1) {
    return err(std::string("bmp files carry no orientation: use orientation 1"));
  }
  if (options.jpeg_quality < 1 || options.jpeg_quality > 100) {
    return err(std::string("jpeg quality must be between 1 and 100"));
  }
  // The writers index rgb by width and height without checking its size, so a mismatch has to be
  // stopped here.
  if (upright.width == 0 || upright.height == 0 ||
      upright.rgb.size() != std::size_t{upright.width} * upright.height * 3) {
    return err(std::string("the image to write is empty or malformed"));
  }
  Image16 turned;
  // Points at the caller's image when no turn is needed, which saves a copy. `turned` is declared
  // outside the branch because it has to live as long as this pointer is used.
  const Image16* stored = &upright;
  if (capture.orientation != 1) {
    turned = stored_view(upright, capture.orientation);
    stored = &turned;
  }
  Result<void> written = Ok{};
  switch (options.format) {
    case FileFormat::Jpeg:
      written = write_jpeg(path, *stored, capture, options.jpeg_quality);
      break;
    case FileFormat::Png: written = write_png(path, *stored, capture); break;
    case FileFormat::Tiff8: written = write_tiff(path, *stored, capture, 8); break;
    case FileFormat::Tiff16: written = write_tiff(path, *stored, capture, 16); break;
    case FileFormat::Bmp: written = write_bmp(path, *stored); break;
    case FileFormat::Dng:
      written = write_dng_frame(path, *stored, capture, options.raw, options.jpeg_quality);
      break;
  }
  if (!written) {
    std::error_code ignored;
    // The overload with an error code does not throw, so the caller gets the writer's own error
    // even when there is nothing to remove.
    std::filesystem::remove(path, ignored);
  }
  return written;
}

}  // namespace lumivane::tools::skygen
