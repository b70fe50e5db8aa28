#include "raw/local_decoder.hpp"

#include <libraw/libraw.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/support/parallel.hpp"
#include "formats/byte_reader.hpp"
#include "formats/read.hpp"

namespace lumivane::raw {
namespace {

// ---------------------------------------------------------------------------
// Exact metadata through LibRaw's EXIF callback. LibRaw reports every tag of
// a TIFF directory as tag | (directory + 1) << 20 and the tags of the EXIF
// directory plainly, with the stream placed at the tag's value.

constexpr int kTagNewSubfileType = 0x00FE;
constexpr int kTagPhotometric = 0x0106;
constexpr int kTagOrientation = 0x0112;
constexpr int kTagExposureTime = 0x829A;
constexpr int kTagFNumber = 0x829D;
constexpr int kTagIso = 0x8827;
constexpr int kTagDateTimeOriginal = 0x9003;
constexpr int kTagCreateDate = 0x9004;
constexpr int kTagDefaultCropOrigin = 0xC61F;
constexpr int kTagDefaultCropSize = 0xC620;
constexpr int kTagActiveArea = 0xC68D;

constexpr std::uint32_t kPhotometricCfa = 32803;
constexpr std::uint32_t kPhotometricLinearRaw = 34892;

enum TiffType : int {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSRational = 10,
};

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};

// What one TIFF directory says about itself and its raw data.
struct DirectoryFacts {
  std::optional<std::uint32_t> subfile_type;
  std::optional<std::uint32_t> photometric;
  std::optional<std::array<std::uint32_t, 4>> active_area;  // top, left, bottom, right
  std::optional<std::array<std::uint32_t, 2>> crop_origin;  // x, y
  std::optional<std::array<std::uint32_t, 2>> crop_size;    // width, height
};

// Capture data as one directory gave it.
struct CaptureFacts {
  std::optional<std::string> date_time_original;
  std::optional<std::string> create_date;
  std::optional<std::uint32_t> iso;
  std::optional<Rational> exposure;
  std::optional<Rational> f_number;
};

struct ExifFacts {
  CaptureFacts exif;                         // the EXIF directory
  CaptureFacts tiff;                         // TIFF/EP cameras record some of it in IFD0
  std::optional<std::uint16_t> orientation;  // IFD0
  std::map<int, DirectoryFacts> directories;
};

// Reads of one tag's value from LibRaw's stream, bounded and byte-order aware.
class TagReader {
 public:
  TagReader(LibRaw_abstract_datastream* stream, unsigned order, int type, int count)
      : stream_(stream),
        order_(order == 0x4D4D ? formats::ByteOrder::Big : formats::ByteOrder::Little),
        type_(type),
        count_(count) {}

  int count() const noexcept { return count_; }
  int type() const noexcept { return type_; }

  std::optional<std::uint32_t> integer() {
    switch (type_) {
      case kByte: return byte();
      case kShort: return u16();
      case kLong: return u32();
      case kRational: {
        // Crop origins may be rationals; their whole part is what a
        // photosite rectangle can hold.
        const auto r = rational();
        if (!r || r->den == 0) return std::nullopt;
        return r->num / r->den;
      }
      default: return std::nullopt;
    }
  }

  std::optional<Rational> rational() {
    if (type_ != kRational && type_ != kSRational) return std::nullopt;
    const auto num = u32();
    const auto den = u32();
    if (!num || !den) return std::nullopt;
    if (type_ == kSRational &&
        (static_cast<std::int32_t>(*num) < 0 || static_cast<std::int32_t>(*den) < 0)) {
      return std::nullopt;
    }
    return Rational{*num, *den};
  }

  std::optional<std::string> ascii() {
    if (type_ != kAscii && type_ != kByte) return std::nullopt;
    constexpr int kMaxText = 256;
    char buffer[kMaxText];
    const int wanted = std::clamp(count_, 0, kMaxText);
    const int got = stream_->read(buffer, 1, static_cast<std::size_t>(wanted));
    if (got <= 0) return std::nullopt;
    const std::size_t length = ::strnlen(buffer, static_cast<std::size_t>(got));
    return std::string(buffer, length);
  }

 private:
  std::optional<std::uint32_t> byte() {
    std::uint8_t b = 0;
    if (stream_->read(&b, 1, 1) != 1) return std::nullopt;
    return b;
  }
  std::optional<std::uint32_t> u16() {
    std::array<std::uint8_t, 2> b{};
    if (stream_->read(b.data(), 1, 2) != 2) return std::nullopt;
    return formats::ByteReader(b, order_).u16();
  }
  std::optional<std::uint32_t> u32() {
    std::array<std::uint8_t, 4> b{};
    if (stream_->read(b.data(), 1, 4) != 4) return std::nullopt;
    return formats::ByteReader(b, order_).u32();
  }

