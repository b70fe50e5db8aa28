// A call as the page posts it, on arbitrary bytes: the message is read, and
// its arguments are read by every command's argument struct, so each value
// reader and record reader meets every shape. A rejection must be text the
// page can be sent: valid UTF-8, short for what it quotes, and its envelope
// JSON that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/support/utf8.hpp"
#include "desktop/app/arguments.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/shell/router.hpp"

namespace {

using lumivane::app::Json;
namespace platform = lumivane::platform;

class DroppingChannel final : public platform::Channel {
 public:
  void send(std::string) noexcept override {}
};

class DroppingChannels final : public platform::ChannelOpener {
 public:
  std::shared_ptr<platform::Channel> open(const platform::ChannelRef&) override {
    return std::make_shared<DroppingChannel>();
  }
};

void check_rejection(const std::string& text, std::size_t input_size) {
  if (!lumivane::is_valid_utf8(text)) std::abort();
  // A rejection names the key and the command, and quotes at most the value
  // it refused: never more than a fixed part beyond the input itself.
  if (text.size() > 4 * input_size + 512) std::abort();
  const std::string envelope = lumivane::shell::reply_envelope({false, text});
  const Json back = Json::parse(envelope, nullptr, false);
  if (back.is_discarded() || !back.is_object() || back.value("err", std::string()) != text) {
    std::abort();
  }
}

template <class Row>
void read_as(const lumivane::app::Payload& payload, platform::ChannelOpener& channels,
             std::size_t input_size) {
  const auto args = lumivane::app::read_args<typename Row::args_type>(Row::name, payload, channels);
  if (!args) check_rejection(args.error(), input_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = lumivane::shell::read_invoke_message(text);
  if (!message) {
    check_rejection(message.error(), size);
    return 0;
  }
  DroppingChannels channels;
  const lumivane::app::Payload payload = std::move(message->args);
  std::apply([&](auto... rows) { (read_as<decltype(rows)>(payload, channels, size), ...); },
             lumivane::app::CommandRows{});
  return 0;
}
