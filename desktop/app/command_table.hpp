#pragma once
// The 35 commands of the page: each one's name, how it runs and its
// arguments in reading order. Bodies are registered apart (dispatcher.hpp);
// a command without a body answers as an unknown name.

#include <span>
#include <string_view>

namespace lumivane::app {

/// How a command runs.
enum class CommandKind {
  Inline,  ///< arguments read and body run on the main thread; answered before returning
  Task,    ///< moved unread onto the blocking pool, read and run there, answered when done
  Job,     ///< like Inline, but the body starts a job on the blocking pool and answers at once
};

/// The type of one argument. The first four are supplied from the shared
/// state, never read from the JSON.
enum class ArgType {
  State,
  Previews,
  Full,
  App,
  Int,    ///< 0..4294967295, no fraction or exponent
  Float,  ///< any number, as the nearest 32-bit float
  Bool,
  Text,
  Texts,
  Ints,
  OptionalInt,  ///< an int, null, or the key left out
  Channel,
  StackMode,
  ExportFormat,
  StreakParams,
  StreakKnobs,
  Strokes,
};

/// True for the arguments that come from the shared state.
constexpr bool is_supplied(ArgType type) noexcept {
  return type == ArgType::State || type == ArgType::Previews || type == ArgType::Full ||
         type == ArgType::App;
}

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
  /// For a task whose work ends abnormally: the answer given instead of the
  /// failed-task rejection (empty: reject).
  std::string_view failed_task_answer = {};
};

/// All 35 commands in table order. Any thread.
std::span<const CommandSpec> command_table() noexcept;

/// The command of that exact name (byte for byte, with case), or null. Any thread.
const CommandSpec* find_command(std::string_view name) noexcept;

}  // namespace lumivane::app