  LibRaw_abstract_datastream* stream_;
  formats::ByteOrder order_;
  int type_;
  int count_;
};

template <std::size_t N>
std::optional<std::array<std::uint32_t, N>> read_integers(TagReader& reader) {
  if (reader.count() < static_cast<int>(N)) return std::nullopt;
  std::array<std::uint32_t, N> values{};
  for (auto& v : values) {
    const auto x = reader.integer();
    if (!x) return std::nullopt;
    v = *x;
  }
  return values;
}

void read_capture_tag(int tag, TagReader& reader, CaptureFacts& facts) {
  if (reader.count() < 1) return;
  switch (tag) {
    case kTagDateTimeOriginal:
      if (!facts.date_time_original) facts.date_time_original = reader.ascii();
      break;
    case kTagCreateDate:
      if (!facts.create_date) facts.create_date = reader.ascii();
      break;
    case kTagIso:
      if (!facts.iso && (reader.type() == kShort || reader.type() == kLong)) {
        facts.iso = reader.integer();
      }
      break;
    case kTagExposureTime:
      if (!facts.exposure) facts.exposure = reader.rational();
      break;
    case kTagFNumber:
      if (!facts.f_number) facts.f_number = reader.rational();
      break;
    default: break;
  }
}

void read_directory_tag(int tag, TagReader& reader, DirectoryFacts& facts) {
  if (reader.count() < 1) return;
  switch (tag) {
    case kTagNewSubfileType: facts.subfile_type = reader.integer(); break;
    case kTagPhotometric: facts.photometric = reader.integer(); break;
    case kTagActiveArea: facts.active_area = read_integers<4>(reader); break;
    case kTagDefaultCropOrigin: facts.crop_origin = read_integers<2>(reader); break;
    case kTagDefaultCropSize: facts.crop_size = read_integers<2>(reader); break;
    default: break;
  }
}

// Directories beyond this are not tracked (a hostile file can chain many).
constexpr int kMaxDirectories = 256;

void exif_callback(void* context, int tag, int type, int len, unsigned int ord, void* ifp,
                   INT64 /*base*/) {
  auto* facts = static_cast<ExifFacts*>(context);
  auto* stream = static_cast<LibRaw_abstract_datastream*>(ifp);
  if (facts == nullptr || stream == nullptr) return;
  const INT64 position = stream->tell();
  TagReader reader(stream, ord, type, len);
  const int code = tag & 0xFFFF;
  const int space = (tag >> 16) & 0xF;
  const int directory = (tag >> 20) - 1;
  if (tag >> 16 == 0) {
    read_capture_tag(code, reader, facts->exif);
  } else if (space == 0 && directory >= 0 && directory < kMaxDirectories) {
    if (directory == 0) {
      if (code == kTagOrientation && !facts->orientation) {
        if (const auto v = reader.integer()) {
          facts->orientation = static_cast<std::uint16_t>(std::min<std::uint32_t>(*v, 0xFFFF));
        }
      } else {
        read_capture_tag(code, reader, facts->tiff);
      }
    }
    stream->seek(position, SEEK_SET);
    read_directory_tag(code, reader, facts->directories[directory]);
  }
  stream->seek(position, SEEK_SET);
}

std::optional<float> rational_value(const std::optional<Rational>& r) {
  if (!r || r->den == 0) return std::nullopt;
  return static_cast<float>(r->num) / static_cast<float>(r->den);
}

RawMetadata metadata_from(const ExifFacts& facts, int libraw_flip) {
  const CaptureFacts& e = facts.exif;
  const CaptureFacts& t = facts.tiff;
  RawMetadata m;
  m.date_time_original = e.date_time_original ? e.date_time_original : t.date_time_original;
  m.create_date = e.create_date ? e.create_date : t.create_date;
  m.iso = e.iso ? e.iso : t.iso;
  m.exposure_s = rational_value(e.exposure ? e.exposure : t.exposure);
  m.aperture = rational_value(e.f_number ? e.f_number : t.f_number);
  m.orientation = facts.orientation;
  if (!m.orientation) {
    // Containers without a TIFF IFD0 (CR3, RAF, …): LibRaw's own reading,
    // mapped back from its flip code to the EXIF value.
    switch (libraw_flip) {
      case 0: break;
      case 1: m.orientation = 2; break;
      case 2: m.orientation = 4; break;
      case 3: m.orientation = 3; break;
      case 4: m.orientation = 5; break;
      case 5: m.orientation = 8; break;
      case 6: m.orientation = 6; break;
      case 7: m.orientation = 7; break;
      default: break;
    }
  }
  return m;
}

// The DNG directory holding the raw image: the first full-resolution one
// (NewSubFileType 0) with a CFA or LinearRaw interpretation.
const DirectoryFacts* raw_directory(const ExifFacts& facts) {
  for (const auto& [index, dir] : facts.directories) {
    if (dir.subfile_type.value_or(0) != 0 || !dir.photometric) continue;
    if (*dir.photometric == kPhotometricCfa || *dir.photometric == kPhotometricLinearRaw) {
      return &dir;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

// LibRaw reports damaged data through these and would print it to stderr;
// the damage itself comes back as the call's error code.
void silent_data_error(void* /*context*/, const char* /*file*/, const int /*offset*/) {}
void silent_memory_error(void* /*context*/, const char* /*file*/, const char* /*where*/) {}

// LibRaw's text fields (make, model, the DNG camera names) hold 64 bytes.
// Its clean-up of Hasselblad model names (LibRaw 0.20's parseHassyModel, run
// while the file is identified) copies the Model, UniqueCameraModel or
// LocalizedCameraModel text into the 64-byte model and normalized_model and
// then appends the sensor's or the raw format's name (up to seven
// characters) with strcat: a text that already fills its field runs past
// the end, and the fortified strcat aborts the process. No camera names
// itself in more than a few dozen characters, so every text LibRaw reads
// through the stream is cut to kMaxTextRead characters, which leaves room
// for any suffix.
constexpr int kMaxTextRead = 48;

class ScreenedStream final : public LibRaw_buffer_datastream {
 public:
  using LibRaw_buffer_datastream::LibRaw_buffer_datastream;
  char* gets(char* s, int sz) override {
    return LibRaw_buffer_datastream::gets(s, std::min(sz, kMaxTextRead + 1));
  }
  int read(void* ptr, size_t size, size_t count) override {
    notice_buffer();
    return LibRaw_buffer_datastream::read(ptr, size, count);
  }
  int seek(INT64 offset, int whence) override {
    notice_buffer();
    return LibRaw_buffer_datastream::seek(offset, whence);
  }

  // LibRaw allocates its sample buffer inside unpack and fills it through
  // this stream: the first read or seek that finds `rawdata` holding one
  // hands it to `made`, once. Null stops watching.
  void watch_buffer(const libraw_rawdata_t* rawdata, const BufferMade* made) noexcept {
    rawdata_ = rawdata;
    made_ = made;
  }

 private:
  void notice_buffer() {
    if (made_ == nullptr || rawdata_->raw_alloc == nullptr) return;
    const BufferMade* made = std::exchange(made_, nullptr);
    (*made)(rawdata_->raw_alloc, ::malloc_usable_size(rawdata_->raw_alloc));
  }

  const libraw_rawdata_t* rawdata_ = nullptr;
  const BufferMade* made_ = nullptr;
};

// Parts of LibRaw's constructor touch shared tables; build one at a time.
std::mutex& construction_mutex() {
  static std::mutex m;
  return m;
}

// LibRaw's OpenMP loops would start a team per decode on top of the pool
// threads that run many decodes at once; one thread each keeps the cores
// for the pool. The setting belongs to the calling thread only.
void limit_openmp() { omp_set_num_threads(1); }

std::uint8_t colour_index_of(char letter) {
  switch (letter) {
    case 'R': return kRed;
    case 'G': return kGreen;
    case 'B': return kBlue;
    default: return kOtherColour;
  }
}

std::uint64_t positive_mod(std::int64_t v, std::int64_t m) {
  const std::int64_t r = v % m;
  return static_cast<std::uint64_t>(r < 0 ? r + m : r);
}

bool all_zero(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// LibRaw with the one question the adapter asks of its protected state.
class AdaptedLibRaw final : public LibRaw {
 public:
  AdaptedLibRaw() : LibRaw(LIBRAW_OPTIONS_NONE) {}

  // Whether the embedded picture is a JPEG stream or an 8-bit bitmap, the
  // two kinds the adapter reads. LibRaw's other thumbnail loaders are never
  // started: 0.20's loader of layered pictures writes past its buffer when
  // the header lies about the colour count.
  bool plain_thumbnail() const {
    if (thumb_load_raw != nullptr) return false;
    if (write_thumb == &AdaptedLibRaw::jpeg_thumb) return true;
    return write_thumb == &AdaptedLibRaw::ppm_thumb &&
           (libraw_internal_data.unpacker_data.thumb_misc & 31) == 8;
  }
};

}  // namespace

RawError raw_error_from_decoder(DecoderError error) {
  return RawError::decode(LibRaw::strerror(error.code));
}

struct LocalDecoder::State {
  // Declared first so that it outlives the LibRaw object reading from it.
  std::unique_ptr<ScreenedStream> stream;
  std::unique_ptr<AdaptedLibRaw> libraw;
  ExifFacts exif;
  RawMetadata metadata;
  std::size_t size = 0;  // of the bytes LibRaw reads
  bool unpacked = false;
  bool is_dng = false;
  // Where unpack_in_place found the samples.
  const std::uint16_t* source = nullptr;
  std::size_t row_samples = 0;
  std::size_t pitch = 0;
  std::uint64_t rows = 0;
  // The development of the last develop call.
  DevelopedLayout developed;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (libraw) libraw->recycle();
  }
};

void prepare_decoders() { limit_openmp(); }

LocalDecoder::LocalDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalDecoder::LocalDecoder(LocalDecoder&&) noexcept = default;
LocalDecoder& LocalDecoder::operator=(LocalDecoder&&) noexcept = default;
LocalDecoder::~LocalDecoder() = default;

Result<LocalDecoder, RawError> LocalDecoder::open_bytes(std::span<const std::uint8_t> bytes,
                                                        DecoderOptions options) {
  auto state = std::make_unique<State>();
  {
    const std::lock_guard lock(construction_mutex());
    state->libraw = std::make_unique<AdaptedLibRaw>();
  }
  LibRaw& lr = *state->libraw;
  lr.imgdata.params.max_raw_memory_mb = options.max_raw_memory_mb;
  lr.set_dataerror_handler(silent_data_error, nullptr);
  lr.set_memerror_handler(silent_memory_error, nullptr);
  if (options.metadata) lr.set_exifparser_handler(exif_callback, &state->exif);
  limit_openmp();
  // LibRaw only reads through the pointer; an empty file still needs one.
  static const std::uint8_t kNothing = 0;
  void* buffer = const_cast<std::uint8_t*>(bytes.empty() ? &kNothing : bytes.data());
  state->stream = std::make_unique<ScreenedStream>(buffer, bytes.size());
  const int rc = lr.open_datastream(state->stream.get());
  if (rc != LIBRAW_SUCCESS) return err(raw_error_from_decoder({rc}));
  state->size = bytes.size();
  state->is_dng = lr.imgdata.idata.dng_version != 0;
  if (options.metadata) state->metadata = metadata_from(state->exif, lr.imgdata.sizes.flip);
  return LocalDecoder(std::move(state));
}

const RawMetadata& LocalDecoder::metadata() const noexcept { return state_->metadata; }

namespace {

// The colour-filter table in sensor coordinates and the pattern's name, from
// LibRaw's colour indices, which count from its visible area's corner.
void fill_pattern(LibRaw& lr, RawImage& raw) {
  const libraw_data_t& d = lr.imgdata;
  const auto top = static_cast<std::int64_t>(d.sizes.top_margin);
  const auto left = static_cast<std::int64_t>(d.sizes.left_margin);
  const auto n = static_cast<std::int64_t>(kCfaTableSide);
  std::array<char, kCfaTableSide * kCfaTableSide> letters{};  // visible-area relative
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t c = 0; c < n; ++c) {
      const int index = lr.COLOR(static_cast<int>(r), static_cast<int>(c));
      const char letter = index >= 0 && index < 4 ? d.idata.cdesc[index] : '?';
      letters[static_cast<std::size_t>(r * n + c)] = letter;
      const std::uint64_t sr = positive_mod(r + top, n);
      const std::uint64_t sc = positive_mod(c + left, n);
      raw.cfa.table[sr * kCfaTableSide + sc] = colour_index_of(letter);
    }
  }
  // The shortest period that divides the table, for the name.
  const auto repeats = [&](std::int64_t ph, std::int64_t pw) {
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t c = 0; c < n; ++c) {
        if (letters[static_cast<std::size_t>(r * n + c)] !=
            letters[static_cast<std::size_t>((r % ph) * n + c % pw)]) {
          return false;
        }
      }
    }
    return true;
  };
  constexpr std::int64_t kDivisors[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 48};
  std::int64_t best_h = n;
  std::int64_t best_w = n;
  for (std::int64_t ph : kDivisors) {
    for (std::int64_t pw : kDivisors) {
      if (ph * pw < best_h * best_w && repeats(ph, pw)) {
        best_h = ph;
        best_w = pw;
      }
    }
  }
  raw.cfa.width = static_cast<std::uint32_t>(best_w);
  raw.cfa.height = static_cast<std::uint32_t>(best_h);
  raw.cfa.name.clear();
  for (std::int64_t r = 0; r < best_h; ++r) {
    for (std::int64_t c = 0; c < best_w; ++c) {
      raw.cfa.name.push_back(letters[static_cast<std::size_t>(r * n + c)]);
    }
  }
}

