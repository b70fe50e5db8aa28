#pragma once
// What the build tools that write C++ sources share: the source replaced in
// one step, so an interrupted build never leaves half a file for the
// compiler, and the command line of a tool that takes an input and the
// source to write.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/support/result.hpp"

namespace lumivane::tools {

/// Writes `text` to a sibling of `target`, then renames it over `target`.
inline Result<void, std::string> write_generated(const std::filesystem::path& target,
                                                 const std::string& text) {
  const std::filesystem::path partial = target.string() + ".tmp";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return err("cannot write " + partial.string());
  }
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) return err("cannot write " + target.string() + ": " + ec.message());
  return Ok{};
}

/// The body of `main` for `name INPUT OUT_CPP`: 2 and the usage for other
/// arguments, 1 and the error when `generate(input, target)` fails, else 0.
template <class Generate>
int run_generator(int argc, char** argv, const char* name, const char* input, Generate generate) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s %s OUT_CPP\n", name, input);
    return 2;
  }
  if (auto done = generate(std::filesystem::path(argv[1]), std::filesystem::path(argv[2])); !done) {
    std::fprintf(stderr, "%s: %s\n", name, done.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumivane::tools
