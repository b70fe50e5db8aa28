#pragma once
// The helper process that runs LibRaw for RawDecoder, so that a file on which
// LibRaw crashes or aborts costs that file alone.
//
// The first decoder of a process starts the helper: a clean start of this
// very executable (posix_spawn of /proc/self/exe, safe from a process with
// threads), which a constructor of this library catches before main and
// turns into a small fork server. Each decoder asks the server for a session
// over its control socket, handing over one end of a new socket pair; the
// server forks a worker that owns that end (raw/helper/worker.hpp). A worker
// that dies shows as the end of its socket; a server that died is started
// again by the next session. Workers are reaped by the server (SIGCHLD
// ignored there), the server by the decoder's side. The server ends when the
// process that started it does (its control socket closes), and its workers
// with it (a parent-death signal), however stuck they are.

#include <string>
#include <string_view>
#include <utility>

#include "core/support/result.hpp"
#include "raw/error.hpp"
#include "raw/helper/channel.hpp"

namespace lumivane::raw::helper {

/// The names the server and its workers carry (as `ps` shows them).
inline constexpr const char* kServerName = "lmv-raw-server";
inline constexpr const char* kWorkerName = "lmv-raw-worker";

/// The GLIBC_TUNABLES entry the server starts with, from the program's own
/// (`entry`, "GLIBC_TUNABLES=" when it has none): glibc's huge pages for
/// what malloc maps added, unless the entry already sets them. Exposed for
/// the tests.
std::string tunables_with_huge_pages(std::string_view entry);

/// Whether this process runs one thread alone, as the server must to fork
/// freely. Exposed for the tests.
bool single_threaded();

/// A worker process, which the decoder's side kills when a call to it takes
/// too long or is no longer wanted.
class Worker {
 public:
  Worker() = default;
  /// `pidfd` refers to the worker's process; none: a worker that cannot be
  /// killed from here.
  explicit Worker(Fd pidfd) noexcept : pidfd_(std::move(pidfd)) {}

  /// Sends it SIGKILL; nothing when it has ended already. Any thread.
  void kill() const noexcept;
  /// Another handle to the same process (none when this is none).
  Worker share() const;

 private:
  Fd pidfd_;
};

/// A session: the decoder's end of its socket and the worker at the other.
struct Session {
  Fd socket;
  Worker worker;
};

/// A new session with a worker of the helper process. Io with the system's
/// text when the helper cannot be started, the cancelled text when this
/// thread's cancel scope gave up while the server was asked. Any thread.
Result<Session, RawError> start_session();

/// Where start_session takes its sessions from instead of a worker of their
/// own each; none (the default) gives every session its own worker.
using SessionSource = Result<Session, RawError> (*)();
void set_session_source(SessionSource source) noexcept;

/// The body of a second kind of worker that a program adds to the server
/// (the raw fuzz target's resident worker): run in the forked worker on its
/// end of the socket; the worker ends when it returns.
using WorkerBody = void (*)(int socket);

/// Makes `body` the second kind of worker. Only from a constructor of
/// priority 101: the server takes over a start of this executable in a
/// constructor of priority 102, and needs the body by then.
void set_extra_worker(WorkerBody body) noexcept;

/// A new worker of the second kind, as start_session (Io also when no program
/// set one). Any thread.
Result<Session, RawError> start_extra_worker();

}  // namespace lumivane::raw::helper
