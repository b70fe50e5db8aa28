// JPEG through libjpeg-turbo's classic API. libjpeg reports errors by calling
// error_exit, which must not return; ours longjmps back into one of the small
// guarded_* functions below. Those hold no C++ objects with destructors, so
// the jump skips nothing that needs cleaning up; the handle itself lives in a
// RAII owner outside them.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "formats/capture.hpp"
#include "formats/decode.hpp"
#include "formats/resize.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats {
namespace {

struct JpegErrors {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer to it is a pointer to this
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

JpegErrors& errors_of(j_common_ptr cinfo) { return *reinterpret_cast<JpegErrors*>(cinfo->err); }

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  JpegErrors& e = errors_of(cinfo);
  (*cinfo->err->format_message)(cinfo, e.message);
  std::longjmp(e.jump, 1);
}

// A file that ends before its picture does would otherwise come back with the
// missing part filled in grey; that is a failed decode, not a frame. Other
// warnings (recoverable corruption) are left to libjpeg.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) on_error_exit(cinfo);
}

void on_output_message(j_common_ptr) {}

// The handle with its error manager, which is set up before the handle is
// created, as libjpeg requires.
class JpegDecoder {
 public:
  JpegDecoder() {
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = on_error_exit;
    errors.pub.emit_message = on_emit_message;
    errors.pub.output_message = on_output_message;
    errors.message[0] = '\0';
    created_ = guarded_create(this);
  }
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&cinfo);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool created() const noexcept { return created_; }
  FormatsError error() const { return FormatsError::image(errors.message); }

  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};

 private:
  static bool guarded_create(JpegDecoder* d) {
    if (setjmp(d->errors.jump)) return false;
    jpeg_create_decompress(&d->cinfo);
    return true;
  }
  bool created_ = false;
};

