#pragma once
// The 35 commands of the page, one row each: the name, how it runs, the
// argument struct it reads (command_args.hpp) and the C++ type of what it
// answers. Bodies are bound to rows apart, by name (body<"name", function>()
// in dispatcher.hpp); a command without a body answers as an unknown name.
// The page's command types, frontend/src/lib/commands.generated.ts, are
// printed from this table by tools/page_commands.cpp. The answer type names
// what the body's JSON holds for the page; the body still writes that JSON.
//
// To add a command:
//  1. give it an argument struct with its `fields` in command_args.hpp (or
//     take NoArgs, or a struct that another command already reads); a field
//     of a type no command reads yet needs its read_value in arguments.hpp;
//  2. add its row below; an answer or argument record the page has no name
//     for yet gets one in tools/page_commands.cpp, and its type in
//     frontend/src/lib/backend.ts;
//  3. write its body, `BodyResult name(const AppContext&, const TheArgs&)`,
//     and add `body<"name", name>()` to its area's add_*_commands: a name
//     that is not in the table, or a body that takes another struct, does
//     not compile;
//  4. run `cmake --build build --target page_commands_update` to rewrite the
//     page's types; the test app_page_commands_drift fails until then.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/analysis/trails.hpp"
#include "desktop/app/command_args.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/app/records.hpp"

namespace lumivane::app {

/// How a command runs.
enum class CommandKind {
  Inline,  ///< arguments read and body run on the main thread; answered before returning
  Task,    ///< moved unread onto the blocking pool, read and run there, answered when done
  Job,     ///< like Inline, but the body starts a job on the blocking pool and answers at once
};

/// A text as a template argument: a command's name in its row and in
/// body<"name", function>().
template <std::size_t N>
struct FixedName {
  char text[N] = {};

  constexpr FixedName(const char (&value)[N]) noexcept { std::copy_n(value, N, text); }
  constexpr std::string_view view() const noexcept { return {text, N - 1}; }
};

/// True when no two fields of an argument struct share a key.
template <class Fields>
consteval bool keys_are_unique(const Fields& fields) {
  const auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

/// One row of the table. `FailedTaskAnswer`: for a task whose work ends
/// abnormally, the answer given instead of the failed-task rejection (empty:
/// reject).
template <FixedName Name, CommandKind Kind, class Args, class Answer,
          FixedName FailedTaskAnswer = "">
struct Command {
  static_assert(keys_are_unique(Args::fields), "two fields of an argument struct share a key");

  using args_type = Args;
  using answer_type = Answer;
  static constexpr std::string_view name = Name.view();
  static constexpr CommandKind kind = Kind;
  static constexpr std::string_view failed_task_answer = FailedTaskAnswer.view();
};

namespace table {

using enum CommandKind;
using Null = std::nullptr_t;           ///< answers JSON null
using PreviewVersion = std::uint64_t;  ///< the version of the preview just stored
using JobNumber = std::uint32_t;       ///< the new job's id
using VideoSize = std::pair<std::uint32_t, std::uint32_t>;  ///< width, height

// A scan whose work fails answers an empty list rather than an error.
using Rows =
    std::tuple<Command<"scan_paths", Task, ScanPathsArgs, std::vector<FrameInfo>, "[]">,
               Command<"analyze_frames", Job, AnalyzeFramesArgs, Null>,
               Command<"cancel_analysis", Inline, NoArgs, Null>,
               Command<"reevaluate_qa", Inline, ReevaluateQaArgs, std::vector<QaResultDto>>,
               Command<"get_streak_params", Inline, NoArgs, core::TrailParams>,
               Command<"set_streak_params", Inline, TrailParamsArgs, Null>,
               Command<"default_streak_params", Inline, NoArgs, core::TrailParams>,
               Command<"get_streak_knobs", Inline, NoArgs, core::TrailKnobs>,
               Command<"set_streak_knobs", Inline, TrailKnobsArgs, Null>,
               Command<"get_manual_strokes", Inline, NoArgs, std::vector<BrushStrokeDto>>,
               Command<"set_manual_strokes", Inline, StrokesArgs, Null>,
               Command<"get_calm_strokes", Inline, NoArgs, std::vector<BrushStrokeDto>>,
               Command<"set_calm_strokes", Inline, StrokesArgs, Null>,
               Command<"get_beacon_detect", Inline, NoArgs, bool>,
               Command<"set_beacon_detect", Inline, BeaconDetectArgs, Null>,
               Command<"start_stack", Job, StartStackArgs, JobNumber>,
               Command<"resume_stack", Job, ResumeStackArgs, Null>,
               Command<"cancel_stack", Inline, JobArgs, Null>,
               Command<"reset_gapfill", Inline, JobArgs, PreviewVersion>,
               Command<"apply_fills", Task, ApplyFillsArgs, PreviewVersion>,
               Command<"render_full_preview", Task, JobArgs, PreviewVersion>,
               Command<"set_look", Task, SetLookArgs, PreviewVersion>,  // 0: no preview rendered
               Command<"export_image", Task, ExportImageArgs, Null>,
               Command<"export_streak_debug", Task, ExportTrailDebugArgs, Null>,
               Command<"export_timelapse", Job, ExportTimelapseArgs, Null>,
               Command<"cancel_timelapse", Inline, NoArgs, Null>,
               Command<"video_dims", Inline, VideoDimsArgs, std::vector<VideoSize>>,
               Command<"video_container", Inline, NoArgs, std::string>,
               Command<"supported_extensions", Inline, NoArgs, std::vector<ExtensionGroup>>,
               Command<"save_session", Inline, SaveSessionArgs, Null>,
               // null: no autosave; read on the pool, as a file may keep a reader waiting
               Command<"load_session", Task, NoArgs, std::optional<std::string>, "null">,
               Command<"clear_session", Inline, NoArgs, Null>,
               Command<"read_project", Task, ReadProjectArgs, std::string>,
               Command<"write_project", Inline, WriteProjectArgs, Null>,
               Command<"open_external", Inline, OpenExternalArgs, Null>>;

}  // namespace table

/// Every row in table order, as types.
using CommandRows = table::Rows;
inline constexpr std::size_t kCommandCount = std::tuple_size_v<CommandRows>;

/// A row as the dispatcher looks it up at run time.
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  std::string_view failed_task_answer;
};

/// The rows as the dispatcher looks them up at run time.
inline constexpr std::array<CommandEntry, kCommandCount> kCommandEntries =
    []<class... Row>(std::tuple<Row...>*) {
      return std::array<CommandEntry, sizeof...(Row)>{
          {{Row::name, Row::kind, Row::failed_task_answer}...}};
    }(static_cast<CommandRows*>(nullptr));

/// The position of the command of that exact name (byte for byte, with
/// case), or kCommandCount. Any thread.
constexpr std::size_t command_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (kCommandEntries[i].name == name) return i;
  }
  return kCommandCount;
}

constexpr bool has_command(std::string_view name) noexcept {
  return command_index(name) < kCommandCount;
}

/// The row of the command named `Name`; an unknown name does not compile.
template <FixedName Name>
using CommandNamed = std::tuple_element_t<command_index(Name.view()), CommandRows>;
/// The argument struct of the command named `Name`.
template <FixedName Name>
using ArgsOf = typename CommandNamed<Name>::args_type;

/// All 35 commands in table order. Any thread.
std::span<const CommandEntry> command_table() noexcept;

/// The command of that exact name (byte for byte, with case), or null. Any thread.
const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace lumivane::app
