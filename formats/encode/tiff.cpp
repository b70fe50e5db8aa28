/*
 * Encodes an RGB image as a classic little-endian TIFF, either into a byte vector or into an
 * already open stream. Both routes check the request, open libtiff over their own set of I/O
 * callbacks and hand the handle to encode_into, which sets the tags, writes the strips, flushes
 * and closes. Deflate strips are compressed on the pool through OrderedPieces and passed to
 * libtiff as raw data, while the other codecs go row by row through libtiff's own encoder. Two
 * records outlive the handle and collect failures: TiffErrors for libtiff's text, and StreamFile
 * for the system's errno, which wins when both are set.
 */
#include "formats/encode/tiff.hpp"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "formats/encode/deflate_blocks.hpp"
#include "formats/encode/ordered_pieces.hpp"
#include "formats/tiff_handles.hpp"

namespace lumivane::formats {
namespace {

// The growing file behind the encoder. libtiff calls these from C, so no
// exception may leave them: a failed allocation becomes a failed write.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  // May lie beyond the end of `bytes` after a seek: a read there answers 0, and a write first
  // fills the gap with zeros.
  std::uint64_t pos = 0;
};

extern "C" tmsize_t memory_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  // The position is tested before the subtraction below, which would wrap around for a position
  // past the end.
  if (size < 0 || f->pos >= f->bytes.size()) return 0;
  const auto n =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return static_cast<tmsize_t>(n);
}

extern "C" tmsize_t memory_write(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (size < 0) return -1;
  // Only a write that passes the end grows the vector; one that goes back over earlier bytes
  // leaves its size alone. With 100 bytes held and the position at 96, 8 bytes give an end of 104
  // and four new bytes.
  const std::uint64_t end = f->pos + static_cast<std::uint64_t>(size);
  try {
    if (end > f->bytes.size()) f->bytes.resize(end);
  } catch (...) {
    // The position has not moved yet, so a failed write leaves the file as it was.
    return -1;
  }
  std::memcpy(f->bytes.data() + f->pos, buf, static_cast<std::size_t>(size));
  f->pos = end;
  return size;
}

// The offset is unsigned, so a negative move arrives as a huge value and the 64-bit addition wraps
// to the right place: from position 100, an offset of 2^64 − 4 lands on 96. An unknown `whence`
// counts from the start.
extern "C" toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->bytes.size();
  f->pos = base + offset;
  return f->pos;
}

// Serves both kinds of output. The vector or stream belongs to the caller and must survive
// TIFFClose, because its bytes or its final flush are still needed afterwards.
extern "C" int memory_close(thandle_t) { return 0; }
extern "C" toff_t memory_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Answering 0 tells libtiff that no mapping is available, so it stays with the read procedure.
extern "C" int memory_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void memory_unmap(thandle_t, void*, toff_t) {}

// An open stream behind the encoder, written in place: strips go out as they
// are made instead of into a whole file in memory first. The first refused
// write is kept, since the system's reason says more than libtiff's.
struct StreamFile {
  std::FILE* file;
  // An errno, 0 while nothing has failed. Once set it is not replaced, and stream_write and
  // seek_to refuse further work.
  int error = 0;
};

extern "C" tmsize_t stream_read(thandle_t, void*, tmsize_t) { return 0; }  // never read back

extern "C" tmsize_t stream_write(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<StreamFile*>(h);
  if (size < 0 || f->error != 0) return -1;
  const auto n = static_cast<std::size_t>(size);
  if (n != 0 && std::fwrite(buf, 1, n, f->file) != n) {
    // A short write may leave errno at 0, which would read as success here, so EIO stands in.
    f->error = errno != 0 ? errno : EIO;
    return -1;
  }
  return size;
}

// A seek writes out the stream's buffer first, so its failure is most often
// a refused write, kept like one.
bool seek_to(StreamFile& f, off_t offset, int whence) {
  if (f.error != 0) return false;
  if (fseeko(f.file, offset, whence) != 0) {
    f.error = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

extern "C" toff_t stream_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<StreamFile*>(h);
  // toff_t is unsigned and off_t signed: an offset above the signed maximum, which includes any
  // negative one converted on the way in, is refused before the cast could change its meaning.
  if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max()) ||
      !seek_to(*f, static_cast<off_t>(offset), whence)) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(f->file));
}

// Measures by seeking to the end and back, so the encoder's write position is the same afterwards.
// A failure answers 0, and a failed seek is also kept in `error`.
extern "C" toff_t stream_size(thandle_t h) {
  auto* f = static_cast<StreamFile*>(h);
  const off_t at = ftello(f->file);
  if (at < 0 || !seek_to(*f, 0, SEEK_END)) return 0;
  const off_t end = ftello(f->file);
  if (!seek_to(*f, at, SEEK_SET) || end < 0) return 0;
  return static_cast<toff_t>(end);
}

