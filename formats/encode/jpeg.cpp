#include "formats/encode/jpeg.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/support/fresh_samples.hpp"
#include "core/support/parallel.hpp"
#include "formats/convert.hpp"
#include "formats/jpeg/internals.hpp"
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

// A rendered image is compressed in pieces of this many rows side by side on
// the pool, a group of pieces at a time: a multiple of every iMCU row's
// height (8 or 16), so a piece's blocks are the whole image's blocks.
constexpr std::uint32_t kPieceRows = 64;
constexpr std::uint32_t kPiecesPerGroup = 8;
constexpr std::uint32_t kGroupRows = kPieceRows * kPiecesPerGroup;
// Rows rendered and handed to a piece's compressor at once.
constexpr std::uint32_t kChunkRows = 16;
constexpr int kComponents = 3;

using FreshBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;
// Blocks of DCTSIZE2 coefficients, as libjpeg lays out its own.
using FreshCoefficients = std::vector<JCOEF, UninitAllocator<JCOEF>>;

// Where the blocks of one image go: the components' sampling and, per
// component, the block columns of a whole MCU row (the right edge's padding
// blocks included) and the block rows of one iMCU row.
struct BlockLayout {
  std::uint32_t width = 0;
  std::uint32_t mcus_per_row = 0;
  std::uint32_t imcu_rows = 0;  // pixel rows per iMCU row
  int h[kComponents] = {};      // horizontal blocks per MCU
  int v[kComponents] = {};      // block rows per MCU
  std::size_t columns[kComponents] = {};

  BlockLayout(std::uint32_t w, Chroma chroma);
  // Block rows of component ci in a group of rows.
  std::size_t group_block_rows(int ci) const {
    return std::size_t{kGroupRows / imcu_rows} * static_cast<std::size_t>(v[ci]);
  }
};

// What a piece's entropy encoder stores its MCUs into instead of coding
// them: the piece's first block row of each component in its group.
struct PieceCapture {
  const BlockLayout* layout = nullptr;
  JBLOCK* first[kComponents] = {};
  std::uint32_t mcus = 0;  // MCUs stored so far
};

extern "C" boolean capture_mcu(j_compress_ptr cinfo, JBLOCKROW* blocks) {
  auto* capture = static_cast<PieceCapture*>(cinfo->client_data);
  const BlockLayout& layout = *capture->layout;
  const std::uint32_t row = capture->mcus / layout.mcus_per_row;
  const std::uint32_t column = capture->mcus % layout.mcus_per_row;
  ++capture->mcus;
  int n = 0;
  // One interleaved scan: each component's MCU_height × MCU_width blocks in
  // component order, rows first, the edges' padding blocks included.
  for (int ci = 0; ci < kComponents; ++ci) {
    for (int y = 0; y < layout.v[ci]; ++y) {
      const std::size_t block_row =
          std::size_t{row} * static_cast<std::size_t>(layout.v[ci]) + static_cast<std::size_t>(y);
      JBLOCK* at = capture->first[ci] + block_row * layout.columns[ci] +
                   std::size_t{column} * static_cast<std::size_t>(layout.h[ci]);
      for (int x = 0; x < layout.h[ci]; ++x) std::memcpy(at[x], blocks[n++][0], sizeof(JBLOCK));
    }
  }
  return TRUE;
}

// A piece's compressor writes its headers nowhere.
struct NullDest {
  jpeg_destination_mgr mgr;  // first, so libjpeg's pointer to it is a pointer to this
  JOCTET buffer[4096];
};

extern "C" void null_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<NullDest*>(cinfo->dest);
  d->mgr.next_output_byte = d->buffer;
  d->mgr.free_in_buffer = sizeof d->buffer;
}
extern "C" boolean null_empty(j_compress_ptr cinfo) {
  null_init(cinfo);
  return TRUE;
}
extern "C" void null_term(j_compress_ptr) {}

class CoefficientsAhead;

