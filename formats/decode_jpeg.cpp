// JPEG through libjpeg-turbo's classic API. libjpeg reports errors by calling
// error_exit, which must not return; ours longjmps back into one of the small
// guarded_* functions below. Those hold no C++ objects with destructors, so
// the jump skips nothing that needs cleaning up; the handle itself lives in a
// RAII owner outside them.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/support/parallel.hpp"
#include "formats/capture.hpp"
#include "formats/decode.hpp"
#include "formats/jpeg/internals.hpp"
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
// The Huffman decoding of a scan is serial, but it is only part of a decode;
// the inverse DCT, the upsampling and the colour conversion of different rows
// are independent. So one decoder does the Huffman decoding of every iMCU row
// once, into a small ring of rows of coefficient blocks, and band decoders take
// their blocks from the ring in place of their own entropy decoder's. Their
// own IDCT, upsampler and colour converter then make the rows, so the samples
// are libjpeg's own. The ring stays a few rows deep: the Huffman decoding runs
// only so far ahead of the slowest band still reading.
//
// The bands are chunks of iMCU rows, taken in order by whichever thread is
// free. A chunk that follows the one its thread's decoder just made continues
// in that decoder; for any other the decoder skips to the chunk's first row.
// Where subsampled colour is smoothed from the rows around each one, the skip
// itself decodes the iMCU row above (into rows it throws away), so the chunk's
// first rows are made from the same samples as in a decode from the top.
constexpr JDIMENSION kChunkRows = 16;
// How far the Huffman decoding may run ahead of the lowest row still wanted,
// at 24 MP a ring of 2.3 MB: enough that it seldom waits for a band, and that
// the next chunk starts while the one before it ends. A deeper ring would let
// more chunks run at once, which only pays where the Huffman decoding is the
// smaller part of a decode (on noisy frames it is the larger), at 4.6 MB for
// each chunk more.
constexpr JDIMENSION kRingRows = 8;
// A band decoder's blocks reach this many iMCU rows above its chunk (the
// skip's own read of the row above; one would do) and below its end (the row
// below that smooths the chunk's last rows).
constexpr JDIMENSION kRowsAbove = 2;
constexpr JDIMENSION kRowsBelow = 2;
// Fewer iMCU rows than this is not worth a second thread.
constexpr JDIMENSION kMinBandedImcuRows = 4;
// Through the ring, a thread past the third mostly waits for the Huffman
// decoding.
constexpr std::uint32_t kMostRingThreads = 4;
constexpr JDIMENSION kNoRow = ~JDIMENSION{0};

// Any warning (recoverable corruption) ends a band: the serial decode then
// decides what the picture is, as it would have without bands.
void on_band_message(j_common_ptr cinfo, int level) {
  if (level < 0) on_error_exit(cinfo);
}

bool guarded_skip(jpeg_decompress_struct* cinfo, JpegErrors* errors, JDIMENSION lines) {
  if (setjmp(errors->jump)) return false;
  return jpeg_skip_scanlines(cinfo, lines) == lines;
}

// Files whose Huffman decoding can be split from the rest: one Huffman-coded
// scan of grey or YCbCr/RGB samples, at full scale.
bool bandable(const jpeg_decompress_struct& cinfo) {
  return !cinfo.progressive_mode && !cinfo.arith_code && !is_cmyk(cinfo) &&
         (cinfo.num_components == 1 || cinfo.num_components == 3) &&
         cinfo.comps_in_scan == cinfo.num_components && cinfo.data_precision == 8;
}

// How the MCUs of one iMCU row follow each other in the scan, which is the
// order in which both the Huffman decoding and the band decoders go through
// them. The same for every decoder of the file.
struct RowShape {
  JDIMENSION rows = 0;           // iMCU rows in the picture
  JDIMENSION mcus_across = 0;    // MCUs in one MCU row
  JDIMENSION mcu_rows = 0;       // MCU rows in an iMCU row, the last one aside
  JDIMENSION last_mcu_rows = 0;  // MCU rows in the last iMCU row
  int blocks_in_mcu = 0;

