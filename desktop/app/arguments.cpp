#include "desktop/app/arguments.hpp"

namespace lumivane::app {
namespace {

template <class T>
ArgStatus store(ReadResult<T> read, T& out) {
  if (!read) return err(std::move(read).error());
  out = std::move(read).value();
  return Ok{};
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

Result<const Json*, std::string> find_arg(std::string_view command, std::string_view key,
                                          const Payload& payload) {
  const Json* json = std::get_if<Json>(&payload);
  if (json == nullptr) {
    return err("command " + std::string(command) + " expected a value for key " + std::string(key) +
               " but the IPC call used a bytes payload");
  }
  // A payload that is not an object has no keys.
  if (!json->is_object()) return static_cast<const Json*>(nullptr);
  const auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

ArgStatus read_value(const Json& value, platform::ChannelOpener&, std::uint32_t& out) {
  return store(read_u32(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, float& out) {
  return store(read_f32(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, bool& out) {
  return store(read_bool(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, std::string& out) {
  return store(read_text(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, std::vector<std::string>& out) {
  return store(read_texts(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, std::vector<std::uint32_t>& out) {
  return store(read_u32s(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&,
                     std::optional<std::uint32_t>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok{};
  }
  auto read = read_u32(value);
  if (!read) return err(std::move(read).error());
  out = *read;
  return Ok{};
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, StackModeDto& out) {
  return store(read_stack_mode(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, ExportFormat& out) {
  return store(read_export_format(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, core::StreakParams& out) {
  return store(read_streak_params(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, core::StreakKnobs& out) {
  return store(read_streak_knobs(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&,
                     std::vector<BrushStrokeDto>& out) {
  return store(read_brush_strokes(value), out);
}

ArgStatus read_channel(const Json& value, platform::ChannelOpener& channels,
                       std::shared_ptr<platform::Channel>& out) {
  std::optional<platform::ChannelRef> ref;
  if (value.is_string())
    ref = platform::parse_channel_reference(value.get_ref<const std::string&>());
  if (!ref) {
    const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    return err("invalid channel value `" + shown +
               "`, expected a channel reference of the form `__CHANNEL__:<nonce>:<id>`");
  }
  out = channels.open(*ref);
  return Ok{};
}

}  // namespace lumivane::app
