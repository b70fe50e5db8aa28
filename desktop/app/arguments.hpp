#pragma once
// Reads a command's argument struct from its call: each field of the
// struct's `fields` list in turn, by key. The first field that fails rejects
// the call with "invalid args `{key}` for command `{name}`: {reason}" and no
// later field is read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/support/result.hpp"
#include "desktop/app/command_args.hpp"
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

/// Reading one argument: nothing, or the reason it was refused.
using ArgStatus = Result<void, std::string>;

/// "invalid args `{key}` for command `{name}`: {reason}". Any thread.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

/// The JSON value under `key`, null when the key is absent; a bytes payload
/// is refused. Any thread.
Result<const Json*, std::string> find_arg(std::string_view command, std::string_view key,
                                          const Payload& payload);
/// "command {name} missing required key {key}". Any thread.
std::string missing_key_text(std::string_view command, std::string_view key);

/// One reader per argument type; a field of any other type does not
/// compile. Any thread.
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, std::uint32_t& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, float& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, bool& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, std::string& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels,
                     std::vector<std::string>& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels,
                     std::vector<std::uint32_t>& out);
/// An int or null.
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels,
                     std::optional<std::uint32_t>& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, StackModeDto& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, ExportFormat& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, core::TrailParams& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels, core::TrailKnobs& out);
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels,
                     std::vector<BrushStrokeDto>& out);
/// A channel reference, opened through `channels`.
ArgStatus read_channel(const Json& value, platform::ChannelOpener& channels,
                       std::shared_ptr<platform::Channel>& out);

template <class Message>
ArgStatus read_value(const Json& value, platform::ChannelOpener& channels,
                     ChannelArg<Message>& out) {
  return read_channel(value, channels, out.channel);
}

/// Reads one field; only an optional one may be left out. Any thread.
template <class T>
ArgStatus read_field(std::string_view command, std::string_view key, const Payload& payload,
                     platform::ChannelOpener& channels, T& out) {
  auto found = find_arg(command, key, payload);
  if (!found) return err(std::move(found).error());
  if (*found != nullptr) return read_value(**found, channels, out);
  if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    return Ok{};
  } else {
    return err(missing_key_text(command, key));
  }
}

/// Reads the fields of `Args` from `payload` in the order of its list;
/// channel references are opened through `channels`. Answers the arguments
/// or the rejection text of the first field that fails. Any thread.
template <class Args>
Result<Args, std::string> read_args(std::string_view command, const Payload& payload,
                                    platform::ChannelOpener& channels) {
  Args args{};
  std::string rejection;
  const auto read_one = [&](const auto& field) {
    ArgStatus read = read_field(command, field.key, payload, channels, args.*field.member);
    if (read) return true;
    rejection = invalid_args_text(field.key, command, std::move(read).error());
    return false;
  };
  const bool all_read =
      std::apply([&](const auto&... fields) { return (read_one(fields) && ...); }, Args::fields);
  if (!all_read) return err(std::move(rejection));
  return args;
}

}  // namespace lumivane::app
