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
    int fd = floor_send(argv[3 + i], number, argv[2], &sa, sa_len, SOCK_NONBLOCK | SOCK_CLOEXEC, buf);
    if (fd < 0) continue;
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
