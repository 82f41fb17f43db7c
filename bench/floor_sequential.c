/* floor_sequential -path SOCKET LIST...: the batches one after another, each
 * framed, sent in one write on a new connection, answered in one read and
 * printed in one write. The floor under vigilc for a single batch. */
#define _GNU_SOURCE
#include "floor.h"

int main(int argc, char** argv) {
  struct sockaddr_un sa;
  socklen_t sa_len;
  floor_parse(argc, argv, &sa, &sa_len);

  for (int i = 3; i < argc; i++) {
    long number = i - 2;
    unsigned char buf[FLOOR_BUFFER];
    int fd = floor_send(argv[i], number, argv[2], &sa, sa_len, SOCK_CLOEXEC, buf);
    if (fd < 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) fprintf(stderr, "batch %ld: could not receive: %s\n", number, strerror(errno));
    close(fd);
    if (n >= 0) floor_print(number, buf, n);
  }
  return 0;
}
