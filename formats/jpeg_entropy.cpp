#include "formats/jpeg_entropy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>

#include <sys/mman.h>

// clang-format off
#include <jpegint.h>
// clang-format on

#include "core/support/parallel.hpp"

namespace lumivane::formats {
namespace {

// Codes up to this long are looked up at once; longer ones, rare in any
// table, bit by bit as libjpeg finds them.
constexpr int kFastBits = 10;
constexpr std::size_t kFastSize = std::size_t{1} << kFastBits;
// A block's record: its count of non-zero AC coefficients, its DC
// prediction, then each non-zero AC coefficient's place and value.
constexpr std::size_t kBlockHead = 3;
constexpr std::size_t kCoefficientBytes = 3;
constexpr std::size_t kMostBlockBytes = kBlockHead + 63 * kCoefficientBytes;
// A block reads at most 64 codes of 16 bits and 15 bits more each: zeros
// past the scan's end keep every read inside the buffer, and the decode
// notices it ran past the end once the block is done.
constexpr std::size_t kTailBytes = 64 * 31 / 8 + 16;

// The zigzag order: the place in the block of the k-th coefficient.
constexpr std::array<std::uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One Huffman table as libjpeg derives it, with a lookup of the short codes.
struct HuffTable {
  std::array<std::uint16_t, kFastSize> fast{};  // length << 8 | symbol; 0: longer
  // An AC code and its value's bits that fit the lookup together: the value
  // << 16 | run << 5 | both lengths; 0 for the others.
  std::array<std::int32_t, kFastSize> value_fast{};
  std::array<std::int32_t, 18> maxcode{};  // per length; -1 when none
  std::array<std::int32_t, 18> valoffset{};
  std::array<std::uint8_t, 256> values{};
};

// libjpeg's sign extension of an s-bit value.
inline std::int32_t extend(std::uint32_t bits, unsigned s) noexcept {
  const auto v = static_cast<std::int32_t>(bits);
  return v < (std::int32_t{1} << (s - 1)) ? v - (std::int32_t{1} << s) + 1 : v;
}

// libjpeg's derivation (its start of decompression checked the table).
void derive(const JHUFF_TBL& table, HuffTable& out) {
  std::array<std::uint8_t, 257> sizes{};
  std::array<std::uint32_t, 257> codes{};
  std::size_t count = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < table.bits[l] && count < 256; ++i)
      sizes[count++] = static_cast<std::uint8_t>(l);
  }
  std::uint32_t code = 0;
  int si = sizes[0];
  for (std::size_t p = 0; p < count;) {
    while (p < count && sizes[p] == si) codes[p++] = code++;
    code <<= 1;
    ++si;
  }
  std::size_t p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (table.bits[l] != 0) {
      out.valoffset[l] = static_cast<std::int32_t>(p) - static_cast<std::int32_t>(codes[p]);
      p += table.bits[l];
      out.maxcode[l] = static_cast<std::int32_t>(codes[p - 1]);
    } else {
      out.maxcode[l] = -1;
    }
  }
  out.maxcode[17] = 0xFFFFF;
  for (std::size_t i = 0; i < 256; ++i) out.values[i] = table.huffval[i];
  for (std::size_t q = 0; q < count; ++q) {
    const int l = sizes[q];
    if (l > kFastBits) continue;
    const std::size_t first = std::size_t{codes[q]} << (kFastBits - l);
    const std::size_t span = std::size_t{1} << (kFastBits - l);
    const unsigned symbol = table.huffval[q];
    const int run = static_cast<int>(symbol >> 4);
    const int size = static_cast<int>(symbol & 15);
    for (std::size_t i = 0; i < span; ++i) {
      out.fast[first + i] = static_cast<std::uint16_t>((l << 8) | symbol);
      if (size == 0 || l + size > kFastBits) continue;
      const auto bits = static_cast<std::uint32_t>(i >> (kFastBits - l - size));
      const std::int32_t value = extend(bits & ((1u << size) - 1), static_cast<unsigned>(size));
      out.value_fast[first + i] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16) | (run << 5) |
          (l + size);
    }
  }
}