bool guarded_read_header(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::FILE* file,
                         bool keep_exif) {
  if (setjmp(errors->jump)) return false;
  jpeg_stdio_src(cinfo, file);
  if (keep_exif) jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool guarded_read_header(jpeg_decompress_struct* cinfo, JpegErrors* errors,
                         std::span<const std::uint8_t> bytes, bool keep_exif) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (keep_exif) jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool guarded_start(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(cinfo);
  return true;
}

// CMYK as libjpeg gives it: Adobe files store the inks inverted.
void cmyk_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::size_t width, bool inverted) {
  for (std::size_t x = 0; x < width; ++x) {
    const unsigned k = inverted ? cmyk[x * 4 + 3] : 255u - cmyk[x * 4 + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[x * 4 + c] : 255u - cmyk[x * 4 + c];
      rgb[x * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

struct RowBuffers {
  JSAMPROW rows[4];  // rec_outbuf_height is at most 4
  JDIMENSION count;
  std::uint8_t* rgb;  // one row of RGB when the decoder gives CMYK
  bool cmyk;
  bool inverted;
};

// The sink's own places for the next `count` rows from `first`, so the
// decoder writes them there; false when any row needs the copy.
bool place_rows(RowSink& sink, const RowBuffers& buf, JDIMENSION first, JDIMENSION count,
                JSAMPROW* places) {
  if (buf.cmyk) return false;
  for (JDIMENSION i = 0; i < count; ++i) {
    places[i] = sink.place_row8(first + i);
    if (places[i] == nullptr) return false;
  }
  return true;
}

// Decodes the rows up to `end` into the sink, those above `keep_from` only
// for the decoder's own state. The sink is C++ but never calls back into
// libjpeg, so no jump passes through it.
bool guarded_read_rows(jpeg_decompress_struct* cinfo, JpegErrors* errors, const RowBuffers* buf,
                       RowSink* sink, JDIMENSION keep_from, JDIMENSION end) {
  if (setjmp(errors->jump)) return false;
  const std::size_t width = cinfo->output_width;
  JSAMPROW places[4];
  while (cinfo->output_scanline < end) {
    const JDIMENSION first = cinfo->output_scanline;
    const JDIMENSION want = std::min(buf->count, end - first);
    // Rows above keep_from belong to another band's decoder: never in place.
    const bool in_place = first >= keep_from && place_rows(*sink, *buf, first, want, places);
    JSAMPARRAY rows = in_place ? places : const_cast<JSAMPARRAY>(buf->rows);
    const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, want);
    if (got == 0) {
      std::snprintf(errors->message, sizeof errors->message, "%s", "JPEG decoder stalled");
      return false;
    }
    for (JDIMENSION i = 0; i < got; ++i) {
      if (first + i < keep_from) continue;
      const JSAMPLE* samples = rows[i];
      if (buf->cmyk) {
        cmyk_to_rgb(samples, buf->rgb, width, buf->inverted);
        samples = buf->rgb;
      }
      sink->row8(first + i, std::span<const std::uint8_t>(samples, width * 3));
    }
  }
  return true;
}

// The orientation of the EXIF block among the markers libjpeg kept.
Orientation exif_orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const std::span<const std::uint8_t> data(m->data, m->data_length);
    const auto block = exif_in_app1(data);
    if (!block) continue;
    const auto exif = parse_exif(*block);
    return exif ? capture_from_exif(*exif).orientation : Orientation::Identity;
  }
  return Orientation::Identity;
}

Result<void, FormatsError> size_ok(const jpeg_decompress_struct& cinfo) {
  if (cinfo.image_width == 0 || cinfo.image_height == 0) {
    return err(FormatsError::image(kImageHasZeroSide));
  }
  return Ok{};
}

// A stored side as libjpeg scales it by 1/denominator: rounded up.
std::uint64_t scaled_side(std::uint32_t side, std::uint32_t denominator) {
  return (std::uint64_t{side} + denominator - 1) / denominator;
}

// Whether 1/denominator of the stored sides still leaves twice the upright
// `target` on both sides.
bool leaves_twice(ImageSize stored, Orientation turn, ImageSize target, std::uint32_t denominator) {
  const ImageSize t = swaps_sides(turn) ? ImageSize{target.height, target.width} : target;
  return scaled_side(stored.width, denominator) >= std::uint64_t{t.width} * 2 &&
         scaled_side(stored.height, denominator) >= std::uint64_t{t.height} * 2;
}

// How a picture shown within `edge` (0: none) is decoded.
struct Scale {
  std::uint32_t denominator = 1;
  // The Lanczos3 shrink that follows to half the decoded size or less
  // averages away how chroma was upsampled, so libjpeg may take its cheaper
  // plain (merged) upsampling instead of the smoothed one.
  bool plain_chroma = false;
};

// The scale for a picture shown within `edge` (0: none); sets what the
// decode reports back.
Scale choose_scale(const jpeg_decompress_struct& cinfo, Orientation turn,
                   JpegReduction* reduction) {
  if (reduction == nullptr) return {};
  const ImageSize stored{cinfo.image_width, cinfo.image_height};
  reduction->full = oriented_size(turn, stored.width, stored.height);
  reduction->denominator = 1;
  if (reduction->edge == 0) return {};
  const ImageSize target =
      fit_within(reduction->full.width, reduction->full.height, reduction->edge);
  reduction->denominator = jpeg_scale_denominator(stored, turn, target);
  return {reduction->denominator, leaves_twice(stored, turn, target, reduction->denominator)};
}

// The output every decode asks for: RGB (CMYK, converted by us, for ink
// files) at 1/denominator, with libjpeg's whole-image buffers capped.
void configure(jpeg_decompress_struct& cinfo, const DecodeLimits& limits, bool cmyk, Scale scale) {
  // The whole-image buffers libjpeg may need (progressive files) are about
  // the size of the frame at most, padded to whole blocks.
  cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_frame_bytes / 4 * 5);
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale.denominator;
  if (scale.plain_chroma) cinfo.do_fancy_upsampling = FALSE;
}