// Where the rows come from: 8-bit bytes as they are, the high bytes of
// 16-bit samples converted into `scratch` one row at a time, or the blocks
// of rendered rows, compressed ahead on the pool.
struct RowSource {
  const std::uint8_t* rgb8 = nullptr;
  const std::uint16_t* rgb16 = nullptr;
  CoefficientsAhead* rendered = nullptr;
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

// The parameters every compression of an image shares: its size, quality
// and sampling, in the order libjpeg wants them.
void set_parameters(jpeg_compress_struct* cinfo, std::uint32_t width, std::uint32_t height,
                    int quality, Chroma chroma) {
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // Baseline forces the scaled tables into 1..255.
  jpeg_set_quality(cinfo, quality, TRUE);
  set_sampling(cinfo, chroma);
}

BlockLayout::BlockLayout(std::uint32_t w, Chroma chroma) : width(w) {
  const int luma_h = chroma == Chroma::Full444 ? 1 : 2;
  const int luma_v = chroma == Chroma::Sub420 ? 2 : 1;
  const auto mcu_width = static_cast<std::uint32_t>(luma_h) * DCTSIZE;
  mcus_per_row = (w + mcu_width - 1) / mcu_width;
  imcu_rows = static_cast<std::uint32_t>(luma_v) * DCTSIZE;
  for (int ci = 0; ci < kComponents; ++ci) {
    h[ci] = ci == 0 ? luma_h : 1;
    v[ci] = ci == 0 ? luma_v : 1;
    columns[ci] = std::size_t{mcus_per_row} * static_cast<std::size_t>(h[ci]);
  }
}

// Whether libjpeg laid the image out as `layout` says: one interleaved scan
// of three components with the MCUs counted there.
bool same_layout(const jpeg_compress_struct& cinfo, const BlockLayout& layout) {
  if (cinfo.comps_in_scan != kComponents || cinfo.MCUs_per_row != layout.mcus_per_row) return false;
  for (int ci = 0; ci < kComponents; ++ci) {
    const jpeg_component_info* c = cinfo.cur_comp_info[ci];
    if (c->component_index != ci || c->MCU_width != layout.h[ci] || c->MCU_height != layout.v[ci]) {
      return false;
    }
  }
  return true;
}

// Starts a piece's compression with its MCUs stored into `capture`.
bool start_piece(Compressor* c, PieceCapture* capture, NullDest* dest, std::uint32_t rows,
                 int quality, Chroma chroma) {
  if (setjmp(c->errors_.jump)) return false;
  jpeg_compress_struct* cinfo = &c->cinfo_;
  dest->mgr.init_destination = null_init;
  dest->mgr.empty_output_buffer = null_empty;
  dest->mgr.term_destination = null_term;
  cinfo->dest = &dest->mgr;
  cinfo->client_data = capture;
  set_parameters(cinfo, capture->layout->width, rows, quality, chroma);
  jpeg_start_compress(cinfo, TRUE);
  // The blocks are taken where the Huffman coder would code them.
  replace_mcu_encoder(*cinfo, capture_mcu);
  return same_layout(*cinfo, *capture->layout);
}

bool write_piece_rows(Compressor* c, JSAMPARRAY rows, std::uint32_t count) {
  if (setjmp(c->errors_.jump)) return false;
  jpeg_write_scanlines(&c->cinfo_, rows, count);
  return true;
}

// The quantized blocks of a rendered image, made on the pool a group of rows
// ahead of the Huffman coder, which reads them as libjpeg reads an image's
// coefficients when it transcodes. Each piece is compressed on its own up to
// the coding, exactly as a compression of the whole image makes those rows'
// blocks, so the file's bytes are those of the one compression. Group g
// sits in slot g % 2 until group g + 2 is made. A coder that would wait for
// a group makes the group's pieces no thread has taken yet itself: on a busy
// machine it would otherwise wait for the pool's threads to be scheduled.
class CoefficientsAhead {
 public:
  CoefficientsAhead(const Rgb16Rows& image, int quality, Chroma chroma)
      : image_(image),
        quality_(quality),
        chroma_(chroma),
        layout_(image.width, chroma),
        groups_((image.height + kGroupRows - 1) / kGroupRows),
        claimed_(groups_),
        done_(groups_, 0) {
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      for (int ci = 0; ci < kComponents; ++ci) {
        const std::size_t rows = layout_.group_block_rows(ci);
        blocks_[slot][ci].resize(rows * layout_.columns[ci] * DCTSIZE2);
        rows_[slot][ci].resize(rows);
        for (std::size_t r = 0; r < rows; ++r) rows_[slot][ci][r] = first_block(slot, ci, r);
      }
    }
    for (int ci = 0; ci < kComponents; ++ci) {
      arrays_[ci] = stand_in_array(&tags_[ci]);
    }
    thread_ = std::thread([this] { make_groups(); });
  }
  ~CoefficientsAhead() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CoefficientsAhead(const CoefficientsAhead&) = delete;
  CoefficientsAhead& operator=(const CoefficientsAhead&) = delete;

  // The stand-ins for libjpeg's coefficient arrays, one per component.
  jvirt_barray_ptr* arrays() noexcept { return arrays_; }
  const BlockLayout& layout() const noexcept { return layout_; }

