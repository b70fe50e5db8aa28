/*
 * Turns a command's JSON payload into typed arguments and words the errors for what does not fit.
 * find_arg looks a key up, then a read_value overload, picked by the type of its output, converts
 * the value, mostly by passing a reader's result through store. Channels go through read_channel
 * instead, which also opens them. When a conversion is refused, the output keeps its former value.
 */
#include "desktop/app/arguments.hpp"

namespace lumivane::app {
namespace {

// A rejection quotes this much of a refused value at most.
constexpr std::size_t kExcerptBytes = 64;

// Compact JSON of `value` up to `room` bytes, cut where the room ends. The
// descent stops with the room, so a deeply nested value costs no deeper
// stack than the excerpt is long.
void excerpt_into(const Json& value, std::string& out, std::size_t room) {
  // `room` limits the whole of `out`, not this value's share, so nested calls pass it on
  // unchanged.
  if (out.size() >= room) return;
  if (value.is_array() || value.is_object()) {
    out.push_back(value.is_array() ? '[' : '{');
    bool first = true;
    // Stopping early still adds the closing bracket: [1,2] with room 3 gives "[1,]". Text past
    // `room` is therefore not faithful and has to be cut off by the caller.
    for (auto it = value.begin(); it != value.end() && out.size() < room; ++it) {
      if (!first) out.push_back(',');
      first = false;
      // Only object iterators have a key. Wrapping it in Json gives it quotes and escapes.
      if (value.is_object())
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace) + ":";
      excerpt_into(*it, out, room);
    }
    out.push_back(value.is_array() ? ']' : '}');
    return;
  }
  // A scalar is appended whole, even past `room`. The replace handler matters because dump would
  // otherwise throw on invalid UTF-8.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Cut at a whole UTF-8 sequence, marked as cut.
std::string cut_excerpt(std::string text) {
  if (text.size() <= kExcerptBytes) return text;
  // `end` is the first byte to drop. If it is a continuation byte, the cut steps back to the lead
  // byte: a three-byte character at bytes 63 to 65 moves the cut from 64 to 63, so the character
  // goes entirely. The ellipsis comes on top of the limit.
  std::size_t end = kExcerptBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

// A short excerpt of a refused value: a string as it is, anything else as
// compact JSON.
std::string value_excerpt(const Json& value) {
  if (value.is_string()) return cut_excerpt(value.get<std::string>());
  std::string out;
  // One byte more than is quoted, so that a value stopped by the room is 65 bytes or longer and
  // cut_excerpt marks it as cut, dropping the early closing brackets too.
  excerpt_into(value, out, kExcerptBytes + 1);
  return cut_excerpt(std::move(out));
}

// Moves a reader's value into `out`, or passes its error text on and leaves `out` alone.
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

// Three outcomes: an error for a bytes payload, a null pointer for an absent key, or a pointer
// into `payload`, valid only as long as that lives. A key present with JSON null gives a non-null
// pointer.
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

// The opener is unused here; it keeps the parameter list the same for every overload.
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
  // JSON null is accepted and clears the option; anything else must read as a plain number.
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
ArgStatus read_value(const Json& value, platform::ChannelOpener&, core::TrailParams& out) {
  return store(read_trail_params(value), out);
}
ArgStatus read_value(const Json& value, platform::ChannelOpener&, core::TrailKnobs& out) {
  return store(read_trail_knobs(value), out);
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
  // Reached with no reference both for a value that is not a string and for a string that does not
  // parse, so both get the same message. Nothing has been opened by then.
  if (!ref) {
    return err("invalid channel value `" + value_excerpt(value) +
               "`, expected a channel reference of the form `__CHANNEL__:<nonce>:<id>`");
  }
  out = channels.open(*ref);
  return Ok{};
}

}  // namespace lumivane::app
