#pragma once
// Everything the shell pushes to the page: channel messages and file-drag
// events. Pushes are queued in order and go out on the main thread in one
// script per turn of the loop, and only once the page's bridge exists; a
// new document silences the channels of the old one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/channel.hpp"
#include "desktop/platform/main_executor.hpp"

namespace lumivane::shell {

/// Runs a script in the page; the web view on the main thread.
class PageScript {
 public:
  virtual ~PageScript() = default;
  virtual void run_script(const std::string& script) = 0;
};

/// One channel message on its way to the page.
struct Delivery {
  std::string nonce;
  std::uint64_t id = 0;
  std::string message;  ///< a JSON text, written into the script as it is
};

/// window.__lmv_deliver([{"nonce":…,"id":…,"message":…},…]);
/// Throws std::bad_alloc only; any thread.
std::string deliver_script(const std::vector<Delivery>& batch);

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  /// `page` is used on the main thread only, until detach(). Throws
  /// std::bad_alloc only.
  static std::shared_ptr<PageOutbox> create(std::shared_ptr<platform::MainExecutor> executor,
                                            PageScript& page);

  /// The page is going away: nothing runs in it any more, what is queued is
  /// dropped, and channels and drag events go quiet for good. The outbox
  /// itself may live on in jobs that still hold channels. Main thread.
  void detach();

  /// A new document replaced the old one: its channels go quiet, anything
  /// still queued for it is dropped, and pushes wait for page_loaded. Main thread.
  void page_started();
  /// The new document's bridge exists: what was queued goes out. Main thread.
  void page_loaded();

  /// The channel opener for calls of the current document. The first
  /// reference it opens fixes the document's nonce; a reference with another
  /// nonce gets a channel that drops everything. Any thread.
  std::shared_ptr<platform::ChannelOpener> opener();

  /// Queues a file-drag event (a JSON object) for window.__lmv_drag. Any thread.
  void push_drag(std::string event_json);

 private:
  struct Item {
    bool drag = false;
    Delivery delivery;  // for a drag: message holds the event
  };
  class Opener;
  class PageChannel;

  PageOutbox(std::shared_ptr<platform::MainExecutor> executor, PageScript& page);

  // Whether a channel of document `load` for `ref` may carry messages.
  bool accepts(std::uint64_t load, const platform::ChannelRef& ref);
  void push(std::uint64_t load, Item item);
  void flush();  // main thread

  std::shared_ptr<platform::MainExecutor> executor_;

  std::mutex mutex_;
  PageScript* page_ = nullptr;        // null once detached
  std::uint64_t load_ = 0;            // counts documents
  std::optional<std::string> nonce_;  // of the current document
  bool loaded_ = false;
  bool flush_posted_ = false;
  std::vector<Item> queue_;
};

}  // namespace lumivane::shell
