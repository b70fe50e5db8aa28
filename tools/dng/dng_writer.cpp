/*
 * Writes a DNG in two passes. libtiff first writes directory 0 with the camera tags, the preview
 * if there is one, and the raw directory followed by its samples. The file is then read back
 * whole, an Exif directory is put in front of the samples, the offsets that this changes are
 * patched in memory, and the file is written again. The second pass depends on the first having
 * left the samples at the very end, in a single strip of a little-endian classic TIFF, and it
 * checks this before changing anything. A failure in either pass removes the file.
 */
#include "tools/dng/dng_writer.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "core/support/numeric.hpp"
#include "tools/dng/jpeg_io.hpp"
#include "tools/dng/tiff_io.hpp"

namespace lumivane::tools::dng {
namespace {

constexpr std::uint16_t kPhotometricCfa = 32803;
constexpr std::uint16_t kPhotometricLinearRaw = 34892;
constexpr std::uint16_t kTagExifIfd = 0x8769;

// ---- checks ----------------------------------------------------------------

std::uint32_t samples_per_pixel(RawStructure s) {
  return s == RawStructure::LinearRaw16 || s == RawStructure::LinearRawFloat ? 3 : 1;
}

// A structure that samples_per_pixel does not list as linear counts as a mosaic.
bool is_mosaic(RawStructure s) { return samples_per_pixel(s) == 1; }

// Returns what is wrong, or an empty string. The writers below rely on it and do not check again:
// set_raw_tags reads black.front(), and set_camera_tags indexes arrays of two by matrix.
std::string check_image(const DngImage& image) {
  if (image.width == 0 || image.height == 0) return "the raw image is empty";
  const std::uint64_t count =
      std::uint64_t{image.width} * image.height * samples_per_pixel(image.structure);
  // This bounds the number of samples; finish_layout checks the size in bytes against classic
  // TIFF.
  if (count > (std::uint64_t{1} << 31)) return "the raw image is too large for one strip";
  if (image.samples.size() != count) {
    return "the raw image holds " + std::to_string(image.samples.size()) + " samples, expected " +
           std::to_string(count);
  }
  const std::size_t blacks = image.black_level.size();
  // Four levels belong to the cells of the 2 × 2 pattern, which a linear image does not have.
  if (blacks != 1 && !(blacks == 4 && is_mosaic(image.structure))) {
    return "black levels: give one value, or four for a mosaic";
  }
  if (image.color_matrices.size() > 2) return "at most two colour matrices";
  for (const ColorMatrix& m : image.color_matrices) {
    if (m.values.empty() || m.values.size() > 0xFFFF)
      return "a colour matrix needs 1 to 65535 values";
  }
  const Preview& p = image.preview;
  if (p.encoding != PreviewEncoding::None) {
    // JPEG stores each side in 16 bits; an uncompressed preview is held to the same limit.
    if (p.width == 0 || p.height == 0 || p.width > 0xFFFF || p.height > 0xFFFF) {
      return "the preview needs a size between 1 and 65535 per side";
    }
    if (p.rgb.size() != std::size_t{p.width} * p.height * 3) {
      return "the preview holds " + std::to_string(p.rgb.size()) + " bytes, expected " +
             std::to_string(std::size_t{p.width} * p.height * 3);
    }
    if (p.jpeg_quality < 1 || p.jpeg_quality > 100) return "jpeg quality must be 1 to 100";
  }
  // Written as a negation so that a share that is not a number is refused as well.
  if (image.truncate_samples && !(*image.truncate_samples > 0.0 && *image.truncate_samples < 1.0)) {
    return "the truncation share must lie strictly between 0 and 1";
  }
  return {};
}

// ---- JPEG preview ----------------------------------------------------------

Result<std::vector<std::uint8_t>> encode_jpeg(const Preview& preview) {
  auto encoder = std::make_unique<JpegEncoder>();
  // Without a file the stream is taken from the encoder's own buffer below.
  const JpegJob job{.rgb = preview.rgb.data(),
                    .width = preview.width,
                    .height = preview.height,
                    .quality = preview.jpeg_quality,
                    .file = nullptr,
                    .app1 = nullptr,
                    .app1_size = 0};
  if (!run_jpeg(encoder.get(), &job)) {
    return err(std::string("cannot encode the preview: ") + encoder->errors.message);
  }
  // Copied, because the encoder ends with this function.
  return std::vector<std::uint8_t>(encoder->out, encoder->out + encoder->out_size);
}

// ---- libtiff ---------------------------------------------------------------

// The camera-wide tags of directory 0 (the DNG places them there whatever
// directory 0 holds).
void set_camera_tags(TIFF* t, const DngImage& image) {
  static const std::uint8_t kVersion[4] = {1, 4, 0, 0};
  // The oldest DNG version a reader must know to read the file.
  static const std::uint8_t kBackward[4] = {1, 1, 0, 0};
  TIFFSetField(t, TIFFTAG_MAKE, image.make.c_str());
  TIFFSetField(t, TIFFTAG_MODEL, image.model.c_str());
  // A placeholder: libtiff refuses values outside 1 to 8, so the real one
  // goes in with the layout pass.
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(t, TIFFTAG_DNGVERSION, kVersion);
  TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, kBackward);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, image.unique_camera_model.c_str());
  // The matrix and its illuminant share an index, so the first matrix goes with the first
  // illuminant.
  const ttag_t matrix_tags[2] = {TIFFTAG_COLORMATRIX1, TIFFTAG_COLORMATRIX2};
  const ttag_t illuminant_tags[2] = {TIFFTAG_CALIBRATIONILLUMINANT1,
                                     TIFFTAG_CALIBRATIONILLUMINANT2};
  for (std::size_t i = 0; i < image.color_matrices.size(); ++i) {
    const ColorMatrix& m = image.color_matrices[i];
    std::vector<float> values(m.values.begin(), m.values.end());
    // TIFFSetField is variadic and converts nothing, so the arguments must already have the types
    // libtiff reads: an int count and an array of float, hence the copy from double.
    TIFFSetField(t, matrix_tags[i], static_cast<int>(values.size()), values.data());
    TIFFSetField(t, illuminant_tags[i], m.illuminant);
  }
  if (image.as_shot_neutral) {
    const std::array<double, 3>& n = *image.as_shot_neutral;
    float values[3] = {static_cast<float>(n[0]), static_cast<float>(n[1]),
                       static_cast<float>(n[2])};
    TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, values);
  }
  // Aimed at our own Exif IFD once the file is written (finish_layout).
  TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{0});
}

