#pragma once
// The owner of libpng's struct pair, for every reader and writer that makes
// one. Header-only on purpose: the fixture writers in tools/ share it without
// linking the readers their fixtures test.

#include <png.h>

namespace lumivane::formats {

enum class PngDirection { Read, Write };

/// The png and info structs of one libpng read or write, made and destroyed
/// as a pair. `on_error` must leave through png_longjmp; `error_data` is what
/// png_get_error_ptr hands it and must outlive the handle. Null handlers mean
/// libpng's own. Never throws; not copyable (libpng keeps the address).
template <PngDirection D>
class PngHandle {
 public:
  PngHandle(png_voidp error_data, png_error_ptr on_error, png_error_ptr on_warning) noexcept
      : png_(D == PngDirection::Read
                 ? png_create_read_struct(PNG_LIBPNG_VER_STRING, error_data, on_error, on_warning)
                 : png_create_write_struct(PNG_LIBPNG_VER_STRING, error_data, on_error,
                                           on_warning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // A mutated chunk would nearly always fail its checksum, and the fuzzer
    // would never get past the first one.
    if constexpr (D == PngDirection::Read) {
      if (png_ != nullptr) {
        png_set_crc_action(png_, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
        png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
      }
    }
#endif
  }
  ~PngHandle() {
    if (png_ == nullptr) return;
    png_infopp info = info_ != nullptr ? &info_ : nullptr;
    if constexpr (D == PngDirection::Read) {
      png_destroy_read_struct(&png_, info, nullptr);
    } else {
      png_destroy_write_struct(&png_, info);
    }
  }
  PngHandle(const PngHandle&) = delete;
  PngHandle& operator=(const PngHandle&) = delete;

  /// Both structs were made (false only when memory ran out).
  bool ok() const noexcept { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const noexcept { return png_; }
  png_infop info() const noexcept { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

using PngReadHandle = PngHandle<PngDirection::Read>;
using PngWriteHandle = PngHandle<PngDirection::Write>;

}  // namespace lumivane::formats
