/* Runs a program and writes what the kernel counted for it alone, for
 * lean_table.py:
 *
 *   measure OUT PROGRAM [ARG...]
 *
 * OUT gets "user_seconds system_seconds peak_rss_kib exit_code" from
 * wait4. A small C program of its own forks the child, so the peak RSS is
 * the program's and not that of a larger parent (a Python interpreter's
 * pages count in its child's peak until the exec). Exits as the program
 * did.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("measure: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    perror("measure: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) < 0) {
    perror("measure: wait4");
    return 2;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE *out = fopen(argv[1], "w");
  if (out == NULL) {
    perror("measure: OUT");
    return 2;
  }
  fprintf(out, "%ld.%06ld %ld.%06ld %ld %d\n", (long)usage.ru_utime.tv_sec,
          (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec,
          usage.ru_maxrss, code);
  fclose(out);
  return code;
}
