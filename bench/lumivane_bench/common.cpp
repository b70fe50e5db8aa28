/*
 * Shared plumbing for the benchmark subcommands: strict parsing of option values, calls into the
 * app through the harness, waiting for a run's last message, and process figures read from the
 * system. Results leave as one JSON object per line: phase_line opens the object, its caller adds
 * fields and ends it, and print_line writes it out. Failures travel back as error text, while
 * exceptions from malformed JSON pass through to run_subcommand.
 */
#include "bench/lumivane_bench/common.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/support/utf8.hpp"

namespace lumivane::bench {

using app::Json;
using app::JsonWriter;
using app::testing::AppHarness;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check refuses "12x". A
  // value past 32 bits, an empty text and a leading sign or space come back as an error code.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool parse_knobs(std::string_view text, core::TrailKnobs& knobs) {
  std::vector<float> values;
  // The bound lets start equal the size, so the piece after a last comma is read too: "1,2," ends
  // with an empty piece, which stof refuses by throwing.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string part(text.substr(start, comma - start));
    try {
      std::size_t used = 0;
      values.push_back(std::stof(part, &used));
      if (used != part.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
    start = comma + 1;
  }
  if (values.size() != 3) return false;
  knobs = {values[0], values[1], values[2]};
  return true;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

bool add_path_argument(std::string_view name, std::vector<std::string>& paths) {
  if (is_valid_utf8(name)) {
    paths.emplace_back(name);
    return true;
  }
  // Every byte outside printable ASCII as \xNN, so the line is text.
  std::string shown;
  for (const char c : name) {
    // Plain char may be signed; without the cast 0xE9 would reach %02X as FFFFFFE9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown.push_back(c);
    } else {
      // Backslash, x, two hex digits and the closing null: exactly five.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  JsonWriter out;
  out.begin_object()
      .key("error")
      .string("file name is not UTF-8, left out")
      .key("path")
      .string(shown)
      .end_object();
  print_line(std::move(out));
  return false;
}

JsonWriter phase_line(const char* phase, double ms) {
  JsonWriter out;
  out.begin_object().key("phase").string(phase).key("ms").f32(static_cast<float>(ms));
  return out;
}

void print_line(JsonWriter&& out) { std::puts(std::move(out).take().text.c_str()); }

Result<Json, std::string> call(AppHarness& app, std::string_view name, const Json& args) {
  const platform::Reply reply = app.invoke(name, args.dump());
  if (!reply.ok) return err(std::string(name) + ": " + reply.body);
  return Json::parse(reply.body);
}

Result<std::vector<std::string>, std::string> run_scan(AppHarness& app, const PathArguments& paths,
                                                       std::uint64_t channel, const char* phase) {
  const auto start = Clock::now();
  auto rows = call(app, "scan_paths",
                   Json{{"paths", paths.names}, {"onEvent", app::testing::channel_arg(channel)}});
  if (!rows) return err(std::move(rows).error());
  std::vector<std::string> frames;
  // Starts from the names refused before the scan: with five arguments, one not UTF-8 and one of
  // the other four unreadable, the line says 3 frames and 2 errors.
  std::uint64_t errors = paths.left_out;
  for (const Json& row : *rows) {
    if (row.value("status", "") == "ok") {
      frames.push_back(row.at("path").get<std::string>());
    } else {
      ++errors;
    }
  }
  JsonWriter out = phase_line(phase, ms_since(start));
  out.key("frames").u64(frames.size()).key("errors").u64(errors).end_object();
  print_line(std::move(out));
  return frames;
}

Json mode_argument(const std::string& mode, std::optional<std::uint32_t> tail, bool reverse,
                   std::size_t frames) {
  if (mode != "comet") return Json{{"mode", mode}};
  const std::uint32_t tail_frames = tail.value_or(static_cast<std::uint32_t>(frames));
  return Json{{"mode", "comet"}, {"tail_frames", tail_frames}, {"reverse", reverse}};
}

void print_peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  JsonWriter out;
  out.begin_object()
      .key("peak_rss_kib")
      .u64(static_cast<std::uint64_t>(usage.ru_maxrss))
      .end_object();
  print_line(std::move(out));
}

CpuTime cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Flushing makes the write happen now, so a refusal by the kernel shows in the stream state
  // returned below.
  clear.flush();
  return static_cast<bool>(clear);
}

std::uint64_t peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of the label; strtoull skips the blanks before it
    // and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

Result<Json, std::string> wait_for_end(AppHarness& app, std::uint64_t channel, const RunEnd& end,
                                       const MessageNote& note) {
  // Counts the messages already handled, so each poll takes up where the last one stopped, and
  // messages recorded before this call are still read.
  std::size_t seen = 0;
  for (;;) {
    if (const auto recorded = app.channels().channel(channel)) {
      const std::vector<std::string> messages = recorded->messages();
      const auto now = Clock::now();
      for (; seen < messages.size(); ++seen) {
        Json message = Json::parse(messages[seen]);
        const std::string type = message.value("type", "");
        // Noted before the type is tested, so the caller sees the last message too.
        note(message, type, now);
        if (type == end.done) return message;
        if (type == end.failed) {
          return err(std::string(end.name) + ": " + message.value("message", ""));
        }
        if (type == end.cancelled) return err(std::string(end.name) + ": cancelled");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace lumivane::bench
