#pragma once
// A call's arguments, read by key from its JSON argument object in the
// command table's order. The first argument that fails rejects the call with
// "invalid args `{key}` for command `{name}`: {reason}".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/streaks.hpp"
#include "core/support/invariant.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/records.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::app {

/// A payload of raw bytes instead of a JSON object.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

/// What a call carries as its arguments.
using Payload = std::variant<Json, RawBytes>;

/// One argument's value, as its ArgType gives it.
using ArgValue = std::variant<std::uint32_t, float, bool, std::string, std::vector<std::string>,
                              std::vector<std::uint32_t>, std::optional<std::uint32_t>,
                              std::shared_ptr<platform::Channel>, StackModeDto, ExportFormat,
                              core::StreakParams, core::StreakKnobs, std::vector<BrushStrokeDto>>;

/// The arguments read for one call, by key. Supplied arguments are not in
/// here: bodies take them from the application context.
class Arguments {
 public:
  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

  /// The value of `key` as T; a key the command does not have, or another
  /// type, is a broken invariant of the body. Any thread.
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k != key) continue;
      const T* value = std::get_if<T>(&v);
      invariant(value != nullptr, "command body reads an argument with another type");
      return *value;
    }
    throw InvariantError("command body reads an argument the command does not have");
  }

 private:
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

/// "invalid args `{key}` for command `{name}`: {reason}". Any thread.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

/// Reads every argument of `spec` from `payload` in table order; channel
/// references are opened through `channels`. Answers the arguments or the
/// rejection text of the first one that fails. Any thread.
Result<Arguments, std::string> read_arguments(const CommandSpec& spec, const Payload& payload,
                                              platform::ChannelOpener& channels);

}  // namespace lumivane::app