// Fills directory 0 after the camera tags, but leaves writing the directory to write_tiff. Returns
// false when the strip cannot be written.
bool write_preview(TIFF* t, const Preview& p, const std::vector<std::uint8_t>& jpeg) {
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
  if (p.encoding == PreviewEncoding::Jpeg) {
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // The stream is compressed already: a raw strip stores it as it is, where an encoded strip
    // would send it through libtiff's codec.
    return TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(jpeg.data()),
                             static_cast<tmsize_t>(jpeg.size())) >= 0;
  }
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  return TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(p.rgb.data()),
                               static_cast<tmsize_t>(p.rgb.size())) >= 0;
}

// Applies to the directory libtiff has open: the SubIFD after a preview, otherwise directory 0,
// next to the camera tags.
void set_raw_tags(TIFF* t, const DngImage& image) {
  const std::uint32_t spp = samples_per_pixel(image.structure);
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip for the whole image: read_layout accepts a single offset and byte count only.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, image.height);
  if (image.structure == RawStructure::LinearRawFloat) {
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  } else {
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  }
  TIFFSetField(
      t, TIFFTAG_COMPRESSION,
      image.structure == RawStructure::DeflateCfa16 ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
  if (is_mosaic(image.structure)) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, kPhotometricCfa);
    const std::uint16_t dim[2] = {2, 2};
    std::uint8_t pattern[4];
    // Row by row, left to right: GRBG gives 1, 0, 2, 1.
    for (std::uint32_t i = 0; i < 4; ++i) pattern[i] = cfa_colour(image.cfa, i % 2, i / 2);
    TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
    TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
    static const std::uint8_t kPlanes[3] = {0, 1, 2};
    // The same codes as cfa_colour returns: red, green, blue.
    TIFFSetField(t, TIFFTAG_CFAPLANECOLOR, 3, kPlanes);
    TIFFSetField(t, TIFFTAG_CFALAYOUT, 1);
  } else {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, kPhotometricLinearRaw);
  }
  // Four levels are laid out as a 2 × 2 repeat, a single one as 1 × 1.
  const bool per_cell = image.black_level.size() == 4;
  const std::uint16_t black_dim[2] = {static_cast<std::uint16_t>(per_cell ? 2 : 1),
                                      static_cast<std::uint16_t>(per_cell ? 2 : 1)};
  std::vector<float> black;
  for (std::uint32_t v : image.black_level) black.push_back(static_cast<float>(v));
  // A linear image needs a level per channel, so its one level is repeated three times.
  if (!is_mosaic(image.structure)) black.assign(spp, black.front());
  TIFFSetField(t, TIFFTAG_BLACKLEVELREPEATDIM, black_dim);
  TIFFSetField(t, TIFFTAG_BLACKLEVEL, static_cast<int>(black.size()), black.data());
  std::vector<std::uint32_t> white(spp, image.white_level);
  TIFFSetField(t, TIFFTAG_WHITELEVEL, static_cast<int>(white.size()), white.data());
  // The tag takes edges, not a size: x 8, y 4, width 100, height 60 becomes 4, 8, 64, 108.
  if (image.active_area) {
    const Rect& a = *image.active_area;
    // Top, left, bottom, right.
    const std::uint32_t area[4] = {a.y, a.x, a.y + a.height, a.x + a.width};
    TIFFSetField(t, TIFFTAG_ACTIVEAREA, area);
  }
  // Unlike the active area, the crop goes horizontal first, and as a size instead of a far corner.
  if (image.default_crop) {
    const Rect& c = *image.default_crop;
    const float origin[2] = {static_cast<float>(c.x), static_cast<float>(c.y)};
    const float size[2] = {static_cast<float>(c.width), static_cast<float>(c.height)};
    TIFFSetField(t, TIFFTAG_DEFAULTCROPORIGIN, origin);
    TIFFSetField(t, TIFFTAG_DEFAULTCROPSIZE, size);
  }
}

