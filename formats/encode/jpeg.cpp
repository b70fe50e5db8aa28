#include "formats/encode/jpeg.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/support/fresh_samples.hpp"
#include "core/support/parallel.hpp"
#include "formats/convert.hpp"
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

using FreshBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// The 8-bit bands of a rendered image, made on the pool one band ahead of
// the compression by a thread of their own: libjpeg compresses on one thread,
// and the pool would otherwise wait for it between bands, and it for the pool.
// Band b sits in slot b % 2 until band b + 2 is made.
class BandsAhead {
 public:
  explicit BandsAhead(const Rgb16Rows& image)
      : image_(image),
        stride_(std::size_t{image.width} * 3),
        bands_((image.height + kRenderedBandRows - 1) / kRenderedBandRows) {
    const std::size_t samples = stride_ * std::min(image.height, kRenderedBandRows);
    for (int slot = 0; slot < 2; ++slot) {
      wide_[slot].resize(samples);
      narrow_[slot].resize(samples);
    }
    thread_ = std::thread([this] { make_bands(); });
  }
  ~BandsAhead() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BandsAhead(const BandsAhead&) = delete;
  BandsAhead& operator=(const BandsAhead&) = delete;

  // The rows of band b, 8-bit, once made; the bands before it are no longer
  // read. Rethrows what the rendering threw.
  const std::uint8_t* band(std::uint32_t b) {
    std::unique_lock lock(mutex_);
    asked_ = true;
    wanted_ = b;
    changed_.notify_all();
    changed_.wait(lock, [&] { return made_ > b || failure_ != nullptr; });
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    return narrow_[b % 2].data();
  }

