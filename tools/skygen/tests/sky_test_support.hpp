#pragma once
// What skygen's tests share beyond the tools' helpers: models made or failed
// loudly, sample digests, and the skygen program itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/skygen/skygen.hpp"
#include "tools/tests/test_support.hpp"

namespace lumivane::tools::testing {

inline skygen::SkyModel make_model(const skygen::SkyParams& params) {
  auto model = skygen::SkyModel::make(params);
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error());
  return std::move(model).value();
}

/// FNV-1a over the samples' bytes, low byte first: pins samples in one number.
inline std::uint64_t fnv1a(const std::vector<std::uint16_t>& samples) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint16_t s : samples) {
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= (s >> shift) & 0xFF;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

/// The skygen program with `args`, its standard error with its output.
inline ToolRun run_skygen(const std::string& args) {
  return run_command(std::string(SKYGEN_EXE) + " " + args + " 2>&1");
}

}  // namespace lumivane::tools::testing