// Black and white level per cell of the sensor's 2 × 2 cell, from LibRaw's
// common black, per-colour blacks and positional black pattern. The pattern
// counts from `origin`: a DNG's own active area, whose corner LibRaw may have
// moved by a photosite to align its colour pattern without moving the blacks.
void fill_levels(LibRaw& lr, const Rect& origin, RawImage& raw) {
  const libraw_data_t& d = lr.imgdata;
  const libraw_colordata_t& color = d.color;
  const unsigned top = d.sizes.top_margin;
  const unsigned left = d.sizes.left_margin;
  const unsigned prow = color.cblack[4];
  const unsigned pcol = color.cblack[5];
  const bool positional =
      prow > 0 && pcol > 0 && std::uint64_t{prow} * pcol <= LIBRAW_CBLACK_SIZE - 6;
  for (unsigned cell = 0; cell < 4; ++cell) {
    // The visible-area coordinates of a photosite of this sensor cell.
    const unsigned vr = (cell / 2 + 2 - top % 2) % 2;
    const unsigned vc = (cell % 2 + 2 - left % 2) % 2;
    float black = static_cast<float>(color.black);
    if (d.idata.filters != 0) {
      const int index = lr.COLOR(static_cast<int>(vr), static_cast<int>(vc));
      if (index >= 0 && index < 4) black += static_cast<float>(color.cblack[index]);
    }
    if (positional) {
      const std::uint64_t pr = (cell / 2 + 2 - origin.y % 2) % 2;
      const std::uint64_t pc = (cell % 2 + 2 - origin.x % 2) % 2;
      black += static_cast<float>(color.cblack[6 + (pr % prow) * pcol + pc % pcol]);
    }
    raw.black_levels[cell] = black;
    raw.white_levels[cell] = static_cast<float>(color.maximum);
  }
}

