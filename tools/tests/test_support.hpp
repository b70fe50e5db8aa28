#pragma once
// What the tools' tests share: a scratch folder per test process, files read
// back whole, external programs run through the shell, and a JPEG decoder
// whose errors do not end the test.

#include <gtest/gtest.h>

// clang-format off
#include <cstdio>  // libjpeg's header needs FILE declared first
#include <jpeglib.h>
// clang-format on

#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace lumivane::tools::testing {

/// What the tests write goes below one folder per process, removed at exit.
inline const std::filesystem::path& scratch_root() {
  static const struct Root {
    std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                 ("lumivane_tools_" + std::to_string(getpid()));
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } root;
  return root.path;
}

/// `name` below the scratch root, with whatever an earlier test left there
/// removed; the root exists.
inline std::filesystem::path scratch_path(const std::string& name) {
  const std::filesystem::path path = scratch_root() / name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(scratch_root());
  return path;
}

/// An empty folder `name` below the scratch root.
inline std::filesystem::path scratch_dir(const std::string& name) {
  const std::filesystem::path dir = scratch_path(name);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ToolRun {
  int status = -1;
  std::string output;
};

/// Runs `command` through the shell; its standard output is kept.
inline ToolRun run_command(const std::string& command) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  ToolRun r;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get()) != nullptr) r.output += buf;
  const int raw = pclose(pipe.release());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

/// Whether `tool` is on the PATH.
inline bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " > /dev/null 2>&1").c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

/// A decompressor whose errors longjmp to `jump`; the frame that sets it must
/// hold no C++ objects.
struct JpegReader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr pub{};
  std::jmp_buf jump;
  JpegReader() {
    cinfo.err = jpeg_std_error(&pub);
    pub.error_exit = [](j_common_ptr c) {
      std::longjmp(static_cast<JpegReader*>(c->client_data)->jump, 1);
    };
    cinfo.client_data = this;
  }
  ~JpegReader() { jpeg_destroy_decompress(&cinfo); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
};

}  // namespace lumivane::tools::testing
