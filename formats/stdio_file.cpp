#include "formats/stdio_file.hpp"

#include <cerrno>

namespace lumivane::formats {

FilePtr open_for_reading(const std::filesystem::path& path) noexcept {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return file;
  // The buffer must be set before the first read; failing to set it only
  // costs speed.
  std::setvbuf(file.get(), nullptr, _IOFBF, kReadBufferSize);
  return file;
}

FilePtr open_memory(std::span<const std::uint8_t> bytes) noexcept {
  // fmemopen takes a writable pointer, but a stream opened "rb" never writes.
  void* data = const_cast<std::uint8_t*>(bytes.data());
  static std::uint8_t empty = 0;
  if (data == nullptr) data = &empty;
  return FilePtr(fmemopen(data, bytes.size(), "rb"));
}

}  // namespace lumivane::formats