// The bits of a scan from some bit on, the next one in the top bit of a
// word that holds at least 56 of them after each refill.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::uint64_t pos) noexcept
      : data_(data), next_(data + (pos >> 3)) {
    refill();
    skip(static_cast<unsigned>(pos & 7));
  }
  void refill() noexcept {
    std::uint64_t word;
    std::memcpy(&word, next_, sizeof word);
    bits_ |= __builtin_bswap64(word) >> count_;
    next_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  std::uint64_t bits() const noexcept { return bits_; }
  void skip(unsigned n) noexcept {
    bits_ <<= n;
    count_ -= n;
  }
  std::uint64_t position() const noexcept {
    return static_cast<std::uint64_t>(next_ - data_) * 8 - count_;
  }

 private:
  const std::uint8_t* data_;
  const std::uint8_t* next_;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// The symbol the bits in `word` start with and its code's length; length 0
// for bits that are no code of the table.
struct Symbol {
  unsigned length;
  unsigned value;
};
inline Symbol lookup(const HuffTable& t, std::uint64_t word) noexcept {
  const std::uint16_t e = t.fast[word >> (64 - kFastBits)];
  if (e != 0) return {static_cast<unsigned>(e >> 8), static_cast<unsigned>(e & 0xFF)};
  for (unsigned l = kFastBits + 1; l <= 16; ++l) {
    const auto code = static_cast<std::int32_t>(word >> (64 - l));
    if (code <= t.maxcode[l]) {
      return {l, t.values[static_cast<std::size_t>(code + t.valoffset[l]) & 0xFF]};
    }
  }
  return {0, 0};
}

inline void put16(std::uint8_t* at, std::uint32_t v) noexcept {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Mappings of finished decodes, kept for the next ones. Fresh pages cost a
// fault each, and a frame's coefficients fill a few thousand of them: on a
// virtual machine that costs about as much as decoding them. What is kept
// is bounded, so an idle program holds little.
class KeptMappings {
 public:
  // Never destroyed: a decode on a pool thread may still end after exit
  // began.
  static KeptMappings& shared() {
    static KeptMappings* const kept = new KeptMappings;
    return *kept;
  }

  // A kept mapping, the smallest of at least `n` bytes, else the largest
  // (to be grown); {nullptr, 0} when none is kept.
  std::pair<std::uint8_t*, std::size_t> take(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {nullptr, 0};
    std::size_t fit = kept_.size();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t size = kept_[i].size;
      if (size >= n && (fit == kept_.size() || size < kept_[fit].size)) fit = i;
      if (size > kept_[largest].size) largest = i;
    }
    const std::size_t best = fit != kept_.size() ? fit : largest;
    const Kept k = kept_[best];
    kept_[best] = kept_.back();
    kept_.pop_back();
    bytes_ -= k.size;
    return {k.data, k.size};
  }

  // Keeps the mapping when there is room, else unmaps it.
  void give(std::uint8_t* data, std::size_t size) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (kept_.size() < kMostKept && bytes_ + size <= kMostBytes) {
        kept_.push_back({data, size});
        bytes_ += size;
        return;
      }
    }
    munmap(data, size);
  }

 private:
  static constexpr std::size_t kMostKept = 32;
  static constexpr std::size_t kMostBytes = std::size_t{128} << 20;

  KeptMappings() { kept_.reserve(kMostKept); }

  struct Kept {
    std::uint8_t* data;
    std::size_t size;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;  // guarded by mutex_
  std::size_t bytes_ = 0;   // guarded by mutex_
};

// A growing buffer straight from the kernel or from the mappings an earlier
// decode left, never cleared: every byte is written before it is read.
// Buffers of a few megabytes, freed on another thread than the one that grew
// them, would otherwise stay with the allocator's heaps of the threads and
// add up to many frames' worth.
class Bytes {
#if defined(__SANITIZE_THREAD__)
  // The thread checker does not see mremap: a mapping moved onto the stack
  // of a thread that has ended would carry that stack's accesses and be
  // reported as racing with them.
  static constexpr bool kMayRemap = false;
#else
  static constexpr bool kMayRemap = true;
#endif

 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() {
    if (data_ != nullptr) KeptMappings::shared().give(data_, capacity_);
  }