bool write_raw_samples(TIFF* t, const DngImage& image) {
  if (image.structure == RawStructure::LinearRawFloat) {
    std::vector<float> values(image.samples.size());
    // A sample at the white level becomes about 1. A white level of 0 is taken as 1, which avoids
    // the division by zero and leaves the sample values as they are.
    const float scale = 1.0f / static_cast<float>(image.white_level == 0 ? 1 : image.white_level);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = image.samples[i] * scale;
    return TIFFWriteEncodedStrip(t, 0, values.data(),
                                 static_cast<tmsize_t>(values.size() * sizeof(float))) >= 0;
  }
  // libtiff compresses here if set_raw_tags chose deflate; the size given is that of the
  // uncompressed samples, two bytes each.
  return TIFFWriteEncodedStrip(t, 0, const_cast<std::uint16_t*>(image.samples.data()),
                               static_cast<tmsize_t>(image.samples.size() * 2)) >= 0;
}

Result<void> write_tiff(const std::filesystem::path& path, const DngImage& image,
                        const std::vector<std::uint8_t>& jpeg) {
  TiffFile file;
  // The l asks for little-endian whatever the host; get16, get32 and set32 depend on it.
  if (!file.open(path, "wl")) return err("cannot open for writing: " + file.message);
  TIFF* t = file.tif.get();
  const bool with_preview = image.preview.encoding != PreviewEncoding::None;
  set_camera_tags(t, image);
  if (with_preview) {
    std::uint64_t sub_ifd = 0;  // filled in by libtiff when the raw directory is written
    // With one SubIFD announced, libtiff hangs the next directory it writes below directory 0
    // instead of chaining it, and fills in its offset.
    TIFFSetField(t, TIFFTAG_SUBIFD, 1, &sub_ifd);
    if (!write_preview(t, image.preview, jpeg) || TIFFWriteDirectory(t) != 1) {
      return err("cannot write the preview: " + file.message);
    }
  }
  set_raw_tags(t, image);
  // Checkpointed first, so the directory precedes the samples (see finish_layout).
  if (TIFFCheckpointDirectory(t) != 1 || !write_raw_samples(t, image) ||
      TIFFWriteDirectory(t) != 1) {
    return err("cannot write the raw image: " + file.message);
  }
  // Closing can still write, and an error there shows only in file.message, so the message is read
  // after this.
  file.tif.reset();  // closes and flushes
  if (!file.message.empty()) return err("cannot write: " + file.message);
  return Ok{};
}

// Little-endian, like the file. The caller must make sure that the bytes lie within `b`; for an
// entry's fields find_entry has done so.
std::uint32_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return get16(b, at) | get16(b, at + 2) << 16;
}

// Overwrites four bytes in place, lowest first: 0x00012345 becomes 45 23 01 00.
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The file libtiff wrote, with the places our layout pass changes.
struct Layout {
  // The positions below index this buffer. They stay valid while the layout changes, since the
  // entries lie before strip_at and bytes are inserted or moved only from there on.
  std::vector<std::uint8_t> bytes;
  std::size_t exif_entry = 0;         // directory 0's Exif pointer entry
  std::size_t orientation_entry = 0;  // directory 0's Orientation entry
  std::size_t sub_ifd_entry = 0;      // directory 0's SubIFD entry; 0 without a preview
  std::size_t strip_entry = 0;        // the raw directory's StripOffsets entry
  // Where the raw samples start in the file libtiff wrote.
  std::uint32_t strip_at = 0;
};