  std::size_t mcus_in(JDIMENSION row) const noexcept {
    return std::size_t{mcus_across} * (row + 1 < rows ? mcu_rows : last_mcu_rows);
  }
  std::size_t blocks_per_row() const noexcept {
    return std::size_t{mcus_across} * std::max(mcu_rows, last_mcu_rows) *
           static_cast<std::size_t>(blocks_in_mcu);
  }
  bool operator==(const RowShape&) const = default;
};

// As libjpeg's coefficient controller counts them: an interleaved scan has one
// MCU row an iMCU row, a single component's scan one per block row.
RowShape shape_of(const jpeg_decompress_struct& cinfo) {
  RowShape shape;
  shape.rows = cinfo.total_iMCU_rows;
  shape.mcus_across = cinfo.MCUs_per_row;
  shape.blocks_in_mcu = cinfo.blocks_in_MCU;
  if (cinfo.comps_in_scan > 1) {
    shape.mcu_rows = shape.last_mcu_rows = 1;
  } else {
    shape.mcu_rows = static_cast<JDIMENSION>(cinfo.cur_comp_info[0]->v_samp_factor);
    shape.last_mcu_rows = static_cast<JDIMENSION>(cinfo.cur_comp_info[0]->last_row_height);
  }
  return shape;
}

// Huffman-decodes the next iMCU row's MCUs into `blocks`, one after another,
// as libjpeg's coefficient controller would into its own buffer.
bool guarded_huffman_row(jpeg_decompress_struct* cinfo, JpegErrors* errors, JBLOCK* blocks,
                         std::size_t mcus) {
  if (setjmp(errors->jump)) return false;
  const int per_mcu = cinfo->blocks_in_MCU;
  // The decoder writes only the coefficients that are not zero.
  std::memset(blocks, 0, mcus * static_cast<std::size_t>(per_mcu) * sizeof(JBLOCK));
  JBLOCKROW mcu[D_MAX_BLOCKS_IN_MCU];
  for (std::size_t m = 0; m < mcus; ++m) {
    for (int b = 0; b < per_mcu; ++b) mcu[b] = blocks + m * static_cast<std::size_t>(per_mcu) + b;
    // A decoder reading from memory never suspends; false would be a stall.
    if (!decode_mcu_with_libjpeg(*cinfo, mcu)) return false;
  }
  return true;
}

// The Huffman-decoded rows, the chunks that read them and the threads'
// shared state. Every member function may be called from any thread.
class CoefficientRing {
 public:
  CoefficientRing(jpeg_decompress_struct& huffman, JpegErrors& errors, RowShape shape)
      : huffman_(huffman),
        errors_(errors),
        shape_(shape),
        chunks_((shape.rows + kChunkRows - 1) / kChunkRows),
        depth_(std::min(shape.rows, kRingRows)),
        // Each slot is cleared just before its row is decoded into it.
        blocks_(
            std::make_unique_for_overwrite<JBLOCK[]>(std::size_t{depth_} * shape.blocks_per_row())),
        lowest_(chunks_) {
    for (std::size_t c = 0; c < chunks_; ++c) lowest_[c] = first_wanted(c);
  }

  const RowShape& shape() const noexcept { return shape_; }
  JDIMENSION chunk_start(std::size_t chunk) const noexcept {
    return static_cast<JDIMENSION>(chunk) * kChunkRows;
  }
  JDIMENSION chunk_end(std::size_t chunk) const noexcept {
    return std::min(chunk_start(chunk) + kChunkRows, shape_.rows);
  }

