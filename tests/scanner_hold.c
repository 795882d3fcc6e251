/*
 * An on-access scanner for the tests: it holds opens of the files it watches
 * for a while before it lets them through, as a virus scanner does while it
 * reads a file. The open has looked its name up already; it reaches the file
 * (and the file's lease) only once it is let through.
 *
 *   scanner_hold [-t MS | -t MIN-MAX] [-p PERCENT] [-x NAME]... [-s SEED] PATH...
 *
 * A file PATH is watched itself: the file the path leads to now, whatever
 * takes its name later. A directory PATH is watched for the opens of every
 * file in it. An open by a process named NAME (as in /proc/PID/comm; quilldex
 * unless -x is given) goes through at once; of the others, PERCENT (default
 * 100) are held, each for MS milliseconds (default 50) or for a random time
 * from MIN to MAX. The rest go through at once.
 *
 * Prints "ready" once every watch is in place. Where the kernel refuses to
 * hold opens (not root, no fanotify permission events, a file system without
 * them), prints "refused: " and the reason instead, and exits with 77. On
 * SIGTERM or SIGINT it lets every held open through, prints "held H passed P"
 * and exits with 0. It ends with its parent.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { maxPassedNames = 8, statusRefused = 77 };

struct HeldOpen {
  int fd;
  long long until; /* monotonic clock, in nanoseconds */
};

static struct HeldOpen* holds;
static size_t holdCount, holdRoom;
static unsigned long heldOpens, passedOpens;
static int fan = -1;

static void __attribute__((noreturn)) fail(const char* what) {
  fprintf(stderr, "scanner_hold: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* Errors that mean this kernel, file system or user cannot hold opens. */
static void refuseOrFail(const char* what) {
  if (errno == EPERM || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
      errno == ENODEV || errno == EXDEV) {
    printf("refused: %s: %s\n", what, strerror(errno));
    exit(statusRefused);
  }
  fail(what);
}

static void __attribute__((noreturn)) usage(void) {
  fprintf(stderr,
          "usage: scanner_hold [-t MS | -t MIN-MAX] [-p PERCENT] [-x NAME]... "
          "[-s SEED] PATH...\n");
  exit(2);
}

static long long now(void) {
  struct timespec t;

  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static long number(const char* text, long most) {
  char* end;
  long value;

  errno = 0;
  value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > most) usage();
  return value;
}

/* The event's file descriptor is closed at once: a scanner that kept it would
 * count as one more process with the file open. */
static void letThrough(int fd) {
  struct fanotify_response response = {.fd = fd, .response = FAN_ALLOW};

  if (write(fan, &response, sizeof response) != sizeof response) fail("answer");
  close(fd);
}

static int isPassed(pid_t pid, char** passed, int passedCount) {
  char path[64], name[64];
  ssize_t got;
  int fd, i;

  snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
  if ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0) return 0;
  got = read(fd, name, sizeof name - 1);
  close(fd);
  if (got <= 0) return 0;
  name[got] = '\0';
  name[strcspn(name, "\n")] = '\0';
  for (i = 0; i < passedCount; i++)
    if (strcmp(name, passed[i]) == 0) return 1;
  return 0;
}

static void hold(int fd, long long until) {
  if (holdCount == holdRoom) {
    holdRoom = holdRoom ? 2 * holdRoom : 16;
    if ((holds = realloc(holds, holdRoom * sizeof *holds)) == NULL) fail("realloc");
  }
  holds[holdCount].fd = fd;
  holds[holdCount].until = until;
  holdCount++;
  heldOpens++;
}

/* Lets through the holds that are over, or all of them; returns the
 * milliseconds until the next one is over, or -1 when none is left. */
static int releaseHolds(int all) {
  long long t = now(), next = -1;
  size_t i = 0;

  while (i < holdCount) {
    if (all || holds[i].until <= t) {
      letThrough(holds[i].fd);
      holds[i] = holds[--holdCount];
      continue;
    }
    if (next < 0 || holds[i].until < next) next = holds[i].until;
    i++;
  }
  if (next < 0) return -1;
  return (int)((next - t + 999999) / 1000000);
}

int main(int argc, char** argv) {
  char* passed[maxPassedNames];
  int passedCount = 0, percent = 100, option, i, signals;
  long from = 50, to = 50;
  unsigned int seed = 1;
  sigset_t stops;
  char buffer[8192] __attribute__((aligned(__alignof__(struct fanotify_event_metadata))));

  while ((option = getopt(argc, argv, "t:p:x:s:")) != -1) {
    switch (option) {
      case 't': {
        char* dash = strchr(optarg, '-');

        if (dash != NULL) *dash = '\0';
        from = to = number(optarg, INT_MAX / 2);
        if (dash != NULL) to = number(dash + 1, INT_MAX / 2);
        if (to < from) usage();
        break;
      }
      case 'p': percent = (int)number(optarg, 100); break;
      case 'x':
        if (passedCount == maxPassedNames) usage();
        passed[passedCount++] = optarg;
        break;
      case 's': seed = (unsigned int)number(optarg, UINT_MAX); break;
      default: usage();
    }
  }
  if (optind == argc) usage();
  if (passedCount == 0) passed[passedCount++] = "quilldex";
  srandom(seed);
  setvbuf(stdout, NULL, _IOLBF, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, NULL);
  if ((signals = signalfd(-1, &stops, SFD_CLOEXEC)) < 0) fail("signalfd");

  fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) refuseOrFail("fanotify_init");
  for (i = optind; i < argc; i++) {
    struct stat status;
    uint64_t mask = FAN_OPEN_PERM;

    if (stat(argv[i], &status) != 0) fail(argv[i]);
    if (S_ISDIR(status.st_mode)) mask |= FAN_EVENT_ON_CHILD;
    if (fanotify_mark(fan, FAN_MARK_ADD, mask, AT_FDCWD, argv[i]) != 0) refuseOrFail(argv[i]);
  }
  printf("ready\n");

  for (;;) {
    struct pollfd fds[2] = {{fan, POLLIN, 0}, {signals, POLLIN, 0}};
    int wait = releaseHolds(0);
    ssize_t got;

    if (poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    got = read(fan, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fail("read");
    }
    const struct fanotify_event_metadata* event = (const void*)buffer;
    for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) {
        errno = EPROTO;
        fail("event");
      }
      if (event->fd < 0) continue;
      if (!(event->mask & FAN_OPEN_PERM)) {
        close(event->fd);
      } else if (isPassed(event->pid, passed, passedCount) || random() % 100 >= percent) {
        letThrough(event->fd);
        passedOpens++;
      } else {
        long ms = from + (to > from ? random() % (to - from + 1) : 0);

        hold(event->fd, now() + ms * 1000000);
      }
    }
  }
  releaseHolds(1);
  printf("held %lu passed %lu\n", heldOpens, passedOpens);
  return 0;
}
