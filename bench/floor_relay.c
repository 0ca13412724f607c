/* Joins two fresh ptys, unpaced: what one program writes on its end the
 * other reads on its own. It is a process of its own, so it adds no system
 * call to the programs measured on the two ends.
 *
 *   floor_relay PATHFILE
 *
 * writes the two slave paths to PATHFILE (one a line) once both are raw,
 * then carries bytes each way until both ends have been closed after use
 * (or the relay is killed). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

static int open_end(char *path, size_t size) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  if (ptsname_r(m, path, size) != 0) return -1;
  /* Raw on the slave side; a held slave keeps the master from seeing
   * POLLHUP before the program opens it. */
  int s = open(path, O_RDWR | O_NOCTTY);
  if (s < 0) return -1;
  struct termios t;
  tcgetattr(s, &t);
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  return m;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_relay PATHFILE\n");
    return 2;
  }
  char pa[64], pb[64];
  int fd[2] = {open_end(pa, sizeof pa), open_end(pb, sizeof pb)};
  if (fd[0] < 0 || fd[1] < 0) {
    perror("pty");
    return 1;
  }
  FILE *f = fopen(argv[1], "w");
  if (!f) return 1;
  fprintf(f, "%s\n%s\n", pa, pb);
  fclose(f);
  static unsigned char buf[2][65536];
  size_t len[2] = {0, 0}, off[2] = {0, 0};
  for (;;) {
    struct pollfd p[2];
    for (int i = 0; i < 2; ++i) {
      /* Read from end i while nothing of it waits to go to the other end. */
      p[i].fd = fd[i];
      p[i].events = (short)(len[i] == off[i] ? POLLIN : 0);
      if (len[1 - i] > off[1 - i]) p[i].events |= POLLOUT;
    }
    if (poll(p, 2, -1) < 0 && errno != EINTR) return 1;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) && len[i] == off[i]) {
        ssize_t n = read(fd[i], buf[i], sizeof buf[i]);
        if (n > 0) len[i] = (size_t)n, off[i] = 0;
      }
      int o = 1 - i;
      if ((p[o].revents & POLLOUT) && len[i] > off[i]) {
        ssize_t n = write(fd[o], buf[i] + off[i], len[i] - off[i]);
        if (n > 0) off[i] += (size_t)n;
      }
    }
  }
}
