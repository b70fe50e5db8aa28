#include "desktop/app/arguments.hpp"

namespace lumivane::app {
namespace {

template <class T>
ReadResult<ArgValue> as_arg(ReadResult<T> read) {
  if (!read) return err(std::move(read).error());
  return ArgValue(std::move(read).value());
}

ReadResult<ArgValue> read_channel(const Json& value, platform::ChannelOpener& channels) {
  std::optional<platform::ChannelRef> ref;
  if (value.is_string())
    ref = platform::parse_channel_reference(value.get_ref<const std::string&>());
  if (!ref) {
    const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    return err("invalid channel value `" + shown +
               "`, expected a channel reference of the form `__CHANNEL__:<nonce>:<id>`");
  }
  return ArgValue(channels.open(*ref));
}

ReadResult<ArgValue> read_value(ArgType type, const Json& value,
                                platform::ChannelOpener& channels) {
  switch (type) {
    case ArgType::Int: return as_arg(read_u32(value));
    case ArgType::Float: return as_arg(read_f32(value));
    case ArgType::Bool: return as_arg(read_bool(value));
    case ArgType::Text: return as_arg(read_text(value));
    case ArgType::Texts: return as_arg(read_texts(value));
    case ArgType::Ints: return as_arg(read_u32s(value));
    case ArgType::OptionalInt: {
      if (value.is_null()) return ArgValue(std::optional<std::uint32_t>{});
      auto v = read_u32(value);
      if (!v) return err(std::move(v).error());
      return ArgValue(std::optional<std::uint32_t>{*v});
    }
    case ArgType::Channel: return read_channel(value, channels);
    case ArgType::StackMode: return as_arg(read_stack_mode(value));
    case ArgType::ExportFormat: return as_arg(read_export_format(value));
    case ArgType::StreakParams: return as_arg(read_streak_params(value));
    case ArgType::StreakKnobs: return as_arg(read_streak_knobs(value));
    case ArgType::Strokes: return as_arg(read_brush_strokes(value));
    case ArgType::State:
    case ArgType::Previews:
    case ArgType::Full:
    case ArgType::App: break;
  }
  throw InvariantError("supplied arguments are not read from the call");
}

// The value under `key`; a payload that is not an object has no keys.
const Json* find_key(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

Result<Arguments, std::string> read_arguments(const CommandSpec& spec, const Payload& payload,
                                              platform::ChannelOpener& channels) {
  Arguments out;
  for (const ArgSpec& arg : spec.args) {
    if (is_supplied(arg.type)) continue;
    const auto reject = [&](std::string_view reason) {
      return err(invalid_args_text(arg.key, spec.name, reason));
    };
    const Json* json = std::get_if<Json>(&payload);
    if (json == nullptr) {
      return reject("command " + std::string(spec.name) + " expected a value for key " +
                    std::string(arg.key) + " but the IPC call used a bytes payload");
    }
    const Json* value = find_key(*json, arg.key);
    if (value == nullptr) {
      if (arg.type == ArgType::OptionalInt) {
        out.add(arg.key, std::optional<std::uint32_t>{});
        continue;
      }
      return reject("command " + std::string(spec.name) + " missing required key " +
                    std::string(arg.key));
    }
    auto read = read_value(arg.type, *value, channels);
    if (!read) return reject(read.error());
    out.add(arg.key, std::move(read).value());
  }
  return out;
}

}  // namespace lumivane::app
