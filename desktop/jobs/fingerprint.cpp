/*
 * Builds a comparable identity for a file from its metadata and a hash of its first bytes.
 * dark_fingerprints calls dark_fingerprint for each path, which lays out the byte count and the
 * bytes in one buffer and hands it to siphash_1_3. Words are put together by shifts, so the hash
 * is the same on any byte order. Changing the layout or the rounds changes the hashes, and
 * fingerprints taken earlier would stop matching.
 */
#include "desktop/jobs/fingerprint.hpp"

#include <sys/stat.h>

#include <bit>
#include <cstdio>

#include "formats/stdio_file.hpp"

namespace lumivane::jobs {
namespace {

struct SipState {
  // The initial words for a key of 0: the constants themselves.
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One round per word is the 1 in SipHash-1-3; the word enters v3 before the round and v0 after
  // it.
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t word = 0;
  // Each byte is widened before the shift, which reaches 56 bits for n = 8. The bytes 01 02 give
  // 0x0201, and n = 0 gives 0.
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

std::optional<FileTime> modified_time(const struct stat& st) {
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::uint64_t siphash_1_3(std::span<const std::uint8_t> bytes) noexcept {
  SipState s;
  // For 20 bytes this is 16: two full words, then 4 tail bytes. The tail is at most 7 bytes, so it
  // never reaches the length byte.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(bytes.data() + i, 8));
  // The last word carries the length's low byte on top of the tail bytes.
  const std::uint64_t last =
      (std::uint64_t{bytes.size()} << 56) | load_le64(bytes.data() + whole, bytes.size() - whole);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::optional<FileFingerprint> dark_fingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const formats::FilePtr file = formats::open_for_reading(path);
  if (!file) return std::nullopt;

  // The count goes first, as a 64-bit little-endian prefix of the bytes.
  std::vector<std::uint8_t> message(8 + kFingerprintBytes);
  // A short count is normal for a small file, so only ferror tells a failed read.
  const std::size_t read = std::fread(message.data() + 8, 1, kFingerprintBytes, file.get());
  if (std::ferror(file.get()) != 0) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(read >> (8 * i));

  FileFingerprint fingerprint;
  fingerprint.path = path;
  fingerprint.size = static_cast<std::uint64_t>(st.st_size);
  fingerprint.modified = modified_time(st);
  // The span stops at the bytes read, keeping the buffer's unused zeros out of the hash. An empty
  // file hashes just its eight-byte count.
  fingerprint.hash = siphash_1_3(std::span(message.data(), 8 + read));
  return fingerprint;
}

std::optional<std::vector<FileFingerprint>> dark_fingerprints(std::span<const std::string> paths) {
  std::vector<FileFingerprint> fingerprints;
  fingerprints.reserve(paths.size());
  for (const std::string& path : paths) {
    auto fingerprint = dark_fingerprint(path);
    if (!fingerprint) return std::nullopt;
    fingerprints.push_back(std::move(*fingerprint));
  }
  return fingerprints;
}

}  // namespace lumivane::jobs