void fill_colour(const libraw_data_t& d, bool is_dng, RawImage& raw) {
  const libraw_colordata_t& color = d.color;
  const float green = color.cam_mul[1];
  if (std::isfinite(color.cam_mul[0]) && std::isfinite(green) && color.cam_mul[0] > 0.0f &&
      green > 0.0f) {
    for (int i = 0; i < 3; ++i) raw.wb_coeffs[i] = color.cam_mul[i] / green;
    raw.wb_coeffs[3] = color.cam_mul[3] > 0.0f ? color.cam_mul[3] / green : raw.wb_coeffs[1];
  } else {
    raw.wb_coeffs.fill(std::numeric_limits<float>::quiet_NaN());
  }
  const int rows = std::clamp(d.idata.colors, 1, 4);
  const auto matrix = [&](const float(*m)[3], std::uint16_t illuminant) {
    ColourMatrix entry;
    entry.illuminant = illuminant;
    for (int r = 0; r < rows; ++r) entry.values.insert(entry.values.end(), m[r], m[r] + 3);
    if (!all_zero(entry.values)) raw.colour_matrices.push_back(std::move(entry));
  };
  if (is_dng) {
    for (const libraw_dng_color_t& dc : color.dng_color) {
      if (dc.illuminant != 0xFFFF) matrix(dc.colormatrix, dc.illuminant);
    }
  } else {
    constexpr std::uint16_t kD65 = 21;  // the camera tables are for D65
    matrix(color.cam_xyz, kD65);
  }
}

}  // namespace

