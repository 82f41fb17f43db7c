/* floor_epoll -path SOCKET LIST...: every batch's connection made at once,
 * non-blocking, its frames sent in one write right after connecting; then
 * one epoll loop reads each answer once as it arrives and prints it in one
 * write. The floor under vigilc for many batches. A connection the daemon's
 * full backlog refuses fails its batch at once. */
#define _GNU_SOURCE
#include <sys/epoll.h>
#include <sys/resource.h>

#include "floor.h"

int main(int argc, char** argv) {
  struct sockaddr_un sa;
  socklen_t sa_len;
  floor_parse(argc, argv, &sa, &sa_len);

  /* One descriptor per batch, all open at once. */
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  long batches = argc - 3;
  int* fds = calloc((size_t)batches, sizeof *fds);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (fds == NULL || ep < 0) {
    perror("floor_epoll");
    return 1;
  }

  long waiting = 0;
  for (long i = 0; i < batches; i++) {
    long number = i + 1;
    unsigned char buf[FLOOR_BUFFER];
    long size = floor_frames(argv[3 + i], buf);
    if (size < 0) {
      fprintf(stderr, "batch %ld: the request frames do not fit in %d bytes\n", number, FLOOR_BUFFER);
      continue;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&sa, sa_len) != 0) {
      fprintf(stderr, "batch %ld: could not connect to %s: %s\n", number, argv[2], strerror(errno));
      if (fd >= 0) close(fd);
      continue;
    }
    /* A new socket's send buffer takes the 2 KiB whole. */
    if (write(fd, buf, (size_t)size) != size) {
      fprintf(stderr, "batch %ld: could not send: %s\n", number, strerror(errno));
      close(fd);
      continue;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)i};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      fprintf(stderr, "batch %ld: epoll_ctl: %s\n", number, strerror(errno));
      close(fd);
      continue;
    }
    fds[i] = fd;
    waiting++;
  }

  while (waiting > 0) {
    struct epoll_event events[64];
    int k = epoll_wait(ep, events, 64, -1);
    if (k < 0) {
      if (errno == EINTR) continue;
      perror("floor_epoll: epoll_wait");
      return 1;
    }
    for (int j = 0; j < k; j++) {
      long i = (long)events[j].data.u64;
      unsigned char answer[FLOOR_BUFFER];
      ssize_t n = read(fds[i], answer, sizeof answer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) fprintf(stderr, "batch %ld: could not receive: %s\n", i + 1, strerror(errno));
      close(fds[i]);
      waiting--;
      if (n >= 0) floor_print(i + 1, answer, n);
    }
  }
  close(ep);
  free(fds);
  return 0;
}
