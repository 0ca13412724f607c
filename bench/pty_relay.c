/* A serial line between two programs for the benchmarks: two pseudo-terminals
 * whose masters this relay joins, each slave named by a symbolic link.
 *
 *   pty_relay LINK_A LINK_B      (runs until SIGTERM or SIGINT)
 *   pty_relay LINK_A fd:N        (end B: the socket on descriptor N)
 *
 * The programs measured open LINK_A and LINK_B as they would a serial
 * port, or have them as standard input and output; the relay is a process
 * of its own, so it adds no system call to theirs. It holds each slave
 * open itself, so that the bytes a program writes just before it exits
 * (a receiver's last ACK) are not dropped with its last close, and it
 * carries each direction at once, as much as the master gives per read.
 * Both slaves start raw; the programs set them as they wish. With fd:N,
 * end B is a socket that the caller made (a socket pair whose other end
 * is a program's standard input and output): lrzsz's receivers flush their
 * tty's output as they exit, which loses their last ACK on a pty.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { kBufferSize = 65536 };

struct Direction {
  int from;
  int to;
  unsigned char bytes[kBufferSize];
  size_t start;
  size_t end;
  int done; /* its source ended (a socket's peer closed it) */
};

static volatile sig_atomic_t stopping = 0;

static void stop(int signo) {
  (void)signo;
  stopping = 1;
}

/* Opens a pty, makes its slave raw and links LINK to it; answers the
 * master, with the slave (kept open) in *slave. */
static int openEnd(const char *link, int *slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char *name = ptsname(master);
  if (name == NULL) return -1;
  *slave = open(name, O_RDWR | O_NOCTTY);
  if (*slave < 0) return -1;
  struct termios t;
  if (tcgetattr(*slave, &t) != 0) return -1;
  cfmakeraw(&t);
  if (tcsetattr(*slave, TCSANOW, &t) != 0) return -1;
  unlink(link);
  if (symlink(name, link) != 0) return -1;
  return master;
}

/* Moves what is buffered on; answers -1 when the far master failed. */
static int flush(struct Direction *d) {
  while (d->start < d->end) {
    ssize_t n = write(d->to, d->bytes + d->start, d->end - d->start);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    d->start += (size_t)n;
  }
  d->start = d->end = 0;
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LINK_A LINK_B\n", argv[0]);
    return 2;
  }
  int slaveA = -1;
  int slaveB = -1;
  int a = openEnd(argv[1], &slaveA);
  int b = strncmp(argv[2], "fd:", 3) == 0 ? atoi(argv[2] + 3) : openEnd(argv[2], &slaveB);
  if (slaveB < 0 && b >= 0) fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
  if (a < 0 || b < 0) {
    perror("pty_relay");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  static struct Direction ab;
  static struct Direction ba;
  ab.from = a;
  ab.to = b;
  ba.from = b;
  ba.to = a;
  struct Direction *dirs[2] = {&ab, &ba};
  while (!stopping) {
    /* Each master is read while its direction has nothing left over; a
     * direction with bytes left waits for room on its far master. */
    struct pollfd all[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      all[n++] =
          (struct pollfd){dirs[i]->from, dirs[i]->end == 0 && !dirs[i]->done ? POLLIN : 0, 0};
    for (int i = 0; i < 2; ++i)
      if (dirs[i]->end > 0) all[n++] = (struct pollfd){dirs[i]->to, POLLOUT, 0};
    if (poll(all, n, -1) < 0) {
      if (errno == EINTR) continue;
      perror("pty_relay: poll");
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      struct Direction *d = dirs[i];
      if (d->end == 0 && (all[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t got = read(d->from, d->bytes, sizeof d->bytes);
        if (got > 0) d->end = (size_t)got;
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) d->done = 1;
      }
      if (d->end > 0 && flush(d) != 0) {
        perror("pty_relay: write");
        return 1;
      }
    }
  }
  close(slaveA);
  unlink(argv[1]);
  if (slaveB >= 0) {
    close(slaveB);
    unlink(argv[2]);
  }
  return 0;
}