Result<RawImage, RawError> LocalDecoder::describe() const {
  LibRaw& lr = *state_->libraw;
  const libraw_data_t& d = lr.imgdata;
  RawImage raw;
  raw.width = d.sizes.raw_width;
  raw.height = d.sizes.raw_height;
  const bool mosaic = d.idata.filters != 0 && !lr.is_fuji_rotated();
  raw.photometric = mosaic ? Photometric::Cfa : Photometric::Other;
  raw.components =
      d.idata.filters != 0 ? 1 : static_cast<std::uint32_t>(std::max(1, d.idata.colors));
  if (d.idata.filters != 0) fill_pattern(lr, raw);
  fill_colour(d, state_->is_dng, raw);

  const Rect visible{d.sizes.left_margin, d.sizes.top_margin, d.sizes.width, d.sizes.height};
  const DirectoryFacts* dir = state_->is_dng ? raw_directory(state_->exif) : nullptr;
  if (dir != nullptr) {
    // The DNG's own rectangles; LibRaw rounds the active area to its pattern.
    if (dir->active_area) {
      const auto [top, left, bottom, right] = *dir->active_area;
      if (bottom >= top && right >= left) {
        raw.active_area = Rect{left, top, std::uint64_t{right} - left, std::uint64_t{bottom} - top};
      }
    }
    if (dir->crop_origin && dir->crop_size) {
      const Rect base = raw.active_area.value_or(Rect{});
      raw.crop_area = Rect{base.x + (*dir->crop_origin)[0], base.y + (*dir->crop_origin)[1],
                           (*dir->crop_size)[0], (*dir->crop_size)[1]};
    }
  } else if (!state_->is_dng || state_->exif.directories.empty()) {
    if (visible != Rect{0, 0, raw.width, raw.height}) raw.active_area = visible;
  }
  const Rect origin = dir != nullptr ? raw.active_area.value_or(Rect{}) : visible;
  fill_levels(lr, origin, raw);
  return raw;
}

