/* A plain C host of the shared serial-port library: it opens a pty, a TCP
 * bridge (a listener of its own on 127.0.0.1) and its own standard streams
 * (pipes put in their place for the test), moves bytes both ways through
 * the operations and closes each port right after the last write, then
 * checks that the far end got every byte. Exit status 0 means all passed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <portsvc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define SENT 4096

static int failures = 0;

static void check(int ok, const char *what, int16_t port) {
  if (ok) return;
  char why[200];
  PortErrorText(port, why, sizeof why);
  fprintf(stderr, "FAILED: %s (%s)\n", what, why);
  ++failures;
}

/* Reads exactly n bytes from fd, waiting at most 5 s for each piece. */
static size_t readFar(int fd, uint8_t *buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t r = read(fd, buffer + got, n - got);
    if (r <= 0) break;
    got += (size_t)r;
  }
  return got;
}

/* Takes n bytes from the port, sleeping in PortWait between tries. */
static size_t readPort(int16_t port, uint8_t *buffer, size_t n) {
  size_t got = 0;
  for (int tries = 0; got < n && tries < 100; ++tries) {
    int16_t c;
    while (got < n && (c = PortGetByte(port)) >= 0) buffer[got++] = (uint8_t)c;
    if (got < n) PortWait(50);
  }
  return got;
}

/* The far end writes "ping", the port answers with SENT pattern bytes and
 * closes at once; the far end must read them all. */
static void exchange(int16_t port, const char *name, int farWrite, int farRead) {
  uint8_t in[4];
  check(write(farWrite, "ping", 4) == 4, "far end writes", port);
  check(readPort(port, in, 4) == 4 && memcmp(in, "ping", 4) == 0, name, port);

  static uint8_t out[SENT];
  static uint8_t back[SENT];
  for (int i = 0; i < SENT; ++i) out[i] = (uint8_t)(i * 7 + i / 256);
  check(PortWriteBlock(port, out, SENT - 1) == SENT - 1, "PortWriteBlock", port);
  check(PortPutByte(port, out[SENT - 1]) == out[SENT - 1], "PortPutByte", port);
  check(PortClose(port) == 0, "PortClose", port);
  check(readFar(farRead, back, SENT) == SENT && memcmp(out, back, SENT) == 0, name, port);
}

static void overPty(void) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    check(0, "a pty to test with", 0);
    return;
  }
  check(PortOpen(0, ptsname(master), 115200) == 0, "PortOpen of the pty", 0);
  exchange(0, "pty", master, master);
  close(master);
}

static void overTcp(void) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr *)&a, &length) != 0) {
    check(0, "a listener to test with", 1);
    return;
  }
  char device[64];
  snprintf(device, sizeof device, "socket://127.0.0.1:%d", ntohs(a.sin_port));
  check(PortOpen(1, device, 0) == 0, "PortOpen of the TCP bridge", 1);
  int peer = accept(listener, NULL, NULL);
  exchange(1, "tcp", peer, peer);
  uint8_t extra;
  check(read(peer, &extra, 1) == 0, "the TCP stream ends after the last byte", 1);
  close(peer);
  close(listener);
}

static void overStandardStreams(void) {
  int in[2];
  int out[2];
  int savedIn = dup(STDIN_FILENO);
  int savedOut = dup(STDOUT_FILENO);
  fflush(stdout);
  if (pipe(in) != 0 || pipe(out) != 0 || savedIn < 0 || savedOut < 0) {
    check(0, "pipes to test with", 2);
    return;
  }
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  close(in[0]);
  close(out[1]);
  check(PortOpen(2, "-", 0) == 0, "PortOpen of the standard streams", 2);
  exchange(2, "stdio", in[1], out[0]);
  dup2(savedIn, STDIN_FILENO);
  dup2(savedOut, STDOUT_FILENO);
  close(savedIn);
  close(savedOut);
  close(in[1]);
  close(out[0]);
}

int main(void) {
  overPty();
  overTcp();
  overStandardStreams();
  if (failures == 0) printf("pty, TCP and standard streams: every byte arrived\n");
  return failures == 0 ? 0 : 1;
}
