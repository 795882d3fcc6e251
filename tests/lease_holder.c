/*
 * A file server's lease for the tests: smbd with `kernel oplocks = yes` holds
 * a lease on a file for each client's oplock, and gives it up only once the
 * client has answered the break.
 *
 *   lease_holder [-l write|read] [-a MS|never] [-k MS] [-c] PATH
 *
 * Opens PATH for reading and takes a lease on it, a write lease unless -l read
 * (an exclusive oplock, or a level II one). When another process's open breaks
 * it, the holder waits MS milliseconds (default 50), as for the client's
 * answer, and then releases the lease; with -k it first downgrades a write
 * lease to a read lease and holds that for another MS milliseconds. With
 * -a never it does not answer the break at all, and the kernel's lease-break
 * time runs. The file stays open to the end, or with -c is closed once the
 * lease is let go, as by a client that had closed its handle already.
 *
 * Prints "ready" once the lease is held; where it cannot be had, "refused: "
 * and the reason, and exits with 77. On SIGTERM or SIGINT it prints "breaks B"
 * and exits with 0. It ends with its parent.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

enum { statusRefused = 77 };

static void __attribute__((noreturn)) fail(const char* what) {
  fprintf(stderr, "lease_holder: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void __attribute__((noreturn)) usage(void) {
  fprintf(stderr, "usage: lease_holder [-l write|read] [-a MS|never] [-k MS] [-c] PATH\n");
  exit(2);
}

static long number(const char* text) {
  char* end;
  long value;

  errno = 0;
  value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 3600000) usage();
  return value;
}

static long long now(void) {
  struct timespec t;

  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  int kind = F_WRLCK, downgrade = 0, closing = 0, option, file, signals;
  long answer = 50;
  unsigned long breaks = 0;
  long long due = -1; /* when the next step of the answer is, or -1 */
  sigset_t watched;

  while ((option = getopt(argc, argv, "l:a:k:c")) != -1) {
    switch (option) {
      case 'l':
        if (strcmp(optarg, "write") == 0) {
          kind = F_WRLCK;
        } else if (strcmp(optarg, "read") == 0) {
          kind = F_RDLCK;
        } else {
          usage();
        }
        break;
      case 'a': answer = strcmp(optarg, "never") == 0 ? -1 : number(optarg); break;
      case 'k':
        downgrade = 1;
        answer = number(optarg);
        break;
      case 'c': closing = 1; break;
      default: usage();
    }
  }
  if (optind != argc - 1) usage();
  setvbuf(stdout, NULL, _IOLBF, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  sigemptyset(&watched);
  sigaddset(&watched, SIGIO);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigprocmask(SIG_BLOCK, &watched, NULL);
  if ((signals = signalfd(-1, &watched, SFD_CLOEXEC)) < 0) fail("signalfd");

  if ((file = open(argv[optind], O_RDONLY | O_CLOEXEC)) < 0) fail(argv[optind]);
  /* With a signal set, the break's signal names the descriptor. */
  if (fcntl(file, F_SETSIG, SIGIO) != 0) fail("F_SETSIG");
  /* A program started a moment ago may still hold a copy of another's
   * descriptor of the file, which a write lease waits out. */
  for (int tries = 0; fcntl(file, F_SETLEASE, kind) != 0; tries++) {
    if (errno == EAGAIN && tries < 1000) {
      usleep(1000);
      continue;
    }
    if (errno == EACCES || errno == EINVAL || errno == EAGAIN) {
      printf("refused: F_SETLEASE: %s\n", strerror(errno));
      return statusRefused;
    }
    fail("F_SETLEASE");
  }
  printf("ready\n");

  for (;;) {
    struct pollfd wait = {signals, POLLIN, 0};
    struct signalfd_siginfo signal;
    int timeout = due < 0 ? -1 : (int)(due > now() ? due - now() : 0);

    if (poll(&wait, 1, timeout) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (wait.revents == 0) {
      /* The client has answered: give the lease up, or the first half of it. */
      if (downgrade && fcntl(file, F_GETLEASE) == F_WRLCK) {
        if (fcntl(file, F_SETLEASE, F_RDLCK) != 0) fail("downgrade");
        due = now() + answer;
      } else {
        if (fcntl(file, F_SETLEASE, F_UNLCK) != 0) fail("release");
        if (closing) close(file);
        due = -1;
      }
      continue;
    }
    if (read(signals, &signal, sizeof signal) != sizeof signal) fail("signalfd read");
    if (signal.ssi_signo != SIGIO) break;
    if ((int)signal.ssi_fd != file) continue;
    breaks++;
    if (answer >= 0 && due < 0) due = now() + answer;
  }
  printf("breaks %lu\n", breaks);
  return 0;
}