Result<RawImage, RawError> LocalDecoder::unpack_in_place(BufferMade buffer_made) {
  LibRaw& lr = *state_->libraw;
  if (!state_->unpacked) {
    // Uncompressed samples need at least a byte each: a header that claims
    // more than the file holds is refused before LibRaw allocates for it.
    libraw_decoder_info_t info{};
    const libraw_image_sizes_t& sizes = lr.imgdata.sizes;
    const std::uint64_t components =
        lr.imgdata.idata.filters != 0
            ? 1
            : static_cast<std::uint64_t>(std::max(1, lr.imgdata.idata.colors));
    const std::uint64_t least = std::uint64_t{sizes.raw_width} * sizes.raw_height * components;
    if (lr.get_decoder_info(&info) == LIBRAW_SUCCESS &&
        (info.decoder_flags & LIBRAW_DECODER_FLATDATA) != 0 && state_->size < least) {
      return err(raw_error_from_decoder({LIBRAW_IO_ERROR}));
    }
    limit_openmp();
    state_->stream->watch_buffer(&lr.imgdata.rawdata, &buffer_made);
    const int rc = lr.unpack();
    state_->stream->watch_buffer(nullptr, nullptr);
    if (rc != LIBRAW_SUCCESS) return err(raw_error_from_decoder({rc}));
    state_->unpacked = true;
  }
  auto described = describe();
  if (!described) return described;
  RawImage raw = std::move(described).value();
  const libraw_rawdata_t& rd = lr.imgdata.rawdata;
  const std::uint16_t* source = nullptr;
  std::uint32_t components = 0;
  if (rd.raw_image != nullptr) {
    source = rd.raw_image;
    components = 1;
  } else if (rd.color3_image != nullptr) {
    source = &rd.color3_image[0][0];
    components = 3;
  } else if (rd.color4_image != nullptr) {
    source = &rd.color4_image[0][0];
    components = 4;
  } else {
    return err(RawError::unsupported_structure());
  }
  raw.components = components;
  if (components != 1) raw.photometric = Photometric::Other;
  const std::size_t row_samples = static_cast<std::size_t>(raw.width) * components;
  const std::size_t pitch = rd.sizes.raw_pitch / sizeof(std::uint16_t);
  if (raw.width == 0 || raw.height == 0 || pitch < row_samples) {
    return err(RawError::unsupported_structure());
  }
  raw.format = SampleFormat::U16;
  state_->source = source;
  state_->row_samples = row_samples;
  state_->pitch = pitch;
  state_->rows = raw.height;
  return raw;
}

void LocalDecoder::copy_samples(std::uint16_t* dest) const {
  const State& s = *state_;
  if (s.source == nullptr) return;
  for (std::size_t y = 0; y < s.rows; ++y) {
    std::memcpy(dest + y * s.row_samples, s.source + y * s.pitch,
                s.row_samples * sizeof(std::uint16_t));
  }
}

