#include "raw/helper/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/os_error.hpp"
#include "raw/cancel.hpp"
#include "raw/helper/wire.hpp"
#include "raw/helper/worker.hpp"
#include "raw/local_decoder.hpp"

extern char** environ;

namespace lumivane::raw::helper {
namespace {

// The environment entry that turns a start of this executable into the
// server, with the number of its control descriptor.
constexpr const char* kServerMarker = "LUMIVANE_RAW_HELPER";
// The server's end of its control socket in the started executable.
constexpr int kControlFd = 3;
// The camera-raw library's buffers are the size of a frame and fresh for
// every file: with transparent huge pages for what malloc maps, filling one
// takes a fault for every 2 MiB instead of every page, which on a virtual
// machine costs about as much as the unpacking itself. Set in the server's
// environment, as the C library reads it only at start; each worker still
// turns them off while the kernel has no free blocks for them.
constexpr const char* kTunables = "GLIBC_TUNABLES=";
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";

// What the server is asked to fork: a worker for one session, or one of the
// second kind a program added.
constexpr std::uint8_t kOneSession = 0;
constexpr std::uint8_t kExtra = 1;

// How long the server may take to answer that it forked a worker: a fork of
// a small single-threaded process, so a server that has not answered by then
// is stuck and is replaced.
constexpr std::chrono::seconds kServerAnswer{10};

// Plain pointers, set before main (the extra body) or from any thread.
WorkerBody extra_worker = nullptr;
std::atomic<SessionSource> session_source{nullptr};

}  // namespace

std::string tunables_with_huge_pages(std::string_view entry) {
  std::string out(entry);
  if (out.find("glibc.malloc.hugetlb=") != std::string::npos) return out;
  if (out.size() > std::strlen(kTunables)) out += ':';
  out += kHugePages;
  return out;
}

void set_extra_worker(WorkerBody body) noexcept { extra_worker = body; }

bool single_threaded() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  std::size_t threads = 0;
  for (; !ec && tasks != std::filesystem::directory_iterator(); tasks.increment(ec)) ++threads;
  return !ec && threads == 1;
}

// Through syscall: glibc 2.36's <sys/pidfd.h> declares its wrappers without
// C linkage for C++.
void Worker::kill() const noexcept {
  if (pidfd_) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

Worker Worker::share() const {
  if (!pidfd_) return {};
  return Worker(Fd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0)));
}

void set_session_source(SessionSource source) noexcept { session_source.store(source); }

// ---------------------------------------------------------------------------
// The server: one per process that decodes raw files.

namespace {

// The forked worker's first steps: it ends with the server, which ends with
// the program, even while LibRaw loops or the worker is stopped. A server
// that ended before the death signal was set is caught by its pid: the
// worker then has another parent already.
void follow_server(pid_t server) {
  ::prctl(PR_SET_NAME, kWorkerName);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != server) ::_exit(0);
}

// Tells the decoder's side the worker it forked, as a pidfd its side can kill
// (none when the fork or the pidfd failed).
void answer_forked(int control, pid_t pid) {
  const Fd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  const std::uint8_t forked = static_cast<std::uint8_t>(pid > 0 ? Answer::Ok : Answer::Failed);
  (void)send_message(control, {&forked, 1}, pidfd.get());
}

[[noreturn]] void serve(int control) {
  // No death signal: it would follow the thread that started the server,
  // not the process. The server ends when its control socket does, which
  // the kernel closes when the process that started it ends, however.
  ::prctl(PR_SET_NAME, kServerName);
  // Workers are reaped by the kernel; a vanished peer is an error, not a
  // signal.
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Once here rather than in every worker.
  prepare_decoders();
  // After fork in a process with threads, only async-signal-safe calls are
  // allowed: a thread some library started before main would make every
  // worker a gamble. Refused, every session fails instead.
  if (!single_threaded()) {
    std::fputs("lmv-raw-server: more than one thread; no camera-raw workers\n", stderr);
    ::_exit(1);
  }
  const pid_t server = ::getpid();
  while (auto request = receive_message(control)) {
    const bool extra = request->bytes.size() == 1 && request->bytes[0] == kExtra;
    // No session, or not a kind this executable has: its end closes here.
    if (!request->fd || (extra && extra_worker == nullptr)) {
      answer_forked(control, -1);
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(control);
      follow_server(server);
      if (extra) {
        extra_worker(request->fd.get());
      } else {
        serve_session(request->fd.get());
      }
      ::_exit(0);
    }
    // On a failed fork the session's end closes here, which its decoder sees.
    answer_forked(control, pid);
  }
  ::_exit(0);
}

