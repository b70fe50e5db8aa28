#pragma once
// Per-call channels: how a job reports to the page while it runs. The
// transport (the web view bridge) sits behind these interfaces.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::platform {

/// One channel to the page. Messages are JSON texts.
class Channel {
 public:
  virtual ~Channel() = default;
  /// Queues one message for the page. Never blocks and never fails: a message
  /// that cannot be delivered is dropped. Any thread.
  virtual void send(std::string json) noexcept = 0;
};

/// A channel reference as the page writes it: "__CHANNEL__:<nonce>:<id>".
struct ChannelRef {
  std::string nonce;  ///< fixed per page load; 1..64 of [A-Za-z0-9_-]
  std::uint64_t id = 0;

  bool operator==(const ChannelRef&) const = default;
};

/// The reference in `text`, or nothing when it is not one. The nonce is kept
/// to a plain alphabet because the transport writes it back to the page.
/// Never fails; any thread.
std::optional<ChannelRef> parse_channel_reference(std::string_view text);

/// "__CHANNEL__:<nonce>:<id>" for a reference. Never fails; any thread.
std::string channel_reference_text(const ChannelRef& ref);

/// Makes the channel a call's reference names; supplied by the transport of
/// the calling page.
class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  /// The channel for `ref`; never fails (a reference the page no longer
  /// listens to just drops its messages). Any thread.
  virtual std::shared_ptr<Channel> open(const ChannelRef& ref) = 0;
};

}  // namespace lumivane::platform