bool is_cmyk(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

bool layout_ok(const jpeg_decompress_struct& cinfo, bool cmyk, std::uint32_t denominator) {
  return cinfo.output_width == scaled_side(cinfo.image_width, denominator) &&
         cinfo.output_height == scaled_side(cinfo.image_height, denominator) &&
         cinfo.output_components == (cmyk ? 4 : 3);
}

// The rows one decoder writes into, sized by its started output.
class RowStorage {
 public:
  RowStorage(const jpeg_decompress_struct& cinfo, bool cmyk) {
    const std::size_t width = cinfo.output_width;
    const std::size_t components = cmyk ? 4 : 3;
    const auto count = static_cast<JDIMENSION>(std::clamp(cinfo.rec_outbuf_height, 1, 4));
    samples_.resize(width * components * count);
    rgb_.resize(cmyk ? width * 3 : 0);
    for (JDIMENSION i = 0; i < count; ++i) buf_.rows[i] = samples_.data() + i * width * components;
    buf_.count = count;
    buf_.rgb = rgb_.data();
    buf_.cmyk = cmyk;
    buf_.inverted = cinfo.saw_Adobe_marker != 0;
  }
  const RowBuffers* buffers() const noexcept { return &buf_; }

 private:
  std::vector<JSAMPLE> samples_;
  std::vector<std::uint8_t> rgb_;
  RowBuffers buf_{};
};

// --- banded decoding -------------------------------------------------------
//
// Each band of rows gets its own decoder, which skips the rows above it by
// entropy decoding alone (no IDCT, no upsampling, no colour) and decodes its
// own. The skip still costs about this share of a full decode (measured on
// 24-megapixel night-sky frames), so later bands are given fewer rows.
constexpr double kSkipShare = 0.45;
// Fewer iMCU rows a band than this is not worth a decoder of its own.
constexpr JDIMENSION kMinBandImcuRows = 2;

// Any warning (recoverable corruption) ends a band: the serial decode then
// decides what the picture is, as it would have without bands.
void on_band_message(j_common_ptr cinfo, int level) {
  if (level < 0) on_error_exit(cinfo);
}

bool guarded_skip(jpeg_decompress_struct* cinfo, JpegErrors* errors, JDIMENSION lines) {
  if (setjmp(errors->jump)) return false;
  return jpeg_skip_scanlines(cinfo, lines) == lines;
}

// Files whose rows can be skipped cheaply and decoded apart: one
// Huffman-coded scan of grey or YCbCr/RGB samples, at full scale.
bool bandable(const jpeg_decompress_struct& cinfo) {
  return !cinfo.progressive_mode && !cinfo.arith_code && !is_cmyk(cinfo) &&
         (cinfo.num_components == 1 || cinfo.num_components == 3) &&
         cinfo.comps_in_scan == cinfo.num_components;
}

// The first iMCU row of each of `bands` bands over `total` iMCU rows, and
// `total` last. A band starting at s with r rows costs about
// kSkipShare · s + r; the starts make those costs equal, so the bands end
// together: s_j = total · (1 − q^j) / (1 − q^n) with q = 1 − kSkipShare.
std::vector<JDIMENSION> band_starts(JDIMENSION total, JDIMENSION bands) {
  const double q = 1.0 - kSkipShare;
  const double whole = 1.0 - std::pow(q, static_cast<double>(bands));
  std::vector<JDIMENSION> starts(bands + 1, total);
  starts[0] = 0;
  for (JDIMENSION j = 1; j < bands; ++j) {
    const double share = (1.0 - std::pow(q, static_cast<double>(j))) / whole;
    const auto at = round_half_up<JDIMENSION>(static_cast<double>(total) * share);
    // Every band keeps at least one iMCU row.
    starts[j] = std::clamp(at, starts[j - 1] + 1, total - (bands - j));
  }
  return starts;
}

// A decoder of its own for a band other than the first: header and output
// set as the first one's, started.
bool open_band(JpegDecoder& d, std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
               const jpeg_decompress_struct& first) {
  if (!d.created()) return false;
  d.errors.pub.emit_message = on_band_message;
  if (!guarded_read_header(&d.cinfo, &d.errors, bytes, false)) return false;
  configure(d.cinfo, limits, false, {});
  if (!guarded_start(&d.cinfo, &d.errors)) return false;
  return d.cinfo.output_width == first.output_width &&
         d.cinfo.output_height == first.output_height &&
         d.cinfo.output_components == first.output_components &&
         d.cinfo.total_iMCU_rows == first.total_iMCU_rows &&
         d.cinfo.rec_outbuf_height == first.rec_outbuf_height;
}

// Rows [start, end) of the picture through a started decoder. A band below
// the first starts one iMCU row early and drops that row: the smoothing of
// subsampled colour reads the rows around each one, so the first kept row
// is then made exactly as in a decode from the top.
bool decode_band(jpeg_decompress_struct& cinfo, JpegErrors& errors, RowSink& sink, JDIMENSION start,
                 JDIMENSION end, JDIMENSION imcu_lines) {
  const JDIMENSION from = start == 0 ? 0 : start - imcu_lines;
  if (from > 0 && !guarded_skip(&cinfo, &errors, from)) return false;
  const RowStorage rows(cinfo, false);
  return guarded_read_rows(&cinfo, &errors, rows.buffers(), &sink, start, end);
}

}  // namespace

std::uint32_t jpeg_scale_denominator(ImageSize stored, Orientation turn, ImageSize target) {
  for (const std::uint32_t d : {8u, 4u, 2u}) {
    if (leaves_twice(stored, turn, target, d)) return d;
  }
  return 1;
}

