#include "formats/encode/tiff.hpp"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/support/parallel.hpp"
#include "formats/encode/deflate_blocks.hpp"
#include "formats/tiff_handles.hpp"

namespace lumivane::formats {
namespace {

// The growing file behind the encoder. libtiff calls these from C, so no
// exception may leave them: a failed allocation becomes a failed write.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t pos = 0;
};

extern "C" tmsize_t memory_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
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
  const std::uint64_t end = f->pos + static_cast<std::uint64_t>(size);
  try {
    if (end > f->bytes.size()) f->bytes.resize(end);
  } catch (...) {
    return -1;
  }
  std::memcpy(f->bytes.data() + f->pos, buf, static_cast<std::size_t>(size));
  f->pos = end;
  return size;
}

extern "C" toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->bytes.size();
  f->pos = base + offset;
  return f->pos;
}

extern "C" int memory_close(thandle_t) { return 0; }
extern "C" toff_t memory_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
extern "C" int memory_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void memory_unmap(thandle_t, void*, toff_t) {}

// The first error libtiff reports on this handle; warnings are dropped.
struct TiffErrors {
  char message[512] = {};
};

extern "C" int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* errors = static_cast<TiffErrors*>(user);
  if (errors->message[0] == '\0') std::vsnprintf(errors->message, sizeof errors->message, fmt, ap);
  return 1;
}

extern "C" int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TiffPtr open_memory_tiff(MemoryFile& file, TiffErrors& errors) {
  TiffOptionsPtr options(TIFFOpenOptionsAlloc());
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, nullptr);
  // "l": little-endian; classic (not BigTIFF) is the default.
  return TiffPtr(TIFFClientOpenExt("export.tif", "wl", &file, memory_read, memory_write,
                                   memory_seek, memory_close, memory_size, memory_map, memory_unmap,
                                   options.get()));
}

struct Codec {
  std::uint16_t compression;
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
  if (ok && codec.predictor_tag) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == 1;
  if (ok && compression == TiffCompression::Deflate) {
    ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 6) == 1;
  }
  return ok;
}

// Rows go through a reused buffer: libtiff may change the buffer it is given.
bool write_rows(TIFF* tif, std::span<const std::uint16_t> samples, std::uint32_t width,
                std::uint32_t height, bool sixteen_bit) {
  const std::size_t stride = std::size_t{width} * 3;
  std::vector<std::uint16_t> row16(sixteen_bit ? stride : 0);
  std::vector<std::uint8_t> row8(sixteen_bit ? 0 : stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint16_t* in = samples.data() + y * stride;
    void* row = nullptr;
    if (sixteen_bit) {
      std::copy(in, in + stride, row16.begin());
      row = row16.data();
    } else {
      for (std::size_t i = 0; i < stride; ++i) row8[i] = static_cast<std::uint8_t>(in[i] >> 8);
      row = row8.data();
    }
    if (TIFFWriteScanline(tif, row, y, 0) != 1) return false;
  }
  return TIFFFlush(tif) == 1;
}

// One strip's bytes as the file stores them: the samples themselves at 16
// bits (little-endian, like the file), their high bytes at 8.
std::span<const std::uint8_t> strip_bytes(std::span<const std::uint16_t> samples, bool sixteen_bit,
                                          std::vector<std::uint8_t>& scratch) {
  if (sixteen_bit) {
    static_assert(std::endian::native == std::endian::little,
                  "16-bit strips are handed over in the host's byte order");
    return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2};
  }
  scratch.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    scratch[i] = static_cast<std::uint8_t>(samples[i] >> 8);
  }
  return scratch;
}

// Deflate strips are independent zlib streams, so they are compressed side
// by side, a wave at a time, and handed to libtiff as they are.
bool write_deflate_strips(TIFF* tif, std::span<const std::uint16_t> samples, std::uint32_t width,
                          std::uint32_t height, bool sixteen_bit, TiffErrors& errors) {
  const std::uint32_t rows_per_strip = strip_rows(width, sixteen_bit, height);
  const std::size_t stride = std::size_t{width} * 3;
  const std::size_t strips = (std::size_t{height} + rows_per_strip - 1) / rows_per_strip;
  const std::size_t wave = 16 * std::size_t{logical_processors().value_or(4)};
  std::vector<Result<std::vector<std::uint8_t>, std::string>> made(std::min(wave, strips),
                                                                   err(std::string()));
  CompressorPool compressors;
  for (std::size_t first = 0; first < strips; first += wave) {
    const std::size_t count = std::min(wave, strips - first);
    parallel_rows(count, [&](std::size_t b0, std::size_t b1) {
      std::vector<std::uint8_t> scratch;
      const CompressorPool::Lease deflate = compressors.lend();
      for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t y0 = (first + b) * rows_per_strip;
        const std::size_t y1 = std::min<std::size_t>(height, y0 + rows_per_strip);
        made[b] = deflate->compress(
            strip_bytes(samples.subspan(y0 * stride, (y1 - y0) * stride), sixteen_bit, scratch));
      }
    });
    for (std::size_t b = 0; b < count; ++b) {
      if (!made[b]) {
        if (errors.message[0] == '\0') {
          std::snprintf(errors.message, sizeof errors.message, "%s", made[b].error().c_str());
        }
        return false;
      }
      std::vector<std::uint8_t>& bytes = made[b].value();
      if (TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(first + b), bytes.data(),
                            static_cast<tmsize_t>(bytes.size())) < 0) {
        return false;
      }
      bytes = {};
    }
  }
  return TIFFFlush(tif) == 1;
}

FormatsError tiff_failure(const TiffErrors& errors, const char* fallback) {
  return FormatsError::tiff(errors.message[0] != '\0' ? errors.message : fallback);
}

}  // namespace

Result<std::vector<std::uint8_t>, FormatsError> encode_tiff(std::span<const std::uint16_t> samples,
                                                            std::uint32_t width,
                                                            std::uint32_t height, bool sixteen_bit,
                                                            TiffCompression compression) {
  if (static_cast<std::uint8_t>(compression) > 2) {
    return err(FormatsError::tiff("unknown compression index " +
                                  std::to_string(static_cast<unsigned>(compression))));
  }
  if (width == 0 || height == 0) return err(FormatsError::tiff("image has a zero width or height"));
  const std::uint64_t expected = std::uint64_t{width} * height * 3;
  if (samples.size() < expected) {
    return err(FormatsError::tiff("Input data slice is undersized for provided dimensions"));
  }
  if (samples.size() > expected) {
    return err(FormatsError::tiff("Input data slice is oversized for provided dimensions"));
  }
  MemoryFile file;
  TiffErrors errors;
  {
    TiffPtr tif = open_memory_tiff(file, errors);
    if (!tif) return err(tiff_failure(errors, "cannot open the in-memory file"));
    if (!set_fields(tif.get(), width, height, sixteen_bit, compression)) {
      return err(tiff_failure(errors, "cannot set the image fields"));
    }
    const bool written =
        compression == TiffCompression::Deflate
            ? write_deflate_strips(tif.get(), samples, width, height, sixteen_bit, errors)
            : write_rows(tif.get(), samples, width, height, sixteen_bit);
    if (!written) {
      return err(tiff_failure(errors, "cannot write the image"));
    }
  }
  // Closing writes nothing more after the flush, but a late error still counts.
  if (errors.message[0] != '\0') return err(tiff_failure(errors, ""));
  return std::move(file.bytes);
}

}  // namespace lumivane::formats