// The first error libtiff reports on this handle; warnings are dropped.
struct TiffErrors {
  // An empty string means no error so far; tiff_error, write_deflate_strips and encode_into all
  // test the first character for that. Longer messages are cut to 511 characters and the
  // terminator.
  char message[512] = {};
};

extern "C" int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* errors = static_cast<TiffErrors*>(user);
  if (errors->message[0] == '\0') std::vsnprintf(errors->message, sizeof errors->message, fmt, ap);
  // A nonzero answer marks the message as handled, so libtiff does not pass it on to its global
  // handler, which prints to stderr by default.
  return 1;
}

extern "C" int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A TIFF for writing over `handle` through the given procedures.
TiffPtr open_client_tiff(thandle_t handle, TIFFReadWriteProc read, TIFFReadWriteProc write,
                         TIFFSeekProc seek, TIFFSizeProc size, TiffErrors& errors) {
  // Needed only during the open call, since libtiff copies the settings into the handle. `handle`
  // and `errors` are kept by address and must outlive the returned TIFF.
  TiffOptionsPtr options(TIFFOpenOptionsAlloc());
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, nullptr);
  // "l": little-endian; classic (not BigTIFF) is the default.
  return TiffPtr(TIFFClientOpenExt("export.tif", "wl", handle, read, write, seek, memory_close,
                                   size, memory_map, memory_unmap, options.get()));
}

struct Codec {
  std::uint16_t compression;
  // Whether the codec knows the predictor tag. libtiff registers that tag along with the LZW and
  // Deflate codecs, so setting it without compression would fail.
  bool predictor_tag;
};

Codec codec_for(TiffCompression c) {
  switch (c) {
    case TiffCompression::None: return {COMPRESSION_NONE, false};
    case TiffCompression::Deflate: return {COMPRESSION_ADOBE_DEFLATE, true};
    case TiffCompression::Lzw: return {COMPRESSION_LZW, true};
  }
  return {COMPRESSION_NONE, false};
}

// Strips of about 256 KiB: few enough for large stacks, small enough that a
// reader need not hold much of the image at once, and many enough to keep
// every core compressing.
std::uint32_t strip_rows(std::uint32_t width, bool sixteen_bit, std::uint32_t height) {
  const std::uint64_t row_bytes = std::uint64_t{width} * 3 * (sixteen_bit ? 2 : 1);
  // Needs a nonzero width and height, which check_request ensures: a zero width would divide by
  // zero, a zero height would turn the clamp's bounds around. At 6000 pixels and 16 bits a row
  // takes 36000 bytes, giving 7 rows per strip; at 50000 pixels a row takes 300000 bytes, the
  // quotient is 0 and the clamp makes it 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(262144 / row_bytes, 1, height));
}

bool set_fields(TIFF* tif, std::uint32_t width, std::uint32_t height, bool sixteen_bit,
                TiffCompression compression) {
  const Codec codec = codec_for(compression);
  const std::uint32_t rows_per_strip = strip_rows(width, sixteen_bit, height);
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, sixteen_bit ? 16 : 8) == 1 &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) == 1 &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression) == 1;
  // Must follow the compression tag, which is what makes the codec's own tags known to libtiff. No
  // predictor is declared because the samples are compressed as they are, without differencing;
  // any other value would make readers decode the raw Deflate strips wrongly.
  if (ok && codec.predictor_tag) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == 1;
  if (ok && compression == TiffCompression::Deflate) {
    ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 6) == 1;
  }
  return ok;
}

// Rows go through a reused buffer: libtiff may change the buffer it is given.
bool write_rows(TIFF* tif, const Rgb16Rows& image, bool sixteen_bit) {
  const std::size_t stride = std::size_t{image.width} * 3;
  std::vector<std::uint16_t> row16(stride);
  std::vector<std::uint8_t> row8(sixteen_bit ? 0 : stride);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    image.render(y, y + 1, row16);
    void* row = row16.data();
    if (!sixteen_bit) {
      for (std::size_t i = 0; i < stride; ++i) row8[i] = static_cast<std::uint8_t>(row16[i] >> 8);
      row = row8.data();
    }
    if (TIFFWriteScanline(tif, row, y, 0) != 1) return false;
  }
  // Writes out the last strip and the directory now, while the result can still be tested:
  // TIFFClose returns nothing.
  return TIFFFlush(tif) == 1;
}

