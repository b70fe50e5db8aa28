/*
 * Checks the fingerprint of dark files at two levels: the bare hash against fixed values from
 * another implementation, then whole fingerprints of files written to a temporary directory. The
 * file tests write bytes, take a fingerprint from the path and compare its path, size,
 * modification time and hash. They also pin what counts as a change and how unreadable files and
 * empty lists come out.
 */
#include "desktop/jobs/fingerprint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/test_files.hpp"

namespace lumivane::jobs {
namespace fingerprint_tests {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes counting(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Expected values from CPython 3.11, whose bytes hash is SipHash-1-3 and
// whose key is 0 under PYTHONHASHSEED=0: hash(bytes(range(n))) & (2**64 - 1).
TEST(SipHash13, MatchesAnIndependentImplementationAtEveryTailLength) {
  // SipHash reads eight-byte words and then a tail. Lengths 8, 16 and 64 leave no tail, 1 and 9
  // leave one byte, and 7, 15 and 63 leave the longest, seven.
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {1, 0x68a914128e01e473},  {7, 0x2f098ab0c751325a},  {8, 0xead411e67ebe2eea},
      {9, 0x75927f9d95124362},  {15, 0xf30eb725bb91c9ea}, {16, 0x8972188433a5c5b7},
      {63, 0x385d3e39e5f37359}, {64, 0x75e05fd5bbc870c6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash_1_3(counting(c.length)), c.hash);
  }
}

class DarkFingerprint : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& content) {
    const fs::path path = dir_ / name;
    core::testing::write_file(path, content);
    return path.string();
  }

  // Built anew for each test along with the fixture, so equal file names in different tests do not
  // meet.
  const core::testing::TempDir dir_;
};

TEST_F(DarkFingerprint, HashesTheLengthPrefixedFirst64KiB) {
  Bytes big(70000);
  // The pattern repeats every 251 bytes, out of step with any power-of-two block, so a block read
  // twice or skipped would alter the hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
  struct Case {
    const char* name;
    Bytes content;
    std::uint64_t hash;  // CPython, as above, of the length-prefixed bytes
  };
  const Case cases[] = {
      {"empty", {}, 0xbd60acb658c79e45},
      {"abc", {'a', 'b', 'c'}, 0x4aa3e4b34416e6c9},
      {"big", big, 0xff3abe2ed39c7890},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    const auto fingerprint = dark_fingerprint(path);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->path, path);
    EXPECT_EQ(fingerprint->size, c.content.size());
    EXPECT_TRUE(fingerprint->modified);
    EXPECT_EQ(fingerprint->hash, c.hash);
  }
}

TEST_F(DarkFingerprint, ChangesWithSizeTimeOrLeadingBytesOnly) {
  // Every byte is 7, so writing 8 anywhere is a real change, and the extra 100 bytes leave room to
  // change one past the hashed range.
  Bytes content(kFingerprintBytes + 100, 7);
  const std::string path = write("dark.tif", content);
  const auto before = dark_fingerprint(path);
  ASSERT_TRUE(before);
  const auto time = fs::last_write_time(path);

  struct Case {
    const char* name;
    std::size_t at;  // the byte changed; the file's time is set back afterwards
    bool grow;
    bool same;
  };
  const Case cases[] = {
      {"a byte in the first 64 KiB", 10, false, false},
      {"the last byte hashed", kFingerprintBytes - 1, false, false},
      {"a byte beyond the hashed ones", kFingerprintBytes, false, true},
      {"one byte more at the end", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = content;
    if (c.grow) {
      changed.push_back(7);
    } else {
      changed[c.at] = 8;
    }
    write("dark.tif", changed);
    // Writing moves the modification time, which alone would make the fingerprints differ. Setting
    // it back leaves the changed byte or length as the only possible cause.
    fs::last_write_time(path, time);
    const auto after = dark_fingerprint(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after == *before, c.same);
  }

  // The last case left the file one byte longer, so the first content goes back before only the
  // time is moved.
  write("dark.tif", content);
  fs::last_write_time(path, time + std::chrono::seconds(1));
  const auto touched = dark_fingerprint(path);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->modified, before->modified);
  EXPECT_EQ(touched->hash, before->hash);
  EXPECT_NE(*touched, *before);
}

TEST_F(DarkFingerprint, AListFailsAsSoonAsOneFileCannotBeRead) {
  const std::string good = write("a.tif", {1, 2, 3});
  const std::string missing = (dir_ / "missing.tif").string();
  EXPECT_FALSE(dark_fingerprint(missing));
  EXPECT_FALSE(dark_fingerprint(dir_.path().string()));

  // The same path twice must give two entries: the list is not reduced to distinct files.
  const std::vector<std::string> both = {good, good};
  const auto list = dark_fingerprints(both);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front(), *dark_fingerprint(good));
  EXPECT_FALSE(dark_fingerprints(std::vector<std::string>{good, missing}));
  // No paths is a success with an empty list, unlike the failure above, which gives no list at
  // all.
  EXPECT_EQ(dark_fingerprints(std::vector<std::string>{}), std::vector<FileFingerprint>{});
}

}  // namespace fingerprint_tests
}  // namespace lumivane::jobs