// The position of `tag`'s entry in the directory at `ifd`, or 0.
std::size_t find_entry(const std::vector<std::uint8_t>& b, std::size_t ifd, std::uint16_t tag) {
  if (ifd + 2 > b.size()) return 0;
  const std::uint32_t count = get16(b, ifd);
  // A directory is a 16-bit count followed by entries of 12 bytes, so the third entry starts at
  // ifd + 26. The search stops at an entry that would run past the end of the file.
  for (std::uint32_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= b.size(); ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (get16(b, entry) == tag) return entry;
  }
  return 0;
}

// The one value of a SHORT or LONG (or IFD) entry.
std::optional<std::uint32_t> single_value(const std::vector<std::uint8_t>& b, std::size_t entry) {
  // The count is at +4 and the value at +8. A single SHORT or LONG fits in the entry itself, so no
  // offset has to be followed. An entry of 0 is find_entry's answer for a missing tag.
  if (entry == 0 || get32(b, entry + 4) != 1) return std::nullopt;
  const std::uint32_t type = get16(b, entry + 2);
  if (type == kShort) return get16(b, entry + 8);
  if (type == kLong || type == kIfd) return get32(b, entry + 8);
  return std::nullopt;
}

Result<Layout> read_layout(const std::filesystem::path& path, bool with_preview) {
  Layout l;
  {
    // The enclosing block closes the file before finish_layout opens it again for writing.
    std::ifstream in(path, std::ios::binary);
    l.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) return err(std::string("cannot read back the file"));
  }
  const std::vector<std::uint8_t>& b = l.bytes;
  // 42 marks classic TIFF. BigTIFF has 43 and wider fields, which the offsets used here would
  // misread.
  if (b.size() < 8 || b[0] != 'I' || b[1] != 'I' || b[2] != 42 || b[3] != 0) {
    return err(std::string("libtiff wrote no little-endian TIFF"));
  }
  const std::uint32_t ifd0 = get32(b, 4);
  l.exif_entry = find_entry(b, ifd0, kTagExifIfd);
  l.orientation_entry = find_entry(b, ifd0, TIFFTAG_ORIENTATION);
  // Without a preview the raw image is in directory 0 itself.
  std::uint32_t raw_ifd = ifd0;
  if (with_preview) {
    l.sub_ifd_entry = find_entry(b, ifd0, TIFFTAG_SUBIFD);
    const auto sub = single_value(b, l.sub_ifd_entry);
    if (!sub) return err(std::string("no SubIFD in directory 0"));
    raw_ifd = *sub;
  }
  l.strip_entry = find_entry(b, raw_ifd, TIFFTAG_STRIPOFFSETS);
  const auto at = single_value(b, l.strip_entry);
  const auto size = single_value(b, find_entry(b, raw_ifd, TIFFTAG_STRIPBYTECOUNTS));
  if (l.exif_entry == 0 || l.orientation_entry == 0 || !at || !size) {
    return err(std::string("the directories are incomplete"));
  }
  // The raw directory was checkpointed before its samples, so they are the
  // last thing libtiff wrote.
  if (std::uint64_t{*at} + *size != b.size()) {
    // finish_layout takes everything from strip_at on as samples, so other bytes there would be
    // moved and cut along with them.
    return err(std::string("the raw samples do not end the file"));
  }
  l.strip_at = *at;
  return l;
}