// One strip's rows rendered into `rendered` and answered as the file stores
// them: the samples themselves at 16 bits (little-endian, like the file),
// their high bytes at 8.
std::span<const std::uint8_t> strip_bytes(const Rgb16Rows& image, std::uint32_t y0,
                                          std::uint32_t y1, bool sixteen_bit,
                                          std::vector<std::uint16_t>& rendered,
                                          std::vector<std::uint8_t>& bytes8) {
  rendered.resize(std::size_t{y1 - y0} * image.width * 3);
  image.render(y0, y1, rendered);
  if (sixteen_bit) {
    static_assert(std::endian::native == std::endian::little,
                  "16-bit strips are handed over in the host's byte order");
    // The answer points into `rendered`, or into `bytes8` at 8 bits, and holds until the next call
    // with the same buffers. Each worker therefore brings its own pair and compresses a strip
    // before rendering another.
    return {reinterpret_cast<const std::uint8_t*>(rendered.data()), rendered.size() * 2};
  }
  bytes8.resize(rendered.size());
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    bytes8[i] = static_cast<std::uint8_t>(rendered[i] >> 8);
  }
  return bytes8;
}

// Deflate strips are independent zlib streams, so they are rendered and
// compressed side by side and handed to libtiff as they are, in order, each
// as soon as the ones before it are.
bool write_deflate_strips(TIFF* tif, const Rgb16Rows& image, bool sixteen_bit, TiffErrors& errors) {
  const std::uint32_t rows_per_strip = strip_rows(image.width, sixteen_bit, image.height);
  // Rounds up, so the last strip may be shorter: 1000 rows at 7 per strip make 143 strips, the
  // last covering rows 994 to 999. The strip height must equal the one set_fields put in the tag,
  // hence the shared strip_rows.
  const std::size_t strips = (std::size_t{image.height} + rows_per_strip - 1) / rows_per_strip;
  // Sized up front and never grown, so workers can fill different elements without a lock. The
  // empty error string marks a strip that was not made, which the search after the run tells apart
  // from a real compression failure.
  std::vector<Result<std::vector<std::uint8_t>, std::string>> made(strips, err(std::string()));
  const auto emit = [&](std::size_t s) {
    // Holds a value here, because OrderedPieces emits only strips reported as ok. Emissions run
    // one at a time, so the TIFF handle is never used by two workers at once.
    std::vector<std::uint8_t>& bytes = made[s].value();
    const bool written = TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(s), bytes.data(),
                                           static_cast<tmsize_t>(bytes.size())) >= 0;
    bytes = {};
    return written;
  };
  OrderedPieces order(strips, emit);
  order.run([&] {
    std::optional<std::size_t> s = order.take();
    if (!s) return;  // the buffers and the compressor only for a worker that works
    std::vector<std::uint16_t> rendered;
    std::vector<std::uint8_t> bytes8;
    ZlibCompressor deflate;
    for (; s; s = order.take()) {
      const auto y0 = static_cast<std::uint32_t>(*s * rows_per_strip);
      const std::uint32_t y1 = std::min(image.height, y0 + rows_per_strip);
      // The result must be stored before made() is called: from then on another worker may emit
      // this strip.
      made[*s] = deflate.compress(strip_bytes(image, y0, y1, sixteen_bit, rendered, bytes8));
      order.made(*s, made[*s].ok());
    }
  });
  // All workers have returned, so `made` can be read freely. A message from libtiff is kept if
  // there is one; otherwise the first failed strip in file order supplies it.
  if (!order.complete()) {
    for (const auto& strip : made) {
      if (!strip && !strip.error().empty() && errors.message[0] == '\0') {
        std::snprintf(errors.message, sizeof errors.message, "%s", strip.error().c_str());
      }
    }
    return false;
  }
  return TIFFFlush(tif) == 1;
}

FormatsError tiff_failure(const TiffErrors& errors, const char* fallback) {
  return FormatsError::tiff(errors.message[0] != '\0' ? errors.message : fallback);
}

Result<void, FormatsError> check_request(std::uint32_t width, std::uint32_t height,
                                         TiffCompression compression) {
  // Compared as a number, since a caller may have cast an arbitrary index to the enum, and
  // codec_for would quietly turn an unknown value into no compression.
  if (static_cast<std::uint8_t>(compression) > 2) {
    return err(FormatsError::tiff("unknown compression index " +
                                  std::to_string(static_cast<unsigned>(compression))));
  }
  if (width == 0 || height == 0) return err(FormatsError::tiff("image has a zero width or height"));
  return Ok{};
}