 private:
  void make_bands() {
    for (std::uint32_t b = 0; b < bands_; ++b) {
      {
        std::unique_lock lock(mutex_);
        // Nothing is rendered before the encoder has taken the image and asks
        // for its first band. Band b takes the slot of band b − 2, free once
        // band b − 1 is asked for.
        changed_.wait(lock, [&] { return stop_ || (asked_ && b < wanted_ + 2); });
        if (stop_) return;
      }
      try {
        render(b);
      } catch (...) {
        const std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      const std::lock_guard lock(mutex_);
      made_ = b + 1;
      changed_.notify_all();
    }
  }

  void render(std::uint32_t b) {
    const std::uint32_t y0 = b * kRenderedBandRows;
    const std::uint32_t y1 = std::min(image_.height, y0 + kRenderedBandRows);
    std::uint16_t* wide = wide_[b % 2].data();
    std::uint8_t* narrow = narrow_[b % 2].data();
    parallel_rows(y1 - y0, [&](std::size_t first, std::size_t last) {
      const std::size_t at = first * stride_;
      const std::size_t count = (last - first) * stride_;
      image_.render(static_cast<std::uint32_t>(y0 + first), static_cast<std::uint32_t>(y0 + last),
                    std::span<std::uint16_t>(wide + at, count));
      to_rgb8(std::span<const std::uint16_t>(wide + at, count), narrow + at);
    });
  }

  const Rgb16Rows& image_;
  std::size_t stride_;
  std::uint32_t bands_;
  FreshSamples16 wide_[2];
  FreshBytes narrow_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;          // guarded by mutex_
  std::uint32_t wanted_ = 0;    // guarded by mutex_
  std::uint32_t made_ = 0;      // guarded by mutex_
  bool stop_ = false;           // guarded by mutex_
  std::exception_ptr failure_;  // guarded by mutex_
  std::thread thread_;
};

// Where the rows come from: 8-bit bytes as they are, the high bytes of
// 16-bit samples converted into `scratch` one row at a time, or bands of
// rendered rows.
struct RowSource {
  const std::uint8_t* rgb8 = nullptr;
  const std::uint16_t* rgb16 = nullptr;
  BandsAhead* rendered = nullptr;
  std::uint8_t* scratch = nullptr;
};

// A file behind the encoder, written as the bytes are made: libjpeg fills
// `buffer`, which goes to the file each time it is full and at the end. The
// first refused write is kept, since the system's reason says more than
// libjpeg's.
constexpr std::size_t kStreamBufferBytes = std::size_t{64} << 10;

struct StreamDest {
  jpeg_destination_mgr mgr;  // first, so libjpeg's pointer to it is a pointer to this
  std::FILE* file = nullptr;
  std::vector<JOCTET> buffer;
  int error = 0;
};

StreamDest& stream_of(j_compress_ptr cinfo) { return *reinterpret_cast<StreamDest*>(cinfo->dest); }

bool write_out(StreamDest& d, std::size_t count) {
  if (d.error != 0) return false;
  errno = 0;  // a short write need not set it
  if (count != 0 && std::fwrite(d.buffer.data(), 1, count, d.file) != count) {
    d.error = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

void refill(StreamDest& d) {
  d.mgr.next_output_byte = d.buffer.data();
  d.mgr.free_in_buffer = d.buffer.size();
}

extern "C" void stream_init(j_compress_ptr cinfo) { refill(stream_of(cinfo)); }

extern "C" boolean stream_empty(j_compress_ptr cinfo) {
  StreamDest& d = stream_of(cinfo);
  if (!write_out(d, d.buffer.size())) ERREXIT(cinfo, JERR_FILE_WRITE);
  refill(d);
  return TRUE;
}

extern "C" void stream_term(j_compress_ptr cinfo) {
  StreamDest& d = stream_of(cinfo);
  if (!write_out(d, d.buffer.size() - d.mgr.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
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
  StreamDest* stream_ = nullptr;  // when set, the bytes go there instead of to out_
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

// An APP1 segment's body, written right behind the JFIF segment.
struct App1 {
  const std::uint8_t* data = nullptr;
  unsigned size = 0;
};

bool jpeg_compress_rows(Compressor* c, const RowSource* rows, std::uint32_t width,
                        std::uint32_t height, int quality, Chroma chroma, App1 app1) {
  if (setjmp(c->errors_.jump)) return false;
  jpeg_compress_struct* cinfo = &c->cinfo_;
  if (c->stream_ != nullptr) {
    cinfo->dest = &c->stream_->mgr;
  } else {
    jpeg_mem_dest(cinfo, &c->out_, &c->out_size_);
  }
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // Baseline forces the scaled tables into 1..255.
  jpeg_set_quality(cinfo, quality, TRUE);
  set_sampling(cinfo, chroma);
  jpeg_start_compress(cinfo, TRUE);
  if (app1.size != 0) jpeg_write_marker(cinfo, JPEG_APP0 + 1, app1.data, app1.size);
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    const std::size_t y = cinfo->next_scanline;
    JSAMPROW row;
    if (rows->rgb8 != nullptr) {
      // libjpeg takes non-const rows but only reads them.
      row = const_cast<JSAMPROW>(rows->rgb8 + y * stride);
    } else if (rows->rendered != nullptr) {
      const std::uint8_t* band =
          rows->rendered->band(static_cast<std::uint32_t>(y / kRenderedBandRows));
      // libjpeg takes non-const rows but only reads them.
      row = const_cast<JSAMPROW>(band + (y % kRenderedBandRows) * stride);
    } else {
      to_rgb8(std::span<const std::uint16_t>(rows->rgb16 + y * stride, stride), rows->scratch);
      row = rows->scratch;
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
                                                         Chroma chroma) {
  Compressor c;
  if (!jpeg_create(&c) || !jpeg_compress_rows(&c, &rows, width, height, quality, chroma, {})) {
    return err(FormatsError::jpeg(c.errors_.message));
  }
  return std::vector<std::uint8_t>(c.out_, c.out_ + c.out_size_);
}

// Starts the rendered rows' bands, made ahead on a thread of their own.
Result<void, FormatsError> start_bands(std::optional<BandsAhead>& bands, const Rgb16Rows& image) {
  try {
    bands.emplace(image);
  } catch (const std::system_error& e) {
    return err(FormatsError::jpeg(std::string("no thread for the rows: ") + e.what()));
  }
  return Ok{};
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

FormatsError app1_too_large(std::size_t bytes) {
  return FormatsError::jpeg("an APP1 segment of " + std::to_string(bytes) + " bytes does not fit");
}

// The rows compressed straight into `out`, with the APP1 segment behind
// JFIF; a write the file refused answers the system's reason (also in
// `refused_errno`), ahead of libjpeg's.
Result<void, FormatsError> compress_into(FilePtr out, const RowSource& rows, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t q,
                                         std::span<const std::uint8_t> app1, int* refused_errno) {
  StreamDest stream;
  stream.mgr.init_destination = stream_init;
  stream.mgr.empty_output_buffer = stream_empty;
  stream.mgr.term_destination = stream_term;
  stream.file = out.get();
  stream.buffer.resize(kStreamBufferBytes);
  Compressor c;
  c.stream_ = &stream;
  const App1 segment{app1.data(), static_cast<unsigned>(app1.size())};
  const bool compressed = jpeg_create(&c) && jpeg_compress_rows(&c, &rows, width, height, q,
                                                                chroma_for_quality(q), segment);
  if (compressed && stream.error == 0) stream.error = finish_writing(std::move(out));
  if (stream.error != 0) {
    if (refused_errno != nullptr) *refused_errno = stream.error;
    return err(FormatsError::io_errno(stream.error));
  }
  if (!compressed) return err(FormatsError::jpeg(c.errors_.message));
  return Ok{};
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
  const std::uint8_t q = clamp_quality(quality);
  std::vector<std::uint8_t> scratch(std::size_t{width} * 3);
  RowSource rows;
  rows.rgb16 = samples.data();
  rows.scratch = scratch.data();
  return compress(rows, width, height, q, chroma_for_quality(q));
}

Result<std::vector<std::uint8_t>, FormatsError> encode_jpeg_rgb16(const Rgb16Rows& image,
                                                                  std::uint8_t quality) {
  const std::size_t stride = std::size_t{image.width} * 3;
  if (auto ok = check_input(stride * image.height, image.width, image.height); !ok) {
    return err(std::move(ok).error());
  }
  const std::uint8_t q = clamp_quality(quality);
  std::optional<BandsAhead> bands;
  if (auto started = start_bands(bands, image); !started) return err(std::move(started).error());
  RowSource rows;
  rows.rendered = &*bands;
  return compress(rows, image.width, image.height, q, chroma_for_quality(q));
}

Result<void, FormatsError> write_jpeg_rgb16(FilePtr out, const Rgb16Rows& image,
                                            std::uint8_t quality,
                                            std::span<const std::uint8_t> app1,
                                            int* refused_errno) {
  const std::size_t stride = std::size_t{image.width} * 3;
  if (auto ok = check_input(stride * image.height, image.width, image.height); !ok) {
    return err(std::move(ok).error());
  }
  if (app1.size() > kMostApp1Bytes) return err(app1_too_large(app1.size()));
  std::optional<BandsAhead> bands;
  if (auto started = start_bands(bands, image); !started) return err(std::move(started).error());
  RowSource rows;
  rows.rendered = &*bands;
  return compress_into(std::move(out), rows, image.width, image.height, clamp_quality(quality),
                       app1, refused_errno);
}

// Held samples need no rendering: their high bytes go to libjpeg a row at a
// time, as encode_jpeg_rgb16 does.
Result<void, FormatsError> write_jpeg_rgb16(FilePtr out, std::span<const std::uint16_t> samples,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint8_t quality,
                                            std::span<const std::uint8_t> app1,
                                            int* refused_errno) {
  if (auto ok = check_input(samples.size(), width, height); !ok) return err(std::move(ok).error());
  if (app1.size() > kMostApp1Bytes) return err(app1_too_large(app1.size()));
  std::vector<std::uint8_t> scratch(std::size_t{width} * 3);
  RowSource rows;
  rows.rgb16 = samples.data();
  rows.scratch = scratch.data();
  return compress_into(std::move(out), rows, width, height, clamp_quality(quality), app1,
                       refused_errno);
}

Result<std::vector<std::uint8_t>, FormatsError> thumbnail_jpeg_from_path(
    const std::filesystem::path& path, std::uint32_t edge, std::uint8_t quality) {
  // Decoded upright straight into 8 bits (the high bytes a 16-bit frame
  // would give, without its memory), for JPEG already reduced by the
  // decoder, which costs far less than decoding every pixel, and resampled
  // while it is decoded.
  auto small = load_rgb8_fitted(path, edge);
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
