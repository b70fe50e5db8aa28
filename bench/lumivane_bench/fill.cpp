/*
 * Reads the fill options of the stack subcommand and runs the chosen fills on a finished job
 * through the app's command. parse_fill_option is offered one argument at a time and moves the
 * caller's index onto a value it uses. run_fill_phase then sends the gathered options, running an
 * analysis first when the trail fill finds no star rows stored. Each phase is timed by itself and
 * printed as its own line.
 */
#include "bench/lumivane_bench/fill.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "bench/lumivane_bench/common.hpp"

namespace lumivane::bench {
namespace {

using app::Json;
using app::JsonWriter;
using app::testing::AppHarness;

// Named in the request and again in the wait; the two must agree or the end message would not be
// seen.
constexpr std::uint64_t kAnalysisChannel = 20;

std::optional<float> parse_float(std::string_view text) {
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", so finiteness needs its own test.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

Result<Ok, std::string> run_analysis_phase(AppHarness& app,
                                           const std::vector<std::string>& frames) {
  const auto start = Clock::now();
  auto answer = call(app, "analyze_frames",
                     Json{{"paths", frames},
                          {"sensitivity", 1.0f},
                          {"withStreaks", true},
                          {"onEvent", app::testing::channel_arg(kAnalysisChannel)}});
  if (!answer) return err(std::move(answer).error());
  // The run ends with a message on the channel, not with the call's answer, so the time is taken
  // only after this wait.
  auto done =
      wait_for_end(app, kAnalysisChannel, RunEnd{"qaDone", "qaFailed", "qaCancelled", "analysis"},
                   [](const Json&, const std::string&, Clock::time_point) {});
  if (!done) return err(std::move(done).error());
  JsonWriter out = phase_line("analysis", ms_since(start));
  out.key("frames").u64(frames.size()).end_object();
  print_line(std::move(out));
  return Ok{};
}

}  // namespace

Result<bool, std::string> parse_fill_option(std::span<const std::string_view> args, std::size_t& i,
                                            FillOptions& options) {
  const std::string_view arg = args[i];
  if (arg == "--fill-stars" || arg == "--fill-streaks") {
    (arg == "--fill-stars" ? options.stars : options.trails) = true;
    return true;
  }
  if (arg != "--threshold" && arg != "--amount" && arg != "--length") return false;
  if (i + 1 == args.size()) return err("option " + std::string(arg) + " needs a value");
  // The index moves only here, so an option that belongs to someone else leaves it where it was.
  const std::string_view value = args[++i];
  const std::string bad = "bad value for " + std::string(arg) + ": " + std::string(value);
  if (arg == "--length") {
    const auto length = parse_u32(value);
    if (!length) return err(bad);
    options.length = *length;
    return true;
  }
  const auto number = parse_float(value);
  if (!number) return err(bad);
  (arg == "--threshold" ? options.threshold : options.amount) = *number;
  return true;
}

Result<Ok, std::string> run_fill_phase(AppHarness& app, const FillOptions& options,
                                       std::uint32_t job, const std::vector<std::string>& frames) {
  // The lock is a temporary that ends with this condition, so it is not held while the analysis
  // runs.
  if (options.trails && *app.state().star_rows->lock() == nullptr) {
    auto analysed = run_analysis_phase(app, frames);
    if (!analysed) return analysed;
  }
  // Started after the analysis, whose time has its own line.
  const auto start = Clock::now();
  auto answer = call(app, "apply_fills",
                     Json{{"job", job},
                          {"stars", options.stars},
                          {"streaks", options.trails},
                          {"threshold", options.threshold},
                          {"amount", options.amount},
                          {"lengthPx", options.length}});
  if (!answer) return err(std::move(answer).error());
  JsonWriter out = phase_line("fill", ms_since(start));
  out.key("stars").boolean(options.stars).key("streaks").boolean(options.trails);
  if (options.stars) out.key("length").u64(options.length);
  out.end_object();
  print_line(std::move(out));
  return Ok{};
}

}  // namespace lumivane::bench
