// Runs a piece of a test in a forked child, for code that works on the
// process's own standard input and output. The child reports through its
// exit status (0 = passed) and writes what failed to standard error.
#ifndef TESTS_SUPPORT_LINES_CHILD_H
#define TESTS_SUPPORT_LINES_CHILD_H

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// In a child body: fail with the line and the condition.
#define CHILD_CHECK(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                           \
    }                                                                                     \
  } while (0)

namespace lines {

// Forks; the child runs body and exits with its answer. A child that is
// still running after 30 s is ended by its alarm.
inline pid_t forkChild(const std::function<int()> &body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    int rc = body();
    ::_exit(rc);
  }
  return pid;
}

// Waits at most timeoutMs for the child to end (killing it after that).
// Answers its exit status, 128 + signal for a child ended by a signal, or
// -1 when it had to be killed.
inline int waitChild(pid_t pid, int timeoutMs) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, timeoutMs) > 0;
    ::close(pidfd);
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (!ended) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace lines

#endif
