/*
 * Turns the session's records into bytes and back, one field after the other with no tags or names
 * between them. Each put function therefore has a get function that must read the same fields in
 * the same order and widths; a change to one needs the same change in the other. Read failures are
 * not returned: they leave the Reader bad and its later values zero or empty, so a caller checks
 * good() before using a record.
 */
#include "raw/helper/wire.hpp"

#include <array>

namespace lumivane::raw::helper {

// A 32-bit length, then the characters without a terminator: "abc" takes 4 + 3 = 7 bytes.
void Writer::put_text(const std::string& text) {
  put(static_cast<std::uint32_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

// Strings need their own version of put_optional, because put takes only trivially copyable types.
// Absent text is the single byte 0, while present but empty text is a 1 and a zero length, five
// bytes, so the two stay distinct.
void Writer::put_optional_text(const std::optional<std::string>& text) {
  put<std::uint8_t>(text ? 1 : 0);
  if (text) put_text(*text);
}

std::string Reader::get_text() {
  const auto size = get<std::uint32_t>();
  const auto bytes = take(size, 1);
  // Short input also gives an empty string; only good() tells it from text that was empty.
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<std::string> Reader::get_optional_text() {
  if (get<std::uint8_t>() == 0) return std::nullopt;
  return get_text();
}

void put_error(Writer& out, const RawError& error) {
  out.put(static_cast<std::uint8_t>(error.kind));
  out.put_text(error.detail);
}

RawError get_error(Reader& in) {
  const auto kind = in.get<std::uint8_t>();
  RawError error{RawError::Kind::Decode, in.get_text()};
  // The record is still built and returned for a refused kind, so the reader's state is the only
  // sign of it.
  if (kind > static_cast<std::uint8_t>(RawError::Kind::Io)) in.fail();
  error.kind = static_cast<RawError::Kind>(kind);
  return error;
}

void put_metadata(Writer& out, const RawMetadata& m) {
  out.put_optional_text(m.date_time_original);
  out.put_optional_text(m.create_date);
  out.put_optional(m.iso);
  out.put_optional(m.exposure_s);
  out.put_optional(m.aperture);
  out.put_optional(m.orientation);
}

RawMetadata get_metadata(Reader& in) {
  RawMetadata m;
  m.date_time_original = in.get_optional_text();
  m.create_date = in.get_optional_text();
  // The types are spelled out here but deduced in put_metadata, so they must follow the fields'
  // own types.
  m.iso = in.get_optional<std::uint32_t>();
  m.exposure_s = in.get_optional<float>();
  m.aperture = in.get_optional<float>();
  m.orientation = in.get_optional<std::uint16_t>();
  return m;
}

void put_description(Writer& out, const RawImage& raw) {
  out.put(raw.width);
  out.put(raw.height);
  out.put(raw.components);
  out.put(static_cast<std::uint8_t>(raw.format));
  out.put(static_cast<std::uint8_t>(raw.photometric));
  out.put_text(raw.cfa.name);
  out.put(raw.cfa.width);
  out.put(raw.cfa.height);
  out.put(raw.cfa.table);
  out.put(raw.black_levels);
  out.put(raw.white_levels);
  out.put_optional(raw.crop_area);
  out.put_optional(raw.active_area);
  out.put(raw.wb_coeffs);
  out.put(static_cast<std::uint32_t>(raw.colour_matrices.size()));
  for (const ColourMatrix& m : raw.colour_matrices) {
    out.put(m.illuminant);
    out.put(static_cast<std::uint32_t>(m.values.size()));
    for (const float v : m.values) out.put(v);
  }
}

RawImage get_description(Reader& in) {
  RawImage raw;
  raw.width = in.get<std::uint64_t>();
  raw.height = in.get<std::uint64_t>();
  raw.components = in.get<std::uint32_t>();
  const auto format = in.get<std::uint8_t>();
  const auto photometric = in.get<std::uint8_t>();
  // Only 0 and 1 are taken, and these must stay the enumerators' values that put_description
  // casts.
  if (format > 1 || photometric > 1) in.fail();
  raw.format = format == 1 ? SampleFormat::F32 : SampleFormat::U16;
  raw.photometric = photometric == 1 ? Photometric::Other : Photometric::Cfa;
  raw.cfa.name = in.get_text();
  raw.cfa.width = in.get<std::uint32_t>();
  raw.cfa.height = in.get<std::uint32_t>();
  raw.cfa.table = in.get<decltype(raw.cfa.table)>();
  raw.black_levels = in.get<std::array<float, 4>>();
  raw.white_levels = in.get<std::array<float, 4>>();
  raw.crop_area = in.get_optional<Rect>();
  raw.active_area = in.get_optional<Rect>();
  raw.wb_coeffs = in.get<std::array<float, 4>>();
  const auto matrices = in.get<std::uint32_t>();
  // Testing good() ends the loop at the first short read, so a huge count cannot run on past the
  // message's bytes.
  for (std::uint32_t i = 0; i < matrices && in.good(); ++i) {
    ColourMatrix m;
    m.illuminant = in.get<std::uint16_t>();
    const auto count = in.get<std::uint32_t>();
    // Four camera colours of three values at most.
    if (count > 12) in.fail();
    for (std::uint32_t k = 0; k < count && in.good(); ++k) m.values.push_back(in.get<float>());
    raw.colour_matrices.push_back(std::move(m));
  }
  if (matrices > 8) in.fail();
  return raw;
}

}  // namespace lumivane::raw::helper