Result<ImageSize, FormatsError> probe_jpeg(std::FILE* file) {
  JpegDecoder d;
  if (!d.created() || !guarded_read_header(&d.cinfo, &d.errors, file, false)) {
    return err(d.error());
  }
  if (auto ok = size_ok(d.cinfo); !ok) return err(ok.error());
  return ImageSize{d.cinfo.image_width, d.cinfo.image_height};
}

Result<void, FormatsError> decode_jpeg(std::FILE* file, RowSink& sink, JpegOrientation code,
                                       const DecodeLimits& limits, JpegReduction* reduction) {
  JpegDecoder d;
  if (!d.created() || !guarded_read_header(&d.cinfo, &d.errors, file, !code.has_value())) {
    return err(d.error());
  }
  jpeg_decompress_struct& cinfo = d.cinfo;
  if (auto ok = size_ok(cinfo); !ok) return err(ok.error());
  // Sizes are checked before libjpeg allocates anything image-sized (a
  // progressive file gets its whole coefficient buffer in start_decompress).
  if (auto fits = check_limits(cinfo.image_width, cinfo.image_height, 2, limits); !fits) {
    return fits;
  }
  const bool cmyk = is_cmyk(cinfo);
  const Orientation turn = code ? *code : exif_orientation(cinfo);
  const Scale scale = choose_scale(cinfo, turn, reduction);
  configure(cinfo, limits, cmyk, scale);
  const std::uint32_t denominator = scale.denominator;

  if (!guarded_start(&cinfo, &d.errors)) return err(d.error());
  if (!layout_ok(cinfo, cmyk, denominator)) {
    return err(FormatsError::image("unexpected JPEG output layout"));
  }
  if (auto begun = sink.begin(cinfo.output_width, cinfo.output_height, turn); !begun) {
    return begun;
  }
  const RowStorage rows(cinfo, cmyk);
  if (!guarded_read_rows(&cinfo, &d.errors, rows.buffers(), &sink, 0, cinfo.output_height)) {
    return err(d.error());
  }
  // The rest of the file (normally just EOI) is not needed for the picture.
  return Ok{};
}

bool decode_jpeg_banded(std::span<const std::uint8_t> bytes, RowSink& sink, JpegOrientation code,
                        const DecodeLimits& limits, std::uint32_t bands) {
  JpegDecoder first;
  if (bytes.empty() || !first.created()) return false;
  first.errors.pub.emit_message = on_band_message;
  jpeg_decompress_struct& cinfo = first.cinfo;
  if (!guarded_read_header(&cinfo, &first.errors, bytes, !code.has_value())) return false;
  if (!size_ok(cinfo) || !check_limits(cinfo.image_width, cinfo.image_height, 2, limits) ||
      !bandable(cinfo)) {
    return false;
  }
  const Orientation turn = code ? *code : exif_orientation(cinfo);
  configure(cinfo, limits, false, {});
  if (!guarded_start(&cinfo, &first.errors) || !layout_ok(cinfo, false, 1)) return false;
  const JDIMENSION total = cinfo.total_iMCU_rows;
  const JDIMENSION count = std::min<JDIMENSION>(bands, total / kMinBandImcuRows);
  if (count < 2) return false;
  if (!sink.begin(cinfo.output_width, cinfo.output_height, turn)) return false;
  if (!sink.takes_rows_at_once()) {
    const RowStorage rows(cinfo, false);
    return guarded_read_rows(&cinfo, &first.errors, rows.buffers(), &sink, 0, cinfo.output_height);
  }

  const std::vector<JDIMENSION> starts = band_starts(total, count);
  const auto imcu_lines = static_cast<JDIMENSION>(cinfo.max_v_samp_factor * DCTSIZE);
  const auto line_of = [&](JDIMENSION imcu_row) {
    return std::min(imcu_row * imcu_lines, cinfo.output_height);
  };
  std::vector<std::uint8_t> decoded(count, 0);
  // While it waits for its bands this thread takes no band of another
  // decode, which would hold this picture back for as long as that band takes.
  isolated([&] {
    parallel_rows(count, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const JDIMENSION start = line_of(starts[j]);
        const JDIMENSION end = line_of(starts[j + 1]);
        if (j == 0) {
          decoded[j] = decode_band(cinfo, first.errors, sink, start, end, imcu_lines) ? 1 : 0;
          continue;
        }
        JpegDecoder own;
        if (open_band(own, bytes, limits, cinfo)) {
          decoded[j] = decode_band(own.cinfo, own.errors, sink, start, end, imcu_lines) ? 1 : 0;
        }
      }
    });
  });
  return std::all_of(decoded.begin(), decoded.end(), [](std::uint8_t ok) { return ok != 0; });
}

}  // namespace lumivane::formats