  // The blocks of iMCU row `row` for the decoder of `chunk`, once the Huffman
  // decoding has made them (by this thread, when no other is making rows);
  // null when the decode failed or the row is outside what the chunk may
  // read. They stay in place until the chunk asks for a later row.
  const JBLOCK* row_blocks(JDIMENSION row, std::size_t chunk) noexcept {
    std::unique_lock lock(mutex_);
    if (row < lowest_[chunk] || row >= chunk_end(chunk) + kRowsBelow || row >= shape_.rows) {
      fail_locked();
      return nullptr;
    }
    if (row != lowest_[chunk]) {
      lowest_[chunk] = row;
      changed_.notify_all();
    }
    while (!failed_ && made_ <= row) {
      if (!making_ && !producer_waiting_ && room()) {
        make_row(lock);
      } else {
        changed_.wait(lock);
      }
    }
    return failed_ ? nullptr : slot(row);
  }

  // Takes the next chunk; nothing once every chunk is taken or the decode
  // failed. A thread that prefers making rows makes them while the ring has
  // room, and takes a chunk only when the ring is full or every row is made.
  std::optional<std::size_t> next_chunk(bool prefers_making) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) return std::nullopt;
      if (prefers_making && made_ < shape_.rows) {
        if (!making_ && room()) {
          make_row(lock);
          continue;
        }
        if (making_ || taken_ == chunks_) {
          producer_waiting_ = true;
          changed_.wait(lock);
          producer_waiting_ = false;
          continue;
        }
      }
      if (taken_ == chunks_) return std::nullopt;
      return taken_++;
    }
  }

  void finish_chunk(std::size_t chunk, bool ok) {
    const std::lock_guard lock(mutex_);
    lowest_[chunk] = kNoRow;
    if (!ok) failed_ = true;
    changed_.notify_all();
  }

  bool failed() const {
    const std::lock_guard lock(mutex_);
    return failed_;
  }

  void fail() noexcept {
    const std::lock_guard lock(mutex_);
    fail_locked();
  }

 private:
  // The lowest row a chunk's decoder may ask for before it has asked.
  JDIMENSION first_wanted(std::size_t chunk) const noexcept {
    const JDIMENSION start = chunk_start(chunk);
    return start > kRowsAbove ? start - kRowsAbove : 0;
  }
  JBLOCK* slot(JDIMENSION row) noexcept {
    return blocks_.get() + std::size_t{row % depth_} * shape_.blocks_per_row();
  }

  // Whether the next row's slot is no longer wanted by any chunk not yet done.
  bool room() const noexcept {
    if (made_ < depth_) return true;
    const JDIMENSION dropped = made_ - depth_;
    return std::all_of(lowest_.begin(), lowest_.end(),
                       [&](JDIMENSION lowest) { return lowest > dropped; });
  }

  // Makes the next row with the lock released; the flag keeps it to one
  // thread at a time.
  void make_row(std::unique_lock<std::mutex>& lock) noexcept {
    making_ = true;
    const JDIMENSION row = made_;
    lock.unlock();
    const bool ok = guarded_huffman_row(&huffman_, &errors_, slot(row), shape_.mcus_in(row));
    lock.lock();
    making_ = false;
    if (ok) {
      ++made_;
    } else {
      failed_ = true;
    }
    changed_.notify_all();
  }

  // With the lock held.
  void fail_locked() noexcept {
    failed_ = true;
    changed_.notify_all();
  }

  jpeg_decompress_struct& huffman_;
  JpegErrors& errors_;
  const RowShape shape_;
  const std::size_t chunks_;
  const JDIMENSION depth_;
  std::unique_ptr<JBLOCK[]> blocks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  JDIMENSION made_ = 0;
  bool making_ = false;
  bool producer_waiting_ = false;  // the thread that prefers making rows waits for its turn
  bool failed_ = false;
  std::size_t taken_ = 0;
  std::vector<JDIMENSION> lowest_;  // per chunk: the lowest row it may still ask for
};

// What a band decoder's entropy method reads from: the ring, and where it is.
struct RingReader {
  CoefficientRing* ring = nullptr;
  std::size_t chunk = 0;
  JDIMENSION row = kNoRow;  // the iMCU row of the last MCU asked for
  std::size_t mcu = 0;      // MCUs of it asked for so far
  const JBLOCK* blocks = nullptr;
};

