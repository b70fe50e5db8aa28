#pragma once
// The session's messages field by field: what a decoder asks of its worker
// and the records the worker answers with. The answers are read with every
// bound checked (formats::ByteReader underneath); the helper is not a
// security boundary against itself, only against LibRaw's crashes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "formats/byte_reader.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw::helper {

/// The text of a decode whose worker died or answered nonsense.
inline constexpr const char* kHelperFailed = "the camera-raw decoder failed on this file";
/// The text of a call given up by its cancel scope (raw/cancel.hpp).
inline constexpr const char* kHelperCancelled = "the camera-raw decode was cancelled";
/// The text of a call whose worker outlived the call's deadline.
inline constexpr const char* kHelperTimedOut =
    "the camera-raw decoder took too long on this file and was stopped";

/// What a decoder asks of its worker, the first byte of a request.
enum class Op : std::uint8_t { Open = 1, Unpack = 2, Picture = 3, Develop = 4 };
/// How a worker stalls before it answers the request a test names
/// (LUMIVANE_RAW_TEST_STALL, read by the decoder's side): not at all, in a
/// busy loop, or stopped by SIGSTOP.
enum class Stall : std::uint8_t { None = 0, Spin = 1, Stop = 2 };
/// The first byte of an answer.
enum class Answer : std::uint8_t { Ok = 0, Failed = 1, Nothing = 2 };

/// Writes a message's fields one after the other, in memory order.
class Writer {
 public:
  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  void put_text(const std::string& text);
  template <class T>
  void put_optional(const std::optional<T>& value) {
    put<std::uint8_t>(value ? 1 : 0);
    if (value) put(*value);
  }
  void put_optional_text(const std::optional<std::string>& text);
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

/// Reads what Writer wrote. A reader that runs out or meets a value it
/// cannot take turns bad and answers zeros from then on.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept
      : cursor_(bytes, formats::ByteOrder::Little) {}
  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (const auto bytes = take(1, sizeof(T))) std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
  }
  std::string get_text();
  template <class T>
  std::optional<T> get_optional() {
    if (get<std::uint8_t>() == 0) return std::nullopt;
    return get<T>();
  }
  std::optional<std::string> get_optional_text();
  bool good() const noexcept { return good_; }
  void fail() noexcept { good_ = false; }

 private:
  // `count` values of `size` bytes; nothing, and bad from then on, when
  // they are not all there or the reader is bad already.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t count, std::uint64_t size) {
    auto bytes = good_ ? cursor_.take(count, size) : std::nullopt;
    good_ = bytes.has_value();
    return bytes;
  }

  formats::ByteReader cursor_;
  bool good_ = true;
};

void put_error(Writer& out, const RawError& error);
RawError get_error(Reader& in);
void put_metadata(Writer& out, const RawMetadata& metadata);
RawMetadata get_metadata(Reader& in);
/// A raw's description: everything but its samples.
void put_description(Writer& out, const RawImage& raw);
RawImage get_description(Reader& in);

}  // namespace lumivane::raw::helper