  // Block rows [first, first + count) of the component behind `array`, once
  // their group is made; the groups before it are no longer read. Null when
  // the array is not one of ours or the blocks could not be made.
  JBLOCKARRAY rows(jvirt_barray_ptr array, JDIMENSION first, JDIMENSION count) noexcept {
    int ci = 0;
    while (ci < kComponents && arrays_[ci] != array) ++ci;
    if (ci == kComponents) return nullptr;
    const std::size_t per_group = layout_.group_block_rows(ci);
    const auto group = static_cast<std::uint32_t>(first / per_group);
    const std::size_t at = first % per_group;
    if (at + count > per_group || group >= groups_) return nullptr;
    {
      const std::lock_guard lock(mutex_);
      wanted_ = std::max(wanted_, group);
    }
    changed_.notify_all();
    while (make_claimed(group)) {
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_[group] == pieces_in(group) || failed_; });
    if (failed_) return nullptr;
    return rows_[group % 2][ci].data() + at;
  }

  // Rethrows what the rendering threw; else the text of a piece's libjpeg
  // error, empty when there was none.
  std::string failure() {
    const std::lock_guard lock(mutex_);
    if (thrown_ != nullptr) std::rethrow_exception(thrown_);
    return message_;
  }

 private:
  void make_groups() {
    for (std::uint32_t g = 0; g < groups_; ++g) {
      {
        std::unique_lock lock(mutex_);
        // Group g takes the slot of group g − 2, free once group g − 1 is read.
        changed_.wait(lock, [&] { return stop_ || failed_ || g < wanted_ + 2; });
        if (stop_ || failed_) return;
      }
      parallel_rows(pieces_in(g), [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) (void)make_claimed(g);
      });
    }
  }

  std::uint32_t pieces_in(std::uint32_t g) const noexcept {
    const std::uint32_t rows = std::min(image_.height - g * kGroupRows, kGroupRows);
    return (rows + kPieceRows - 1) / kPieceRows;
  }

  // Makes the next piece of group g no thread has taken; false when none is
  // left. A failure is kept for failure() and stops the coder.
  bool make_claimed(std::uint32_t g) noexcept {
    const std::uint32_t p = claimed_[g].fetch_add(1);
    if (p >= pieces_in(g)) return false;
    std::exception_ptr thrown;
    std::string message;
    try {
      message = make_piece(g, p);
    } catch (...) {
      thrown = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      if ((thrown != nullptr || !message.empty()) && !failed_) {
        thrown_ = std::move(thrown);
        message_ = std::move(message);
        failed_ = true;
      }
      ++done_[g];
    }
    changed_.notify_all();
    return true;
  }

  // Renders the piece's rows a chunk at a time into its own compressor;
  // answers libjpeg's error text, empty when it went through.
  std::string make_piece(std::uint32_t g, std::uint32_t p) {
    const std::uint32_t y0 = g * kGroupRows + p * kPieceRows;
    const std::uint32_t y1 = std::min(image_.height, y0 + kPieceRows);
    PieceCapture capture;
    capture.layout = &layout_;
    const std::size_t piece_imcus = kPieceRows / layout_.imcu_rows;
    for (int ci = 0; ci < kComponents; ++ci) {
      const std::size_t row =
          std::size_t{p} * piece_imcus * static_cast<std::size_t>(layout_.v[ci]);
      capture.first[ci] = first_block(g % 2, ci, row);
    }
    Compressor c;
    NullDest dest;
    if (!jpeg_create(&c) || !start_piece(&c, &capture, &dest, y1 - y0, quality_, chroma_)) {
      return c.errors_.message[0] != '\0' ? c.errors_.message : "unexpected JPEG block layout";
    }
    const std::size_t stride = std::size_t{image_.width} * 3;
    FreshSamples16 wide(stride * std::min(kChunkRows, y1 - y0));
    FreshBytes narrow(wide.size());
    JSAMPROW pointers[kChunkRows];
    for (std::uint32_t y = y0; y < y1; y += kChunkRows) {
      const std::uint32_t count = std::min(kChunkRows, y1 - y);
      const std::size_t samples = std::size_t{count} * stride;
      image_.render(y, y + count, std::span<std::uint16_t>(wide.data(), samples));
      to_rgb8(std::span<const std::uint16_t>(wide.data(), samples), narrow.data());
      for (std::uint32_t r = 0; r < count; ++r) pointers[r] = narrow.data() + r * stride;
      if (!write_piece_rows(&c, pointers, count)) return c.errors_.message;
      if (c.cinfo_.next_scanline != y + count - y0)
        return "a piece took fewer rows than it was given";
    }
    return {};
  }

  // The first block of a slot's block row of component ci.
  JBLOCKROW first_block(std::uint32_t slot, int ci, std::size_t row) noexcept {
    JCOEF* at = blocks_[slot][ci].data() + row * layout_.columns[ci] * DCTSIZE2;
    return reinterpret_cast<JBLOCKROW>(at);
  }

  const Rgb16Rows& image_;
  int quality_;
  Chroma chroma_;
  BlockLayout layout_;
  std::uint32_t groups_;
  FreshCoefficients blocks_[2][kComponents];
  std::vector<JBLOCKROW> rows_[2][kComponents];
  int tags_[kComponents] = {};
  jvirt_barray_ptr arrays_[kComponents] = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::atomic<std::uint32_t>> claimed_;  // pieces of each group taken
  std::uint32_t wanted_ = 0;                         // guarded by mutex_
  std::vector<std::uint32_t> done_;                  // per group; guarded by mutex_
  bool stop_ = false;                                // guarded by mutex_
  bool failed_ = false;                              // guarded by mutex_
  std::exception_ptr thrown_;                        // guarded by mutex_
  std::string message_;                              // guarded by mutex_
  std::thread thread_;
};