// Stands in for a band decoder's entropy decoder: the next MCU's blocks, from
// the ring. Skipped rows ask with no buffer and need no blocks.
boolean mcu_from_ring(j_decompress_ptr cinfo, JBLOCKROW* mcu) {
  RingReader& reader = *static_cast<RingReader*>(cinfo->client_data);
  const JDIMENSION row = cinfo->input_iMCU_row;
  if (row != reader.row) {
    reader.row = row;
    reader.mcu = 0;
    reader.blocks = nullptr;
  }
  const std::size_t at = reader.mcu++;
  if (mcu == nullptr) return TRUE;
  if (reader.blocks == nullptr) reader.blocks = reader.ring->row_blocks(row, reader.chunk);
  if (reader.blocks == nullptr || at >= reader.ring->shape().mcus_in(row)) {
    ERREXIT(cinfo, JERR_BAD_MCU_SIZE);
  }
  const int per_mcu = cinfo->blocks_in_MCU;
  const JBLOCK* from = reader.blocks + at * static_cast<std::size_t>(per_mcu);
  for (int b = 0; b < per_mcu; ++b) std::memcpy(mcu[b], from[b], sizeof(JBLOCK));
  return TRUE;
}

// Another decoder of a file the banded decode took: header read, output set
// as the first decoder's, started.
bool open_again(JpegDecoder& d, std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (!d.created()) return false;
  d.errors.pub.emit_message = on_band_message;
  if (!guarded_read_header(&d.cinfo, &d.errors, bytes, false) || !bandable(d.cinfo)) return false;
  configure(d.cinfo, limits, false, {});
  return guarded_start(&d.cinfo, &d.errors) && layout_ok(d.cinfo, false, 1);
}

// A decoder for bands: header and output as `shape`'s decoder has them,
// started, its entropy decoder replaced by a read from the ring.
bool open_band(JpegDecoder& d, std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
               const RowShape& shape, RingReader& reader) {
  if (!open_again(d, bytes, limits) || !(shape_of(d.cinfo) == shape)) return false;
  d.cinfo.client_data = &reader;
  replace_mcu_decoder(d.cinfo, mcu_from_ring);
  return true;
}

// One thread's share of a banded decode: chunks taken in order until none is
// left, each continuing this thread's decoder where it can, its blocks from
// the ring.
class BandThread {
 public:
  BandThread(CoefficientRing& ring, std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
             RowSink& sink, JDIMENSION imcu_lines, JDIMENSION height)
      : ring_(ring),
        bytes_(bytes),
        limits_(limits),
        sink_(sink),
        imcu_lines_(imcu_lines),
        height_(height) {
    reader_.ring = &ring;
  }

  // Never throws: a thread that stopped early would leave the others
  // waiting for its rows, so a failure of any kind fails the whole decode.
  void run(bool prefers_making) noexcept {
    try {
      while (const auto chunk = ring_.next_chunk(prefers_making)) {
        ring_.finish_chunk(*chunk, decode_chunk(*chunk));
      }
    } catch (...) {
      ring_.fail();
    }
  }

 private:
  JDIMENSION line_of(JDIMENSION imcu_row) const noexcept {
    return std::min(imcu_row * imcu_lines_, height_);
  }

  bool decode_chunk(std::size_t chunk) {
    const JDIMENSION start = line_of(ring_.chunk_start(chunk));
    const JDIMENSION end = line_of(ring_.chunk_end(chunk));
    reader_.chunk = chunk;
    // The next rows are the ring's rows for this chunk, even where the
    // decoder already holds the first of them.
    reader_.row = kNoRow;
    if (!decoder_ || decoder_->cinfo.output_scanline > start) {
      rows_.reset();
      decoder_.emplace();
      if (!open_band(*decoder_, bytes_, limits_, ring_.shape(), reader_)) return false;
      rows_.emplace(decoder_->cinfo, false);
    }
    const JDIMENSION at = decoder_->cinfo.output_scanline;
    if (start > at && !guarded_skip(&decoder_->cinfo, &decoder_->errors, start - at)) return false;
    return guarded_read_rows(&decoder_->cinfo, &decoder_->errors, rows_->buffers(), &sink_, start,
                             end);
  }