  // Throws std::bad_alloc.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (data_ == nullptr) std::tie(data_, capacity_) = KeptMappings::shared().take(n);
    if (n <= capacity_) return;
    const std::size_t page = 4096;
    const std::size_t grown = (std::max(n, capacity_ * 2) + page - 1) / page * page;
    void* p = data_ == nullptr || !kMayRemap
                  ? mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (data_ != nullptr && !kMayRemap) {
      std::memcpy(p, data_, size_);
      munmap(data_, capacity_);
    }
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = grown;
  }
  std::uint8_t* end() noexcept { return data_ + size_; }
  void grow_to(const std::uint8_t* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }
  void append(const std::uint8_t* from, std::size_t n) noexcept {
    if (n != 0) std::memcpy(data_ + size_, from, n);
    size_ += n;
  }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* data() const noexcept { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The data of one scan with the stuffed zeros taken out, up to the marker
// that ends it, and zeros after it.
struct Stream {
  Bytes bytes;
  std::uint64_t bits = 0;  // of the scan's own data
};

// False when the file ends before a marker does: libjpeg would warn of the
// early end while it reads ahead. Throws std::bad_alloc.
bool unstuff(std::span<const std::uint8_t> file, std::size_t from, Stream& s) {
  s.bytes.reserve(file.size() - from + kTailBytes);
  std::size_t i = from;
  for (;;) {
    const auto* start = file.data() + i;
    const auto* ff = static_cast<const std::uint8_t*>(std::memchr(start, 0xFF, file.size() - i));
    if (ff == nullptr) return false;
    s.bytes.append(start, static_cast<std::size_t>(ff - start));
    i = static_cast<std::size_t>(ff - file.data()) + 1;
    while (i < file.size() && file[i] == 0xFF) ++i;  // fill bytes
    if (i >= file.size()) return false;
    if (file[i] != 0) break;  // a marker ends the scan
    const std::uint8_t stuffed = 0xFF;
    s.bytes.append(&stuffed, 1);
    ++i;
  }
  s.bits = std::uint64_t{s.bytes.size()} * 8;
  std::memset(s.bytes.end(), 0, kTailBytes);
  return true;
}

constexpr int kMostComponents = 4;
using Predictions = std::array<std::uint32_t, kMostComponents>;

// What every piece's decoder reads with.
struct ScanShape {
  const std::uint8_t* data = nullptr;
  std::uint64_t bits = 0;
  int blocks = 0;                                          // per MCU
  std::array<const HuffTable*, D_MAX_BLOCKS_IN_MCU> dc{};  // per block of an MCU
  std::array<const HuffTable*, D_MAX_BLOCKS_IN_MCU> ac{};
  std::array<int, D_MAX_BLOCKS_IN_MCU> component{};
  std::size_t components = 0;
  std::size_t total_mcus = 0;
};

enum class Read { Ok, NoCode, PastEnd };

// One block from the reader's bits, its record written at `out`: the DC
// coefficient as libjpeg's running prediction and the non-zero AC
// coefficients. A run past the block's end is no block libjpeg takes
// without a word.
[[gnu::always_inline]] inline Read read_block(const HuffTable& dc, const HuffTable& ac,
                                              BitReader& in, std::uint32_t& prediction,
                                              std::uint8_t*& out) noexcept {
  in.refill();
  std::uint64_t word = in.bits();
  const Symbol d = lookup(dc, word);
  // (libjpeg refuses DC tables with categories above 15.)
  if (d.length == 0 || d.value > 15) return Read::NoCode;
  std::uint32_t diff = 0;
  if (d.value != 0) {
    const auto bits = static_cast<std::uint32_t>((word << d.length) >> (64 - d.value));
    diff = static_cast<std::uint32_t>(extend(bits, d.value));
  }
  in.skip(d.length + d.value);
  prediction += diff;
  std::uint8_t* head = out;
  std::uint8_t* at = out + kBlockHead;
  for (unsigned k = 1; k < 64; ++k) {
    in.refill();
    word = in.bits();
    const std::int32_t quick = ac.value_fast[word >> (64 - kFastBits)];
    if (quick != 0) {
      k += static_cast<unsigned>(quick >> 5) & 15;
      if (k > 63) return Read::NoCode;
      in.skip(static_cast<unsigned>(quick) & 31);
      at[0] = kNaturalOrder[k];
      put16(at + 1, static_cast<std::uint32_t>(quick) >> 16);
      at += kCoefficientBytes;
      continue;
    }
    const Symbol a = lookup(ac, word);
    if (a.length == 0) return Read::NoCode;
    const unsigned run = a.value >> 4;
    const unsigned s = a.value & 15;
    if (s != 0) {
      k += run;
      if (k > 63) return Read::NoCode;
      const auto bits = static_cast<std::uint32_t>((word << a.length) >> (64 - s));
      in.skip(a.length + s);
      at[0] = kNaturalOrder[k];
      put16(at + 1, static_cast<std::uint32_t>(extend(bits, s)));
      at += kCoefficientBytes;
    } else {
      in.skip(a.length);
      if (run != 15) break;
      k += 15;
    }
  }
  head[0] = static_cast<std::uint8_t>((at - head - kBlockHead) / kCoefficientBytes);
  put16(head + 1, prediction);
  out = at;
  return Read::Ok;
}

}  // namespace