// libjpeg's reads of the coefficient arrays while it transcodes, served from
// the blocks made ahead. A read that cannot be served stops the compression.
extern "C" JBLOCKARRAY access_ahead(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION first,
                                    JDIMENSION count, boolean) {
  auto* ahead = static_cast<CoefficientsAhead*>(cinfo->client_data);
  // The blocks were laid out for the pieces' scan; the coder's must match.
  const auto* compress = reinterpret_cast<const jpeg_compress_struct*>(cinfo);
  JBLOCKARRAY rows =
      same_layout(*compress, ahead->layout()) ? ahead->rows(array, first, count) : nullptr;
  if (rows == nullptr) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  return rows;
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
  set_parameters(cinfo, width, height, quality, chroma);
  if (rows->rendered != nullptr) {
    // The blocks come made: only the Huffman coding is left to this thread.
    cinfo->client_data = rows->rendered;
    write_coefficients_through(*cinfo, rows->rendered->arrays(), access_ahead);
    if (app1.size != 0) jpeg_write_marker(cinfo, JPEG_APP0 + 1, app1.data, app1.size);
    jpeg_finish_compress(cinfo);
    return true;
  }
  jpeg_start_compress(cinfo, TRUE);
  if (app1.size != 0) jpeg_write_marker(cinfo, JPEG_APP0 + 1, app1.data, app1.size);
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    const std::size_t y = cinfo->next_scanline;
    JSAMPROW row;
    if (rows->rgb8 != nullptr) {
      // libjpeg takes non-const rows but only reads them.
      row = const_cast<JSAMPROW>(rows->rgb8 + y * stride);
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

// Why a compression failed: what the rows' rendering threw is rethrown, a
// piece's own error comes ahead of the stop it caused.
std::string failure_text(const RowSource& rows, const Compressor& c) {
  if (rows.rendered != nullptr) {
    std::string piece = rows.rendered->failure();
    if (!piece.empty()) return piece;
  }
  return c.errors_.message;
}

Result<std::vector<std::uint8_t>, FormatsError> compress(const RowSource& rows, std::uint32_t width,
                                                         std::uint32_t height, int quality,
                                                         Chroma chroma) {
  Compressor c;
  if (!jpeg_create(&c) || !jpeg_compress_rows(&c, &rows, width, height, quality, chroma, {})) {
    return err(FormatsError::jpeg(failure_text(rows, c)));
  }
  return std::vector<std::uint8_t>(c.out_, c.out_ + c.out_size_);
}

// Starts making the rendered rows' blocks ahead, on a thread of their own.
Result<void, FormatsError> start_ahead(std::optional<CoefficientsAhead>& ahead,
                                       const Rgb16Rows& image, std::uint8_t quality) {
  try {
    ahead.emplace(image, quality, chroma_for_quality(quality));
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
  if (!compressed) return err(FormatsError::jpeg(failure_text(rows, c)));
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
  std::optional<CoefficientsAhead> ahead;
  if (auto started = start_ahead(ahead, image, q); !started) return err(std::move(started).error());
  RowSource rows;
  rows.rendered = &*ahead;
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
  const std::uint8_t q = clamp_quality(quality);
  std::optional<CoefficientsAhead> ahead;
  if (auto started = start_ahead(ahead, image, q); !started) return err(std::move(started).error());
  RowSource rows;
  rows.rendered = &*ahead;
  return compress_into(std::move(out), rows, image.width, image.height, q, app1, refused_errno);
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
