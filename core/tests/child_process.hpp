#pragma once
// Test code run in a forked child: what it answers comes back as text, and
// what it does to the process (a file-size limit, state that cannot be
// undone) ends with it. Header-only, like test_files.hpp.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace lumivane::core::testing {

/// No limit on the size of the files the child writes.
inline constexpr std::uint64_t kNoFileSizeLimit = RLIM_INFINITY;

/// Whether a forked child may start threads: ThreadSanitizer ends such a
/// child of a process that had threads of its own.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kChildMayStartThreads = false;
#elif defined(__has_feature)
inline constexpr bool kChildMayStartThreads = !__has_feature(thread_sanitizer);
#else
inline constexpr bool kChildMayStartThreads = true;
#endif

/// Runs `body` in a forked child and answers the text it answered (an
/// escaping exception answers "exception: " and its text). With a
/// `file_size_limit` the child's files may not grow past that many bytes;
/// SIGXFSZ is ignored there, so a write beyond the limit fails with EFBIG as
/// on a full disk. The child ends with _exit: no destructor of the copied
/// state runs. Throws std::runtime_error when the child cannot be made or
/// ends abnormally. Call it before the test starts threads of its own.
inline std::string in_child(const std::function<std::string()>& body,
                            std::uint64_t file_size_limit = kNoFileSizeLimit) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    try {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{file_size_limit, file_size_limit};
      if (file_size_limit != kNoFileSizeLimit && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        answer = "setrlimit failed";
      } else {
        answer = body();
      }
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + at, answer.size() - at);
      if (n <= 0) ::_exit(2);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child process ended abnormally");
  }
  return answer;
}

}  // namespace lumivane::core::testing