LocalDecoder::SampleRows LocalDecoder::sample_rows() const noexcept {
  const State& s = *state_;
  return {s.source, s.row_samples, s.pitch, s.rows};
}

Result<RawImage, RawError> LocalDecoder::unpack() {
  auto unpacked = unpack_in_place();
  if (!unpacked) return unpacked;
  RawImage raw = std::move(unpacked).value();
  const State& s = *state_;
  reserve_huge(raw.samples, s.row_samples * s.rows);
  raw.samples.resize(s.row_samples * s.rows);
  parallel_rows(s.rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      std::memcpy(raw.samples.data() + y * s.row_samples, s.source + y * s.pitch,
                  s.row_samples * sizeof(std::uint16_t));
    }
  });
  return raw;
}

std::optional<EmbeddedBytes> LocalDecoder::embedded_bytes() {
  AdaptedLibRaw& lr = *state_->libraw;
  if (!lr.plain_thumbnail() || lr.thumbOK() == 0) return std::nullopt;
  limit_openmp();
  if (lr.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  const libraw_thumbnail_t& t = lr.imgdata.thumbnail;
  if (t.thumb == nullptr || t.tlength == 0) return std::nullopt;
  EmbeddedBytes picture;
  picture.bytes = {reinterpret_cast<const std::uint8_t*>(t.thumb), t.tlength};
  if (t.tformat == LIBRAW_THUMBNAIL_JPEG) {
    picture.jpeg = true;
    return picture;
  }
  if (t.tformat != LIBRAW_THUMBNAIL_BITMAP) return std::nullopt;
  picture.width = t.twidth;
  picture.height = t.theight;
  picture.colours = static_cast<std::uint32_t>(std::max(0, t.tcolors));
  return picture;
}

std::optional<formats::Rgb8Image> picture_from_bytes(const EmbeddedBytes& picture) {
  const std::span<const std::uint8_t> bytes = picture.bytes;
  if (picture.jpeg) {
    auto decoded = formats::decode_rgb8_bytes(bytes);
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
  }
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  if (picture.colours != 1 && picture.colours != 3) return std::nullopt;
  if (bytes.size() < pixels * picture.colours) return std::nullopt;
  formats::Rgb8Image image;
  image.width = picture.width;
  image.height = picture.height;
  if (picture.colours == 3) {
    image.rgb.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pixels * 3));
  } else {
    image.rgb.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
      image.rgb[i * 3] = image.rgb[i * 3 + 1] = image.rgb[i * 3 + 2] = bytes[i];
    }
  }
  return image;
}

namespace {

// Our samples back into LibRaw's buffer, so a calibrated mosaic is what the
// decoder develops.
void write_back(LibRaw& lr, const SampleView& samples) {
  libraw_rawdata_t& rd = lr.imgdata.rawdata;
  std::uint16_t* dest = rd.raw_image;
  if (samples.components == 3 && rd.color3_image != nullptr) dest = &rd.color3_image[0][0];
  if (samples.components == 4 && rd.color4_image != nullptr) dest = &rd.color4_image[0][0];
  const std::size_t row_samples = static_cast<std::size_t>(samples.width) * samples.components;
  const std::size_t pitch = rd.sizes.raw_pitch / sizeof(std::uint16_t);
  if (dest == nullptr || samples.data == nullptr || samples.width != rd.sizes.raw_width ||
      samples.height != rd.sizes.raw_height || pitch < row_samples ||
      samples.count != row_samples * samples.height) {
    return;
  }
  for (std::uint64_t y = 0; y < samples.height; ++y) {
    std::memcpy(dest + y * pitch, samples.data + y * row_samples,
                row_samples * sizeof(std::uint16_t));
  }
}

}  // namespace

Result<DevelopedLayout, RawError> LocalDecoder::develop(const SampleView& samples) {
  LibRaw& lr = *state_->libraw;
  if (!state_->unpacked) {
    auto unpacked = unpack_in_place();
    if (!unpacked) return err(std::move(unpacked).error());
  }
  write_back(lr, samples);
  // The visible area LibRaw develops, in sensor coordinates (its sizes are
  // changed by the processing, the raw copy is not).
  const libraw_image_sizes_t sizes = lr.imgdata.rawdata.sizes;
  lr.imgdata.params.user_flip = 0;  // turned later, by the one orientation step
  lr.imgdata.params.output_bps = 16;
  limit_openmp();
  const int rc = lr.dcraw_process();
  if (rc != LIBRAW_SUCCESS) return err(raw_error_from_decoder({rc}));
  int width = 0;
  int height = 0;
  int colours = 0;
  int bits = 0;
  lr.get_mem_image_format(&width, &height, &colours, &bits);
  if (bits != 16 || (colours != 1 && colours != 3) || width <= 0 || height <= 0) {
    return err(RawError::unsupported_structure());
  }
  DevelopedLayout layout;
  layout.width = static_cast<std::uint32_t>(width);
  layout.height = static_cast<std::uint32_t>(height);
  layout.colours = static_cast<std::uint32_t>(colours);
  layout.visible = Rect{sizes.left_margin, sizes.top_margin, sizes.width, sizes.height};
  state_->developed = layout;
  return layout;
}