// Runs before main in a start of this executable that carries the marker,
// and never returns there; any other start goes on untouched. After the
// constructors of priority 101, which may add a kind of worker.
__attribute__((constructor(102))) void serve_when_asked() {
  const char* marker = std::getenv(kServerMarker);
  if (marker == nullptr) return;
  int control = -1;
  if (std::sscanf(marker, "%d", &control) != 1 || control != kControlFd) return;
  struct stat st {};
  if (::fstat(control, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::unsetenv(kServerMarker);
  serve(control);
}

// The server as the decoders' side sees it.
class Server {
 public:
  // A new worker of the kind asked for, and our end of its socket; restarts
  // a server that died or got stuck once.
  Result<Session, RawError> fork_worker(std::uint8_t kind) {
    if (cancel_requested()) return err(RawError::decode(kHelperCancelled));
    const std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!alive()) {
        if (auto started = start(); !started) return err(std::move(started).error());
      }
      auto pair = socket_pair();
      if (!pair) return err(std::move(pair).error());
      if (send_message(control_.get(), {&kind, 1}, pair->second.get())) {
        const auto waited =
            await_message(control_.get(), std::chrono::steady_clock::now() + kServerAnswer);
        if (waited == Awaited::Cancelled) {
          stop();  // its answer, when it comes, would be taken for the next one's
          return err(RawError::decode(kHelperCancelled));
        }
        auto answer = waited == Awaited::Ready ? receive_message(control_.get()) : std::nullopt;
        if (answer && answer->bytes.size() == 1) {
          if (answer->bytes[0] != static_cast<std::uint8_t>(Answer::Ok)) break;
          return Session{std::move(pair->first), Worker(std::move(answer->fd))};
        }
      }
      stop();
    }
    return err(RawError::io(os_error_text(ECHILD)));
  }

 private:
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // Gone (reaped now, or by someone else).
    pid_ = -1;
    control_ = Fd{};
    return false;
  }

  void stop() {
    control_ = Fd{};
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  Result<void, RawError> start() {
    auto pair = socket_pair();
    if (!pair) return err(std::move(pair).error());
    Fd ours = std::move(pair->first);
    Fd theirs = std::move(pair->second);
    // dup2 onto itself would keep close-on-exec.
    if (theirs.get() == kControlFd) theirs = Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    const std::string marker = std::string(kServerMarker) + "=" + std::to_string(kControlFd);
    std::string tunables = tunables_with_huge_pages(kTunables);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with(kServerMarker)) continue;
      if (entry.starts_with(kTunables)) {
        tunables = tunables_with_huge_pages(entry);
        continue;
      }
      env.push_back(*e);
    }
    env.push_back(const_cast<char*>(marker.c_str()));
    env.push_back(tunables.data());
    env.push_back(nullptr);
    char name[] = "lumivane-raw-helper";
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kControlFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kControlFd + 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(RawError::io(os_error_text(rc)));
    pid_ = pid;
    control_ = std::move(ours);
    return Ok{};
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  Fd control_;
};

Server& server() {
  // Never destroyed: the process ends with _exit while decodes may run, and
  // the server ends with it.
  static Server* const server = new Server;
  return *server;
}

}  // namespace

Result<Session, RawError> start_session() {
  if (const SessionSource source = session_source.load()) return source();
  return server().fork_worker(kOneSession);
}

Result<Session, RawError> start_extra_worker() { return server().fork_worker(kExtra); }

}  // namespace lumivane::raw::helper
