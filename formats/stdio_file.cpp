#include "formats/stdio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumivane::formats {
namespace {

// A stream that takes over `fd`, or null with errno set and `fd` closed. The
// buffer must be set before the first read or write; failing to set it only
// costs speed.
FilePtr stream_over(int fd, const char* mode, std::size_t buffer_size) noexcept {
  FilePtr file(::fdopen(fd, mode));
  if (!file) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return file;
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, buffer_size);
  return file;
}

}  // namespace

int open_regular_for_reading(const std::filesystem::path& path) noexcept {
  // Opened without blocking and checked before any read: a FIFO or device
  // named like an image would otherwise hang the scan or the run forever,
  // and a terminal must not become the process's controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  if (!stated || !S_ISREG(info.st_mode)) {
    const int error = !stated ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FilePtr open_for_reading(const std::filesystem::path& path) noexcept {
  const int fd = open_regular_for_reading(path);
  if (fd < 0) return nullptr;
  return stream_over(fd, "rb", kReadBufferSize);
}

FilePtr stream_for_writing(int fd, std::size_t buffer_size) noexcept {
  return stream_over(fd, "wb", buffer_size);
}

FilePtr open_memory(std::span<const std::uint8_t> bytes) noexcept {
  // fmemopen takes a writable pointer, but a stream opened "rb" never writes.
  void* data = const_cast<std::uint8_t*>(bytes.data());
  static std::uint8_t empty = 0;
  if (data == nullptr) data = &empty;
  return FilePtr(fmemopen(data, bytes.size(), "rb"));
}

int finish_writing(FilePtr out) noexcept {
  if (std::fflush(out.get()) != 0) return errno;
  if (std::fclose(out.release()) != 0) return errno;
  return 0;
}

}  // namespace lumivane::formats