void LocalDecoder::copy_developed(std::uint16_t* dest) {
  const DevelopedLayout& layout = state_->developed;
  const auto stride = static_cast<int>(layout.width * layout.colours * sizeof(std::uint16_t));
  state_->libraw->copy_mem_image(dest, stride, 0);
}

Result<formats::Rgb16Image, RawError> crop_developed(const std::uint16_t* data,
                                                     const DevelopedLayout& layout,
                                                     const Rect& output) {
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  const std::uint32_t colours = layout.colours;
  const Rect& visible = layout.visible;
  if (width == 0 || height == 0 || (colours != 1 && colours != 3)) {
    return err(RawError::unsupported_structure());
  }
  // Crop to the output rectangle where the picture still maps onto the
  // sensor one to one; a stretched or turned sensor is taken whole.
  Rect keep{0, 0, width, height};
  if (width == visible.width && height == visible.height) {
    const std::uint64_t x0 = std::max<std::uint64_t>(output.x, visible.x);
    const std::uint64_t y0 = std::max<std::uint64_t>(output.y, visible.y);
    const std::uint64_t x1 = std::min<std::uint64_t>(output.x + output.width, visible.x + width);
    const std::uint64_t y1 = std::min<std::uint64_t>(output.y + output.height, visible.y + height);
    if (x1 <= x0 || y1 <= y0) return err(RawError::unsupported_structure());
    keep = Rect{x0 - visible.x, y0 - visible.y, x1 - x0, y1 - y0};
  }
  formats::Rgb16Image out;
  out.width = static_cast<std::uint32_t>(keep.width);
  out.height = static_cast<std::uint32_t>(keep.height);
  out.rgb.resize(static_cast<std::size_t>(keep.width) * keep.height * 3);
  for (std::uint64_t y = 0; y < keep.height; ++y) {
    const std::uint16_t* src = data + ((keep.y + y) * width + keep.x) * colours;
    std::uint16_t* dst = out.rgb.data() + y * keep.width * 3;
    if (colours == 3) {
      std::memcpy(dst, src, keep.width * 3 * sizeof(std::uint16_t));
    } else {
      for (std::uint64_t x = 0; x < keep.width; ++x)
        dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = src[x];
    }
  }
  return out;
}

void scale_to_unit(RawImage& raw) {
  if (raw.format == SampleFormat::F32) return;
  const std::size_t row_samples = static_cast<std::size_t>(raw.width) * raw.components;
  // Each row task writes its own rows first, so the buffer is neither zeroed
  // nor faulted in by this thread alone.
  std::vector<float, UninitAllocator<float>> scaled;
  reserve_huge(scaled, raw.samples.size());
  scaled.resize(raw.samples.size());
  const std::size_t rows = row_samples == 0 ? 0 : raw.samples.size() / row_samples;
  const std::uint32_t components = raw.components;
  parallel_rows(rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint16_t* src = raw.samples.data() + y * row_samples;
      float* dst = scaled.data() + y * row_samples;
      if (components == 1) {
        scale_mosaic_row(src, dst, row_samples, y, raw.black_levels, raw.white_levels);
        continue;
      }
      const std::size_t cell_row = (y % 2) * 2;
      const float b0 = raw.black_levels[cell_row];
      const float b1 = raw.black_levels[cell_row + 1];
      const float r0 = raw.white_levels[cell_row] - b0;
      const float r1 = raw.white_levels[cell_row + 1] - b1;
      for (std::size_t i = 0; i < row_samples; ++i) {
        const bool odd = (i / components) % 2 != 0;
        dst[i] = (static_cast<float>(src[i]) - (odd ? b1 : b0)) / (odd ? r1 : r0);
      }
    }
  });
  raw.float_samples = std::move(scaled);
  raw.samples = {};
  raw.format = SampleFormat::F32;
}

}  // namespace lumivane::raw
