#include "desktop/shell/page_outbox.hpp"

#include <utility>

#include "core/support/json_text.hpp"
#include "desktop/platform/boundary.hpp"

namespace lumivane::shell {

// Channels of one document; they go quiet once another document is shown.
class PageOutbox::PageChannel final : public platform::Channel {
 public:
  PageChannel(std::shared_ptr<PageOutbox> outbox, std::uint64_t load, platform::ChannelRef ref)
      : outbox_(std::move(outbox)), load_(load), ref_(std::move(ref)) {}

  // Out of memory: the message is dropped, as an undeliverable one is.
  void send(std::string json) noexcept override {
    platform::guard_boundary("page channel", [&] {
      outbox_->push(load_, Item{false, Delivery{ref_.nonce, ref_.id, std::move(json)}});
    });
  }

 private:
  std::shared_ptr<PageOutbox> outbox_;
  std::uint64_t load_;
  platform::ChannelRef ref_;
};

// A channel whose page has gone, or whose reference is not the page's own.
class DroppingChannel final : public platform::Channel {
 public:
  void send(std::string) noexcept override {}
};

class PageOutbox::Opener final : public platform::ChannelOpener {
 public:
  Opener(std::shared_ptr<PageOutbox> outbox, std::uint64_t load)
      : outbox_(std::move(outbox)), load_(load) {}

  std::shared_ptr<platform::Channel> open(const platform::ChannelRef& ref) override {
    if (!outbox_->accepts(load_, ref)) return std::make_shared<DroppingChannel>();
    return std::make_shared<PageChannel>(outbox_, load_, ref);
  }

 private:
  std::shared_ptr<PageOutbox> outbox_;
  std::uint64_t load_;
};

std::string deliver_script(const std::vector<Delivery>& batch) {
  std::string script = "window.__lmv_deliver([";
  bool first = true;
  for (const Delivery& d : batch) {
    if (!first) script += ',';
    first = false;
    script += "{\"nonce\":";
    append_json_string(script, d.nonce);
    script += ",\"id\":" + std::to_string(d.id) + ",\"message\":";
    script += d.message;
    script += '}';
  }
  script += "]);";
  return script;
}

std::shared_ptr<PageOutbox> PageOutbox::create(std::shared_ptr<platform::MainExecutor> executor,
                                               PageScript& page) {
  return std::shared_ptr<PageOutbox>(new PageOutbox(std::move(executor), page));
}

PageOutbox::PageOutbox(std::shared_ptr<platform::MainExecutor> executor, PageScript& page)
    : executor_(std::move(executor)), page_(&page) {}

// A new document number silences every channel and drag event of the old
// one, and with no page no later document can start.
void PageOutbox::detach() {
  const std::lock_guard lock(mutex_);
  page_ = nullptr;
  ++load_;
  nonce_.reset();
  loaded_ = false;
  queue_.clear();
}

void PageOutbox::page_started() {
  const std::lock_guard lock(mutex_);
  if (page_ == nullptr) return;
  ++load_;
  nonce_.reset();
  loaded_ = false;
  queue_.clear();
}

void PageOutbox::page_loaded() {
  {
    const std::lock_guard lock(mutex_);
    if (page_ == nullptr) return;
    loaded_ = true;
    if (queue_.empty() || flush_posted_) return;
    flush_posted_ = true;
  }
  flush();
}

std::shared_ptr<platform::ChannelOpener> PageOutbox::opener() {
  const std::lock_guard lock(mutex_);
  return std::make_shared<Opener>(shared_from_this(), load_);
}

void PageOutbox::push_drag(std::string event_json) {
  std::uint64_t load = 0;
  {
    const std::lock_guard lock(mutex_);
    load = load_;
  }
  push(load, Item{true, Delivery{{}, 0, std::move(event_json)}});
}

bool PageOutbox::accepts(std::uint64_t load, const platform::ChannelRef& ref) {
  const std::lock_guard lock(mutex_);
  if (load != load_) return false;
  if (!nonce_) nonce_ = ref.nonce;
  return *nonce_ == ref.nonce;
}

void PageOutbox::push(std::uint64_t load, Item item) {
  {
    const std::lock_guard lock(mutex_);
    if (load != load_) return;
    queue_.push_back(std::move(item));
    if (!loaded_ || flush_posted_) return;
    flush_posted_ = true;
  }
  platform::guard_boundary(
      "page outbox", [&] { executor_->post([self = shared_from_this()] { self->flush(); }); },
      [&](const char*) {
        const std::lock_guard lock(mutex_);
        flush_posted_ = false;  // the next push tries again
      });
}

void PageOutbox::flush() {
  std::vector<Item> items;
  PageScript* page = nullptr;
  {
    const std::lock_guard lock(mutex_);
    flush_posted_ = false;
    if (!loaded_) return;  // also once detached
    items.swap(queue_);
    page = page_;
  }
  if (items.empty()) return;
  // One script for the whole turn; runs of channel messages become one batch,
  // and drag events keep their place among them.
  std::string script;
  std::vector<Delivery> batch;
  const auto end_batch = [&] {
    if (batch.empty()) return;
    script += deliver_script(batch);
    batch.clear();
  };
  for (Item& item : items) {
    if (!item.drag) {
      batch.push_back(std::move(item.delivery));
      continue;
    }
    end_batch();
    script += "window.__lmv_drag(" + item.delivery.message + ");";
  }
  end_batch();
  // Only detach() clears the page, and it runs on this thread too.
  page->run_script(script);
}

}  // namespace lumivane::shell
