// Round trip of the export EXIF: capture fields taken from the fuzz bytes are
// written into a small JPEG, read back with our EXIF reader, and must come
// back as the reader's rules say (texts cut at NUL, decoded and trimmed;
// numbers unchanged). Any difference traps.
//
// Input: two bytes of presence flags, then the Software text and each present
// field in order. A text is a length byte, a repeat byte and that many bytes,
// repeated (so blocks beyond a JPEG segment's size are reachable); a rational
// is eight bytes, the ISO two.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/capture.hpp"
#include "formats/encode/exif.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/tiff_meta.hpp"

namespace {

using namespace lumivane::formats;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | std::uint32_t{u16()} << 16; }
  std::string text() {
    const std::size_t length = u8();
    const std::size_t repeat = std::max<std::size_t>(u8(), 1);
    std::string fragment;
    for (std::size_t i = 0; i < length && pos_ < size_; ++i)
      fragment.push_back(static_cast<char>(u8()));
    std::string out;
    for (std::size_t i = 0; i < repeat; ++i) out += fragment;
    return out;
  }
  Rational rational() {
    const std::uint32_t num = u32();
    return {num, u32()};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// What the reader makes of a written text: its first NUL-separated string,
// decoded and trimmed, or nothing when that is empty.
std::optional<std::string> read_back(const std::string& written) {
  const std::string first = written.substr(0, written.find('\0'));
  const std::string decoded = utf8_lossy(first);
  const std::string_view trimmed = trim_unicode_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_back(const std::optional<std::string>& written) {
  return written ? read_back(*written) : std::nullopt;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::vector<std::uint8_t>& base_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    const std::vector<std::uint8_t> grey(8 * 8 * 3, 128);
    return encode_jpeg(grey, 8, 8, 75).value();
  }();
  return jpeg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint16_t flags = in.u16();
  const auto has = [flags](int bit) { return (flags >> bit & 1) != 0; };
  const std::string software = in.text();
  std::optional<std::string> description;
  if (has(0)) description = in.text();
  SourceExif source;
  std::optional<std::string>* texts[] = {&source.taken_at,  &source.make,       &source.model,
                                         &source.lens_make, &source.lens_model, &source.artist,
                                         &source.copyright};
  for (int i = 0; i < 7; ++i) {
    if (has(1 + i)) *texts[i] = in.text();
  }
  if (has(8)) source.focal_length = in.rational();
  if (has(9)) source.f_number = in.rational();
  if (has(10)) source.iso = in.u16();
  if (has(11)) source.exposure_s = static_cast<double>(in.u32());

  std::vector<std::uint8_t> jpeg = base_jpeg();
  const std::optional<std::string_view> desc_view =
      description ? std::optional<std::string_view>(*description) : std::nullopt;
  const auto written = write_export_exif(jpeg, software, desc_view, source);
  if (!written.ok()) {
    // Only an oversized block is refused, and the JPEG stays as it was.
    check(written.error().kind() == FormatsError::Kind::Exif);
    check(jpeg == base_jpeg());
    return 0;
  }

  const auto block = find_jpeg_exif(jpeg);
  check(block.has_value());
  const auto exif = parse_exif(*block);
  check(exif.has_value());

  const auto software_field = exif->find(0x0131, ExifIfd::Primary);
  check(software_field.has_value());
  check(read_exif_text(*software_field) == read_back(software));
  const auto description_field = exif->find(0x010E, ExifIfd::Primary);
  check(description_field.has_value() == description.has_value());
  if (description) check(read_exif_text(*description_field) == read_back(*description));

  SourceExif want;
  want.taken_at = read_back(source.taken_at);
  want.make = read_back(source.make);
  want.model = read_back(source.model);
  want.lens_make = read_back(source.lens_make);
  want.lens_model = read_back(source.lens_model);
  want.artist = read_back(source.artist);
  want.copyright = read_back(source.copyright);
  want.focal_length = source.focal_length;
  want.f_number = source.f_number;
  want.iso = source.iso;  // exposure is not written
  check(source_exif_from(*exif) == want);

  // The scan's capture reader agrees on the numbers it shares.
  const CaptureInfo capture = capture_from_exif(*exif);
  check(capture.iso == (source.iso ? std::optional<std::uint32_t>(*source.iso) : std::nullopt));
  const bool has_aperture = source.f_number && source.f_number->den != 0;
  check(capture.aperture.has_value() == has_aperture);
  return 0;
}
