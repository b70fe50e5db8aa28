#include "fuzz/raw_resident.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "core/support/os_error.hpp"
#include "raw/helper/channel.hpp"
#include "raw/helper/server.hpp"
#include "raw/helper/wire.hpp"
#include "raw/helper/worker.hpp"

namespace lumivane::raw::helper {

namespace {

// Sessions a resident worker takes before a fresh one replaces it, so that
// whatever LibRaw leaks or leaves behind stays bounded over a long run.
constexpr std::size_t kResidentSessions = 1000;

// The resident worker's coverage, in a fuzzing build: the counters that the
// compiler's coverage instrumentation keeps for the whole executable. The
// worker runs this very executable, so its counters line up with the
// decoder's side one for one.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}
std::span<std::uint8_t> coverage_counters() {
  std::uint8_t* const start = __start___sancov_cntrs;
  std::uint8_t* const stop = __stop___sancov_cntrs;
  if (start == nullptr || stop <= start) return {};
  return {start, static_cast<std::size_t>(stop - start)};
}
#else
std::span<std::uint8_t> coverage_counters() { return {}; }
#endif

// The counters of one session, in a sealed memfd; nothing without them.
Fd coverage_of_session() {
  const auto counters = coverage_counters();
  if (counters.empty()) return {};
  auto buffer = make_shared_buffer(counters.size());
  if (!buffer) return {};
  std::memcpy(buffer->mapping.data(), counters.data(), counters.size());
  if (!seal_size(buffer->fd.get())) return {};
  return std::move(buffer->fd);
}

// Adds a session's counters to ours, saturating as the fuzzer's own do.
void add_coverage(int fd) {
  const auto counters = coverage_counters();
  if (counters.empty() || fd < 0) return;
  const auto mapping = map_sealed(fd, counters.size(), false);
  if (!mapping) return;
  const auto* theirs = static_cast<const std::uint8_t*>(mapping->data());
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const unsigned sum = unsigned{counters[i]} + theirs[i];
    counters[i] = static_cast<std::uint8_t>(std::min(sum, 255u));
  }
}

// The resident worker's body: each message on `feed` brings the socket of
// the next session; the answer after it, sent once the session is over and
// its decoder gone, says the worker came through it.
void serve_resident(int feed) {
  while (auto next = receive_message(feed)) {
    if (!next->fd) return;
    const auto counters = coverage_counters();
    std::fill(counters.begin(), counters.end(), std::uint8_t{0});
    serve_session(next->fd.get());
    next->fd = Fd{};
    const Fd coverage = coverage_of_session();
    const std::uint8_t done = static_cast<std::uint8_t>(Answer::Ok);
    if (!send_message(feed, {&done, 1}, coverage.get())) return;
  }
}

// The server forks the resident worker as its second kind of worker; set
// before the server's own constructor can take over a start of this
// executable.
__attribute__((constructor(101))) void add_resident_worker() { set_extra_worker(serve_resident); }

// The decoders' side of the resident worker: its feed, the sessions it has
// not ended yet and those it took, and whether one died since the last
// question.
class Resident {
 public:
  // The next session's socket, handed to the resident worker once it has
  // ended the one before.
  Result<Session, RawError> session() {
    const std::lock_guard lock(mutex_);
    settle();
    if (served_ >= kResidentSessions) feed_ = Session{};  // the worker ends with its feed
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!feed_.socket) {
        auto feed = start_extra_worker();
        if (!feed) return err(std::move(feed).error());
        feed_ = std::move(feed).value();
        served_ = 0;
      }
      auto pair = socket_pair();
      if (!pair) return err(std::move(pair).error());
      if (send_message(feed_.socket.get(), {}, pair->second.get())) {
        ++pending_;
        ++served_;
        return Session{std::move(pair->first), feed_.worker.share()};
      }
      feed_ = Session{};
    }
    return err(RawError::io(os_error_text(ECHILD)));
  }

  void stop() {
    const std::lock_guard lock(mutex_);
    settle();
    feed_ = Session{};  // the worker ends with its feed
    died_ = false;
  }

  bool survived() {
    const std::lock_guard lock(mutex_);
    settle();
    return !std::exchange(died_, false);
  }

 private:
  // Waits for the resident worker to end the sessions handed to it; one that
  // died instead is dropped and noted.
  void settle() {
    while (pending_ > 0) {
      auto done = receive_message(feed_.socket.get());
      if (!done) {
        feed_ = Session{};
        pending_ = 0;
        died_ = true;
        return;
      }
      --pending_;
      add_coverage(done->fd.get());
    }
  }

  std::mutex mutex_;
  Session feed_;
  std::size_t pending_ = 0;
  std::size_t served_ = 0;
  bool died_ = false;
};

Resident& resident() {
  // Never destroyed, as the server's side.
  static Resident* const resident = new Resident;
  return *resident;
}

Result<Session, RawError> resident_session() { return resident().session(); }

}  // namespace

void use_resident_worker(bool on) {
  set_session_source(on ? resident_session : nullptr);
  if (!on) resident().stop();
}

bool resident_worker_survived() { return resident().survived(); }

}  // namespace lumivane::raw::helper