// One piece of the scan: the MCUs it found from its first bit on, in runs
// (a run starts afresh after bits that are no code), then those it decoded
// past its end until it met the next piece.
struct ScanCoefficients::Piece {
  std::uint64_t first_bit = 0;
  std::uint64_t end_bit = 0;  // its own bits end here
  Bytes data;
  std::vector<std::uint32_t> starts;       // per MCU: its first bit
  std::vector<std::uint32_t> offsets;      // per MCU: its record in data
  std::vector<std::uint32_t> predictions;  // per MCU: the running predictions before it
  std::vector<std::uint32_t> runs;         // the MCU each run starts with
  std::size_t own = 0;                     // MCUs that start inside its own bits
  // Where its own decoding stopped.
  std::uint64_t pos = 0;
  Predictions prediction{};
  bool failed = false;
  // Found past its end: the next piece's MCU it met, and its own running
  // predictions there.
  std::size_t meets = 0;
  Predictions prediction_at_meeting{};
  Predictions dc_offset{};  // added to its running predictions

  void record(std::uint64_t start, std::size_t offset, const Predictions& before,
              std::size_t components) {
    starts.push_back(static_cast<std::uint32_t>(start));
    offsets.push_back(static_cast<std::uint32_t>(offset));
    for (std::size_t c = 0; c < components; ++c) predictions.push_back(before[c]);
  }

  // The MCU at `pos`, recorded; when it does not read, nothing is recorded
  // and `stopped` is where its decoding stopped.
  Read read_mcu(const ScanShape& scan, std::uint64_t& stopped) {
    data.reserve(data.size() + static_cast<std::size_t>(scan.blocks) * kMostBlockBytes);
    Predictions running = prediction;
    std::uint8_t* out = data.end();
    BitReader in(scan.data, pos);
    for (std::size_t b = 0; b < static_cast<std::size_t>(scan.blocks); ++b) {
      const auto c = static_cast<std::size_t>(scan.component[b]);
      Read r = read_block(*scan.dc[b], *scan.ac[b], in, running[c], out);
      if (r == Read::Ok && in.position() > scan.bits) r = Read::PastEnd;
      if (r != Read::Ok) {
        stopped = in.position();
        return r;
      }
    }
    record(pos, data.size(), prediction, scan.components);
    data.grow_to(out);
    pos = in.position();
    prediction = running;
    return Read::Ok;
  }

  // Its own bits, from a guess that an MCU starts at its first bit. The
  // first piece knows it does, and stops at the scan's last MCU.
  void decode_own(const ScanShape& scan, bool first) {
    pos = first_bit;
    runs.push_back(0);
    std::uint64_t stopped = 0;
    while (pos < end_bit && !(first && starts.size() == scan.total_mcus)) {
      const Read r = read_mcu(scan, stopped);
      if (r == Read::Ok) continue;
      if (first) {
        failed = r == Read::NoCode;
        break;
      }
      if (r == Read::PastEnd) break;
      // No MCU starts here after all: guess again where the codes stopped
      // making sense, which may well be the start of a code.
      pos = std::max(stopped, pos + 1);
      prediction = {};
      runs.push_back(static_cast<std::uint32_t>(starts.size()));
    }
    own = starts.size();
  }

