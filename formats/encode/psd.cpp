#include "formats/encode/psd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/support/invariant.hpp"

namespace lumivane::formats {
namespace {

constexpr std::size_t kPsdWriteBuffer = 65536;

// The 64 KiB write buffer over the caller's file. After the first refused
// write it drops everything and keeps the error for the end.
class BufferedOut {
 public:
  explicit BufferedOut(std::FILE* file) : file_(file), buffer_(kPsdWriteBuffer) {}

  void put(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > buffer_.size() - used_) drain();
    if (bytes.size() > buffer_.size()) {
      write_through(bytes);
      return;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void put16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    put(b);
  }
  void put32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    put(b);
  }

  /// Writes out the buffer and flushes the file; the first error's errno, or 0.
  int finish() {
    drain();
    if (error_ == 0 && std::fflush(file_) != 0) error_ = errno != 0 ? errno : EIO;
    return error_;
  }

 private:
  void drain() {
    write_through({buffer_.data(), used_});
    used_ = 0;
  }
  void write_through(std::span<const std::uint8_t> bytes) {
    if (error_ != 0 || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      error_ = errno != 0 ? errno : EIO;
    }
  }

  std::FILE* file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

void write_header(BufferedOut& out, std::uint32_t width, std::uint32_t height, bool sixteen_bit) {
  static constexpr std::uint8_t signature[] = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  out.put(signature);
  out.put16(3);  // channels
  out.put32(height);
  out.put32(width);
  out.put16(sixteen_bit ? 16 : 8);
  out.put16(3);   // colour mode RGB
  out.put32(0);   // no colour mode data
  out.put32(28);  // image resources: the resolution block alone
  out.put(psd_resolution_block());
  out.put32(0);                    // no layer and mask information
  out.put16(sixteen_bit ? 0 : 1);  // raw or PackBits
}

void write_planes16(BufferedOut& out, std::span<const std::uint16_t> samples, std::uint32_t width,
                    std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 3;
  std::vector<std::uint8_t> row(std::size_t{width} * 2);
  for (unsigned c = 0; c < 3; ++c) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint16_t* in = samples.data() + y * stride + c;
      for (std::size_t x = 0; x < width; ++x) {
        row[2 * x] = static_cast<std::uint8_t>(in[3 * x] >> 8);
        row[2 * x + 1] = static_cast<std::uint8_t>(in[3 * x]);
      }
      out.put(row);
    }
  }
}

// Rows are encoded twice, once for the byte-count table and once for the
// data, so that no more than one encoded row is held at a time.
void write_planes8(BufferedOut& out, std::span<const std::uint16_t> samples, std::uint32_t width,
                   std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 3;
  std::vector<std::uint8_t> scratch(width);
  std::vector<std::uint8_t> packed;
  packed.reserve(packbits_row_capacity(width));
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned c = 0; c < 3; ++c) {
      for (std::uint32_t y = 0; y < height; ++y) {
        packbits_channel_row(samples.subspan(y * stride, stride), c, scratch, packed);
        if (pass == 0) {
          // At most 30000 + 30000 / 3 + 1 bytes: always fits the 16-bit table.
          out.put16(static_cast<std::uint16_t>(packed.size()));
        } else {
          out.put(packed);
        }
      }
    }
  }
}

}  // namespace

std::array<std::uint8_t, 28> psd_resolution_block() noexcept {
  return {'8', 'B',  'I', 'M', 0x03, 0xED,  // resolution information
          0,   0,                           // empty name, padded to even
          0,   0,    0,   16,               // data size
          0,   0x48, 0,   0,                // 72.0 horizontal, 16.16 fixed point
          0,   1,                           // pixels per inch
          0,   1,                           // width in inches
          0,   0x48, 0,   0,                // 72.0 vertical
          0,   1,                           // pixels per inch
          0,   1};                          // height in inches
}

std::size_t packbits_row_capacity(std::size_t width) noexcept {
  // Worst case: a one-byte literal before every two-byte run, 3 bytes in and
  // 4 out, plus a literal header at the end.
  return width + (width + 2) / 3 + 1;
}

void packbits_channel_row(std::span<const std::uint16_t> row, unsigned channel,
                          std::span<std::uint8_t> scratch, std::vector<std::uint8_t>& out) {
  invariant(row.size() == scratch.size() * 3, "packbits row must hold three samples per pixel");
  invariant(channel < 3, "packbits channel must be 0, 1 or 2");
  const std::size_t n = scratch.size();
  for (std::size_t x = 0; x < n; ++x) {
    scratch[x] = static_cast<std::uint8_t>(row[3 * x + channel] >> 8);
  }
  out.clear();
  const std::uint8_t* b = scratch.data();
  std::size_t i = 0;
  while (i < n) {
    if (i + 1 < n && b[i] == b[i + 1]) {
      std::size_t run = 2;
      while (i + run < n && run < 128 && b[i + run] == b[i]) ++run;
      out.push_back(static_cast<std::uint8_t>(257 - run));  // 1 − run as a signed byte
      out.push_back(b[i]);
      i += run;
      continue;
    }
    // A literal stops before the next pair of equal bytes, which becomes a run.
    std::size_t len = 1;
    while (i + len < n && len < 128 && !(i + len + 1 < n && b[i + len] == b[i + len + 1])) ++len;
    out.push_back(static_cast<std::uint8_t>(len - 1));
    out.insert(out.end(), b + i, b + i + len);
    i += len;
  }
}

Result<void, FormatsError> write_psd(FilePtr out, std::span<const std::uint16_t> samples,
                                     std::uint32_t width, std::uint32_t height, bool sixteen_bit) {
  if (width == 0 || height == 0 || width > kPsdMaxSide || height > kPsdMaxSide) {
    return err(FormatsError::too_large("psd", width, height));
  }
  if (samples.size() != std::uint64_t{width} * height * 3) {
    return err(FormatsError::buffer_length(samples.size(), width, height));
  }
  int error = 0;
  {
    BufferedOut buffered(out.get());
    write_header(buffered, width, height, sixteen_bit);
    if (sixteen_bit) {
      write_planes16(buffered, samples, width, height);
    } else {
      write_planes8(buffered, samples, width, height);
    }
    error = buffered.finish();
  }
  if (error != 0) return err(FormatsError::io_errno(error));
  if (std::fclose(out.release()) != 0) return err(FormatsError::io_errno(errno));
  return Ok{};
}

}  // namespace lumivane::formats