  CoefficientRing& ring_;
  std::span<const std::uint8_t> bytes_;
  const DecodeLimits& limits_;
  RowSink& sink_;
  JDIMENSION imcu_lines_;
  JDIMENSION height_;
  RingReader reader_;
  std::optional<JpegDecoder> decoder_;
  std::optional<RowStorage> rows_;
};

// A banded decode's hold on its caller's turn, from its scan to the end of
// its bands.
class TurnHold {
 public:
  explicit TurnHold(BandTurn* turn) : turn_(turn) {
    if (turn_ != nullptr) turn_->enter();
  }
  ~TurnHold() { leave(false); }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;

  void begin_bands(std::size_t samples) {
    if (turn_ != nullptr) turn_->begin_bands(samples);
  }
  void leave(bool made) noexcept {
    if (turn_ != nullptr) std::exchange(turn_, nullptr)->leave(made);
  }

 private:
  BandTurn* turn_;
};

// Whether a sink may place the rows of a picture turned by `code` at once:
// only rows that keep their order have their places before they arrive.
bool keeps_row_order(Orientation code) {
  return code == Orientation::Identity || code == Orientation::MirrorX;
}

// The plain decode, for a sink that takes rows only in order.
bool decode_in_order(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                     RowSink& sink) {
  JpegDecoder d;
  if (!open_again(d, bytes, limits)) return false;
  const RowStorage rows(d.cinfo, false);
  return guarded_read_rows(&d.cinfo, &d.errors, rows.buffers(), &sink, 0, d.cinfo.output_height);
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
                        const DecodeLimits& limits, std::uint32_t bands, BandTurn* turn) {
  JpegDecoder huffman;
  if (bytes.empty() || bands < 2 || !huffman.created()) return false;
  huffman.errors.pub.emit_message = on_band_message;
  jpeg_decompress_struct& cinfo = huffman.cinfo;
  if (!guarded_read_header(&cinfo, &huffman.errors, bytes, !code.has_value())) return false;
  if (!size_ok(cinfo) || !check_limits(cinfo.image_width, cinfo.image_height, 2, limits) ||
      !bandable(cinfo)) {
    return false;
  }
  const Orientation upright = code ? *code : exif_orientation(cinfo);
  configure(cinfo, limits, false, {});
  // Only this decoder's Huffman decoding is used: no sample buffers for it.
  cinfo.raw_data_out = TRUE;
  if (!guarded_start(&cinfo, &huffman.errors) || !layout_ok(cinfo, false, 1)) return false;
  const RowShape shape = shape_of(cinfo);
  if (shape.rows < kMinBandedImcuRows) return false;
  const std::uint32_t threads = std::min(bands, kMostRingThreads);
  // In a turn its bands begin before the frame's memory is taken; a turned
  // picture's rows go through the serial decode, which takes no turn.
  const bool in_turn = turn != nullptr && keeps_row_order(upright);
  TurnHold hold(in_turn ? turn : nullptr);
  hold.begin_bands(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  if (!sink.begin(cinfo.output_width, cinfo.output_height, upright)) return false;
  if (!sink.takes_rows_at_once()) {
    hold.leave(false);
    return decode_in_order(bytes, limits, sink);
  }

  const auto imcu_lines = static_cast<JDIMENSION>(cinfo.max_v_samp_factor * DCTSIZE);
  CoefficientRing ring(cinfo, huffman.errors, shape);
  // While it waits for its bands this thread takes no band of another
  // decode, which would hold this picture back for as long as that band takes.
  isolated([&] {
    parallel_rows(threads, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        BandThread thread(ring, bytes, limits, sink, imcu_lines, cinfo.output_height);
        // One thread keeps to the Huffman decoding while the others use it.
        thread.run(t == 0);
      }
    });
  });
  hold.leave(!ring.failed());
  return !ring.failed();
}

}  // namespace lumivane::formats