// Puts our Exif IFD in front of the raw samples, so that the samples end the
// file and a cut file keeps every directory, sets the orientation, then cuts
// when asked. The pointers go in typed LONG as EXIF and DNG name them
// (libtiff writes IFD).
Result<void> finish_layout(const std::filesystem::path& path, const DngImage& image) {
  auto layout = read_layout(path, image.preview.encoding != PreviewEncoding::None);
  if (!layout) return err(std::move(layout).error());
  Layout& l = *layout;
  // Copied before the resize below drops them from the buffer.
  std::vector<std::uint8_t> samples(l.bytes.begin() + l.strip_at, l.bytes.end());
  l.bytes.resize(l.strip_at);
  // TIFF directories start at even offsets.
  if (l.bytes.size() % 2 != 0) l.bytes.push_back(0);
  const auto exif_at = static_cast<std::uint32_t>(l.bytes.size());
  // The directory is built for this place in the file, so nothing may be inserted in front of it
  // afterwards.
  const std::vector<std::uint8_t> exif = exif_ifd(image.exif, exif_at);
  l.bytes.insert(l.bytes.end(), exif.begin(), exif.end());
  if (l.bytes.size() % 2 != 0) l.bytes.push_back(0);
  // Classic TIFF offsets have 32 bits; the limit stays a little below their end.
  if (l.bytes.size() + samples.size() > 0xFFFF0000u) {
    return err(std::string("the file is too large for classic TIFF"));
  }
  const auto samples_at = static_cast<std::uint32_t>(l.bytes.size());
  std::size_t kept = samples.size();
  if (image.truncate_samples) {
    // Rounded down to whole bytes: half of 1001 bytes keeps 500. StripByteCounts still states the
    // full length, so the file reads as one that was cut short.
    kept = saturating_cast<std::size_t>(
        std::floor(static_cast<double>(samples.size()) * *image.truncate_samples));
  }
  l.bytes.insert(l.bytes.end(), samples.begin(), samples.begin() + kept);
  // With samples at 1000 and an Exif directory of 200 bytes, the directory takes over 1000 and the
  // samples move to 1200.
  set32(l.bytes, l.strip_entry + 8, samples_at);
  for (std::size_t entry : {l.exif_entry, l.sub_ifd_entry}) {
    if (entry == 0) continue;
    // The type is the 16-bit field at +2. The SubIFD's value needs no change, since the raw
    // directory has not moved.
    l.bytes[entry + 2] = kLong;
    l.bytes[entry + 3] = 0;
  }
  set32(l.bytes, l.exif_entry + 8, exif_at);
  // A SHORT sits in the first two bytes of the value field. Written directly, it may also be a
  // value that libtiff refuses.
  l.bytes[l.orientation_entry + 8] = static_cast<std::uint8_t>(image.orientation);
  l.bytes[l.orientation_entry + 9] = static_cast<std::uint8_t>(image.orientation >> 8);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(l.bytes.data()),
            static_cast<std::streamsize>(l.bytes.size()));
  // Closed before the test, so that a failed flush counts as an error too.
  out.close();
  if (!out) return err(std::string("cannot write the final layout"));
  return Ok{};
}

}  // namespace

// The letters run row by row over the 2 × 2 cell. cfa_colour indexes them in that order, and
// parse_cfa finds a pattern by comparing with them.
std::string_view cfa_name(CfaPattern pattern) noexcept {
  switch (pattern) {
    case CfaPattern::Rggb: return "RGGB";
    case CfaPattern::Bggr: return "BGGR";
    case CfaPattern::Grbg: return "GRBG";
    case CfaPattern::Gbrg: return "GBRG";
  }
  // Reached only by a value outside the enumeration.
  return "RGGB";
}

std::optional<CfaPattern> parse_cfa(std::string_view name) noexcept {
  for (CfaPattern p : {CfaPattern::Rggb, CfaPattern::Bggr, CfaPattern::Grbg, CfaPattern::Gbrg}) {
    if (cfa_name(p) == name) return p;
  }
  return std::nullopt;
}

// The pattern repeats every two photosites: GBRG at x 4, y 3 reads letter 2, R, and gives 0.
std::uint8_t cfa_colour(CfaPattern pattern, std::uint32_t x, std::uint32_t y) noexcept {
  const char letter = cfa_name(pattern)[(y % 2) * 2 + (x % 2)];
  return letter == 'R' ? 0 : letter == 'G' ? 1 : 2;
}

// XYZ to linear sRGB for a D65 white, row by row: as a DNG colour matrix it describes a camera
// whose channels are linear sRGB.
std::vector<double> srgb_color_matrix() {
  return {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
          0.0415560, 0.0556434,  -0.2040259, 1.0572252};
}

Result<void> write_dng(const std::filesystem::path& path, const DngImage& image) {
  const std::string where = path.string() + ": ";
  // The checks and the preview's encoding come before the file is opened, so a failure in them
  // leaves the path untouched.
  if (std::string e = check_image(image); !e.empty()) return err(where + e);
  std::vector<std::uint8_t> jpeg;
  if (image.preview.encoding == PreviewEncoding::Jpeg) {
    auto encoded = encode_jpeg(image.preview);
    if (!encoded) return err(where + std::move(encoded).error());
    jpeg = std::move(*encoded);
  }
  Result<void> written = write_tiff(path, image, jpeg);
  if (written) written = finish_layout(path, image);
  if (!written) {
    std::error_code ignored;
    // Removes what a failed pass left half written. An error here is dropped, so that the caller
    // gets the one that caused it.
    std::filesystem::remove(path, ignored);
    return err(where + written.error());
  }
  return Ok{};
}

}  // namespace lumivane::tools::dng
