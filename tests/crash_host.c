/*
 * The board's host for the crash tests: it starts a program and, beside it,
 * writes SHORTMSG.DAT in its current directory as the host does, on command,
 * so that one strace -f records the program's calls and the host's in the
 * order they really came.
 *
 *   crash_host COMMANDS REPLIES PROGRAM ARGUMENT...
 *
 * COMMANDS and REPLIES are open descriptors. Each line read from COMMANDS is
 * done and then answered on REPLIES with "ok" or "error ERRNO":
 *
 *   post HEX SYNC    open, seek to the end, write the bytes, fsync if SYNC is 1, close
 *   mark INDEX SYNC  open, write -1 into the destination of record INDEX in place
 *   open             open for writing and keep the descriptor (a late writer)
 *   append HEX SYNC  through the kept descriptor: seek to the end, write
 *   close            close the kept descriptor
 *
 * The program is started before anything else is opened, so that it inherits
 * no descriptor of the host's. At the end of COMMANDS the host waits for the
 * program and exits with its status, or 128 + the signal that ended it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { recordSize = 163, destinationAt = 161 };

static const char board[] = "SHORTMSG.DAT";

static int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

/* Decodes HEX in place; returns its bytes, or -1 for a text that is none. */
static long decode(char* hex) {
  size_t length = strlen(hex);
  if (length % 2 != 0) return -1;
  for (size_t at = 0; at < length; at += 2) {
    int high = hexValue(hex[at]), low = hexValue(hex[at + 1]);
    if (high < 0 || low < 0) return -1;
    hex[at / 2] = (char)(high * 16 + low);
  }
  return (long)(length / 2);
}

static int writeAll(int file, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t wrote = write(file, bytes, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return -1;
    bytes += wrote;
    length -= (size_t)wrote;
  }
  return 0;
}

static int appendThrough(int file, char* hex, int sync) {
  long length = decode(hex);
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (lseek(file, 0, SEEK_END) < 0 || writeAll(file, hex, (size_t)length) != 0) return -1;
  return sync ? fsync(file) : 0;
}

static int post(char* hex, int sync) {
  int file = open(board, O_RDWR | O_CLOEXEC);
  if (file < 0) return -1;
  int done = appendThrough(file, hex, sync);
  int error = errno;
  close(file);
  errno = error;
  return done;
}

static int mark(long index, int sync) {
  int file = open(board, O_WRONLY | O_CLOEXEC);
  if (file < 0) return -1;
  int done = -1;
  if (lseek(file, (off_t)index * recordSize + destinationAt, SEEK_SET) >= 0 &&
      writeAll(file, "\xFF\xFF", 2) == 0) {
    done = sync ? fsync(file) : 0;
  }
  int error = errno;
  close(file);
  errno = error;
  return done;
}

static int late = -1;

static int perform(char* line) {
  char* verb = strtok(line, " \n");
  char* first = strtok(NULL, " \n");
  char* second = strtok(NULL, " \n");
  int sync = second != NULL && strcmp(second, "1") == 0;
  if (verb == NULL) {
    errno = EINVAL;
    return -1;
  }
  if (strcmp(verb, "post") == 0 && first != NULL) return post(first, sync);
  if (strcmp(verb, "mark") == 0 && first != NULL) return mark(strtol(first, NULL, 10), sync);
  if (strcmp(verb, "open") == 0) {
    late = open(board, O_RDWR | O_CLOEXEC);
    return late < 0 ? -1 : 0;
  }
  if (strcmp(verb, "append") == 0 && first != NULL) return appendThrough(late, first, sync);
  if (strcmp(verb, "close") == 0) {
    int closed = close(late);
    late = -1;
    return closed;
  }
  errno = EINVAL;
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: crash_host COMMANDS REPLIES PROGRAM ARGUMENT...\n");
    return 2;
  }
  int commands = atoi(argv[1]), replies = atoi(argv[2]);
  pid_t program = fork();
  if (program < 0) return 127;
  if (program == 0) {
    close(commands);
    close(replies);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  FILE* input = fdopen(commands, "r");
  if (input == NULL) return 127;
  char* line = NULL;
  size_t room = 0;
  while (getline(&line, &room, input) > 0) {
    char reply[32];
    int length = perform(line) == 0 ? snprintf(reply, sizeof reply, "ok\n")
                                    : snprintf(reply, sizeof reply, "error %d\n", errno);
    if (writeAll(replies, reply, (size_t)length) != 0) break;
  }
  free(line);
  int status = 0;
  while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