  // Decodes on past its own bits until an MCU starts where one of `next`'s
  // own MCUs does; from there on `next` read what this piece reads.
  void meet(const ScanShape& scan, const Piece& next) {
    if (failed) return;
    std::size_t k = 0;
    for (;;) {
      while (k < next.own && next.starts[k] < pos) ++k;
      if (k == next.own) {
        failed = true;
        return;
      }
      if (next.starts[k] == pos) {
        meets = k;
        prediction_at_meeting = prediction;
        return;
      }
      std::uint64_t stopped = 0;
      if (read_mcu(scan, stopped) != Read::Ok) {
        failed = true;
        return;
      }
    }
  }
};

ScanCoefficients::ScanCoefficients(ScanCoefficients&&) noexcept = default;
ScanCoefficients& ScanCoefficients::operator=(ScanCoefficients&&) noexcept = default;
ScanCoefficients::~ScanCoefficients() = default;

std::optional<ScanCoefficients> ScanCoefficients::decode(const jpeg_decompress_struct& cinfo,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::uint32_t pieces,
                                                         std::size_t min_piece_bytes) {
  if (cinfo.restart_interval != 0 || cinfo.progressive_mode || cinfo.arith_code ||
      cinfo.data_precision != 8 || cinfo.comps_in_scan < 1 ||
      cinfo.comps_in_scan > kMostComponents || cinfo.blocks_in_MCU < 1 ||
      cinfo.blocks_in_MCU > D_MAX_BLOCKS_IN_MCU || cinfo.unread_marker != 0 ||
      cinfo.src == nullptr || pieces < 2) {
    return std::nullopt;
  }
  const std::uint8_t* next = cinfo.src->next_input_byte;
  if (next < bytes.data() || next > bytes.data() + bytes.size()) return std::nullopt;
  Stream stream;
  // Bit positions are kept in 32 bits.
  if (!unstuff(bytes, static_cast<std::size_t>(next - bytes.data()), stream) ||
      stream.bits >= (std::uint64_t{1} << 32)) {
    return std::nullopt;
  }
  const std::size_t scan_bytes = static_cast<std::size_t>(stream.bits / 8);
  const std::size_t count =
      std::min<std::size_t>(pieces, scan_bytes / std::max<std::size_t>(min_piece_bytes, 1));
  if (count < 2) return std::nullopt;

  // The tables of every block of an MCU, as libjpeg's decoder picks them.
  std::array<HuffTable, NUM_HUFF_TBLS * 2> tables;
  std::array<bool, NUM_HUFF_TBLS * 2> derived{};
  ScanShape scan;
  scan.data = stream.bytes.data();
  scan.bits = stream.bits;
  scan.blocks = cinfo.blocks_in_MCU;
  scan.components = static_cast<std::size_t>(cinfo.comps_in_scan);
  scan.total_mcus = std::size_t{cinfo.MCU_rows_in_scan} * cinfo.MCUs_per_row;
  for (int b = 0; b < cinfo.blocks_in_MCU; ++b) {
    const int ci = cinfo.MCU_membership[b];
    if (ci < 0 || ci >= cinfo.comps_in_scan) return std::nullopt;
    const jpeg_component_info& c = *cinfo.cur_comp_info[ci];
    if (c.dc_tbl_no < 0 || c.dc_tbl_no >= NUM_HUFF_TBLS || c.ac_tbl_no < 0 ||
        c.ac_tbl_no >= NUM_HUFF_TBLS) {
      return std::nullopt;
    }
    const JHUFF_TBL* dc = cinfo.dc_huff_tbl_ptrs[c.dc_tbl_no];
    const JHUFF_TBL* ac = cinfo.ac_huff_tbl_ptrs[c.ac_tbl_no];
    if (dc == nullptr || ac == nullptr) return std::nullopt;
    const auto dc_slot = static_cast<std::size_t>(c.dc_tbl_no);
    const auto ac_slot = static_cast<std::size_t>(NUM_HUFF_TBLS + c.ac_tbl_no);
    if (!derived[dc_slot]) derive(*dc, tables[dc_slot]);
    if (!derived[ac_slot]) derive(*ac, tables[ac_slot]);
    derived[dc_slot] = derived[ac_slot] = true;
    const auto at = static_cast<std::size_t>(b);
    scan.dc[at] = &tables[dc_slot];
    scan.ac[at] = &tables[ac_slot];
    scan.component[at] = ci;
  }
  ScanCoefficients out;
  out.pieces_.resize(count);
  const std::size_t mcus_each = scan.total_mcus / count + 16;
  for (std::size_t p = 0; p < count; ++p) {
    auto piece = std::make_unique<Piece>();
    piece->first_bit = std::uint64_t{scan_bytes * p / count} * 8;
    piece->end_bit = std::uint64_t{scan_bytes * (p + 1) / count} * 8;
    if (p + 1 == count) piece->end_bit = scan.bits;
    piece->starts.reserve(mcus_each);
    piece->offsets.reserve(mcus_each);
    piece->predictions.reserve(mcus_each * scan.components);
    piece->data.reserve((piece->end_bit - piece->first_bit) / 8 * 6 + 4096);
    out.pieces_[p] = std::move(piece);
  }
  isolated([&] {
    parallel_rows(count, [&](std::size_t b, std::size_t e) {
      for (std::size_t p = b; p < e; ++p) out.pieces_[p]->decode_own(scan, p == 0);
    });
    // A piece records the MCUs it reads past its end, growing the lists the
    // piece before it reads while meeting it: even pieces meet first, then
    // odd ones, so no piece is read and written at once.
    for (std::size_t parity = 0; parity < 2; ++parity) {
      const std::size_t meetings = (count - parity) / 2;
      parallel_rows(meetings, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const std::size_t p = 2 * i + parity;
          out.pieces_[p]->meet(scan, *out.pieces_[p + 1]);
        }
      });
    }
  });

  // The scan's MCUs: the first piece's, then each piece's from where the one
  // before met it; a piece must read on to its end from there, the last one
  // up to the scan's last MCU.
  Piece& head = *out.pieces_[0];
  if (head.failed || head.runs.size() != 1) return std::nullopt;
  out.mcus_.reserve(scan.total_mcus);
  const auto take = [&](std::size_t p, std::size_t from, std::size_t to) {
    for (std::size_t m = from; m < to && out.mcus_.size() < scan.total_mcus; ++m) {
      out.mcus_.push_back({out.pieces_[p]->offsets[m], static_cast<std::uint32_t>(p)});
    }
  };
  take(0, 0, head.starts.size());
  for (std::size_t p = 1; p < count; ++p) {
    const Piece& before = *out.pieces_[p - 1];
    Piece& piece = *out.pieces_[p];
    if (before.failed || piece.failed) return std::nullopt;
    const std::size_t j = before.meets;
    const auto run = std::upper_bound(piece.runs.begin(), piece.runs.end(), j) - 1;
    const bool last = p + 1 == count;
    const std::size_t run_end =
        run + 1 == piece.runs.end() ? piece.own : static_cast<std::size_t>(*(run + 1));
    if (!last && run_end != piece.own) return std::nullopt;
    for (std::size_t c = 0; c < scan.components; ++c) {
      piece.dc_offset[c] = before.prediction_at_meeting[c] + before.dc_offset[c] -
                           piece.predictions[j * scan.components + c];
    }
    take(p, j, last ? run_end : piece.starts.size());
  }
  if (out.mcus_.size() != scan.total_mcus) return std::nullopt;
  out.membership_.assign(scan.component.begin(), scan.component.begin() + scan.blocks);
  return out;
}

void ScanCoefficients::put_mcu(std::size_t m, JBLOCKROW* blocks) const noexcept {
  const McuAt at = mcus_[m];
  const Piece& piece = *pieces_[at.piece];
  const std::uint8_t* p = piece.data.data() + at.offset;
  for (std::size_t b = 0; b < membership_.size(); ++b) {
    JCOEF* block = blocks[b][0];
    const std::size_t n = p[0];
    const auto offset = piece.dc_offset[static_cast<std::size_t>(membership_[b])];
    const auto dc = static_cast<std::uint16_t>((p[1] | (p[2] << 8)) + offset);
    block[0] = static_cast<JCOEF>(dc);
    p += kBlockHead;
    for (std::size_t i = 0; i < n; ++i, p += kCoefficientBytes) {
      block[p[0]] = static_cast<JCOEF>(static_cast<std::uint16_t>(p[1] | (p[2] << 8)));
    }
  }
}

}  // namespace lumivane::formats