// The whole image through an open TIFF; the handle is closed on return.
Result<void, FormatsError> encode_into(TiffPtr tif, const Rgb16Rows& image, bool sixteen_bit,
                                       TiffCompression compression, TiffErrors& errors) {
  // A null handle is expected here: open_client_tiff passes on a failed open, with libtiff's
  // reason in `errors` if it gave one.
  if (!tif) return err(tiff_failure(errors, "cannot open the output"));
  if (!set_fields(tif.get(), image.width, image.height, sixteen_bit, compression)) {
    return err(tiff_failure(errors, "cannot set the image fields"));
  }
  const bool written = compression == TiffCompression::Deflate
                           ? write_deflate_strips(tif.get(), image, sixteen_bit, errors)
                           : write_rows(tif.get(), image, sixteen_bit);
  if (!written) return err(tiff_failure(errors, "cannot write the image"));
  // Closes before the message is looked at, since an error raised during the close shows up only
  // there.
  tif.reset();
  // Closing writes nothing more after the flush, but a late error still counts.
  if (errors.message[0] != '\0') return err(tiff_failure(errors, ""));
  return Ok{};
}

Result<void, FormatsError> check_samples(std::span<const std::uint16_t> samples,
                                         std::uint32_t width, std::uint32_t height,
                                         TiffCompression compression) {
  if (auto request = check_request(width, height, compression); !request) return request;
  // Three samples per pixel, with no row padding: a 4 × 2 image must bring exactly 24.
  const std::uint64_t expected = std::uint64_t{width} * height * 3;
  if (samples.size() < expected) {
    return err(FormatsError::tiff("Input data slice is undersized for provided dimensions"));
  }
  if (samples.size() > expected) {
    return err(FormatsError::tiff("Input data slice is oversized for provided dimensions"));
  }
  return Ok{};
}

}  // namespace

Result<std::vector<std::uint8_t>, FormatsError> encode_tiff(std::span<const std::uint16_t> samples,
                                                            std::uint32_t width,
                                                            std::uint32_t height, bool sixteen_bit,
                                                            TiffCompression compression) {
  if (auto checked = check_samples(samples, width, height, compression); !checked) {
    return err(std::move(checked).error());
  }
  const SampleRows rows{samples, width};
  // `file` and `errors` are declared ahead of the handle that points at them, so they are
  // destroyed after it.
  MemoryFile file;
  TiffErrors errors;
  TiffPtr tif =
      open_client_tiff(&file, memory_read, memory_write, memory_seek, memory_size, errors);
  auto encoded =
      encode_into(std::move(tif), Rgb16Rows{width, height, rows}, sixteen_bit, compression, errors);
  if (!encoded) return err(std::move(encoded).error());
  // encode_into has closed the handle, so the bytes are final. A member is not moved implicitly on
  // return; without std::move the whole file would be copied.
  return std::move(file.bytes);
}

Result<void, FormatsError> write_tiff(FilePtr out, const Rgb16Rows& image, bool sixteen_bit,
                                      TiffCompression compression, int* refused_errno) {
  if (auto request = check_request(image.width, image.height, compression); !request) {
    return request;
  }
  // Only borrows the stream: `out` keeps ownership until finish_writing takes it, and on the
  // earlier returns it is released with `out` itself.
  StreamFile file{out.get()};
  TiffErrors errors;
  TiffPtr tif =
      open_client_tiff(&file, stream_read, stream_write, stream_seek, stream_size, errors);
  auto encoded = encode_into(std::move(tif), image, sixteen_bit, compression, errors);
  // The final flush is tried only after a complete encode, and its errno lands in the same field,
  // so a disk that fills up at the last moment is reported like one that filled up midway.
  if (file.error == 0 && encoded) {
    file.error = finish_writing(std::move(out));
  }
  // Tested before `encoded`, because a refused write usually makes libtiff fail too, with a vaguer
  // message. `refused_errno` may be null and is written only on this path; a failure without a
  // system error, such as one from the compressor, returns libtiff's or the compressor's text
  // below.
  if (file.error != 0) {
    if (refused_errno != nullptr) *refused_errno = file.error;
    return err(FormatsError::io_errno(file.error));
  }
  return encoded;
}

Result<void, FormatsError> write_tiff(FilePtr out, std::span<const std::uint16_t> samples,
                                      std::uint32_t width, std::uint32_t height, bool sixteen_bit,
                                      TiffCompression compression, int* refused_errno) {
  // The sample count is checked here because the overload below sees only rows to render and has
  // no buffer to measure.
  if (auto checked = check_samples(samples, width, height, compression); !checked) return checked;
  const SampleRows rows{samples, width};
  return write_tiff(std::move(out), Rgb16Rows{width, height, rows}, sixteen_bit, compression,
                    refused_errno);
}

}  // namespace lumivane::formats
