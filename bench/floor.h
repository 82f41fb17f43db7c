/* What the two floor clients (floor_sequential.c, floor_epoll.c) share: the
 * command line, the request frames of a batch, and the report lines of an
 * answer. They are the least a client of the daemon's protocol has to do, in
 * plain C, for the benchmarks to set vigilc against.
 *
 * A request frame is the kind byte 0 (REQUEST), the length of the encoded
 * RequestPhase as 4 bytes big-endian, then the RequestPhase: every field
 * empty or zero but the client address and server_port 80. An answer is
 * response frames back to back, each a 4-byte big-endian length and an
 * encoded Response. */
#ifndef VIGILC_BENCH_FLOOR_H
#define VIGILC_BENCH_FLOOR_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The most a batch sends, and the most of its answer that is read. */
#define FLOOR_BUFFER 2048
/* Room for the report lines of one answer: a frame takes at least 4 bytes
 * and its line at most about 90 bytes plus its ip. */
#define FLOOR_REPORT (FLOOR_BUFFER / 4 * 96 + FLOOR_BUFFER)

/* The RequestPhase around the client address: fields 1 and 2, the tag of
 * field 3 (then the address's length and bytes), and fields 4 to 20. */
static const unsigned char request_head[] = {0x0a, 0x00, 0x12, 0x00, 0x1a};
static const unsigned char request_tail[] = {
    0x20, 0x00, 0x2a, 0x00, 0x30, 0x50, 0x3a, 0x00, 0x42, 0x00, 0x4a, 0x00, 0x52, 0x00, 0x5a, 0x00, 0x6a, 0x00, 0x72,
    0x00, 0x7a, 0x00, 0x82, 0x01, 0x00, 0x8a, 0x01, 0x00, 0x90, 0x01, 0x00, 0x98, 0x01, 0x00, 0xa2, 0x01, 0x00};

/* The socket address, from "-path SOCKET LIST...". Exits on a bad command
 * line; with no LIST, says so and exits 0, as vigilc does. */
static void floor_parse(int argc, char** argv, struct sockaddr_un* sa, socklen_t* len) {
  if (argc < 3 || strcmp(argv[1], "-path") != 0) {
    fprintf(stderr, "usage: %s -path SOCKET LIST...\n", argv[0]);
    exit(2);
  }
  if (argc == 3) {
    fputs("No IP addresses to check. Exit\n", stderr);
    exit(0);
  }
  size_t n = strlen(argv[2]);
  if (n >= sizeof sa->sun_path) {
    fprintf(stderr, "%s: socket path too long\n", argv[0]);
    exit(2);
  }
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  memcpy(sa->sun_path, argv[2], n);
  *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
}

static void put_be32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static uint32_t get_be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Writes the request frames of the comma-separated addresses in list into
 * buf. Gives their size, or -1 if an address is 128 bytes or longer or the
 * frames do not fit in FLOOR_BUFFER bytes. */
static long floor_frames(const char* list, unsigned char* buf) {
  size_t size = 0;
  for (;;) {
    const char* comma = strchr(list, ',');
    size_t n = comma ? (size_t)(comma - list) : strlen(list);
    size_t length = sizeof request_head + 1 + n + sizeof request_tail;
    if (n >= 128 || size + 5 + length > FLOOR_BUFFER) return -1;
    unsigned char* p = buf + size;
    p[0] = 0;
    put_be32(p + 1, (uint32_t)length);
    p += 5;
    memcpy(p, request_head, sizeof request_head);
    p += sizeof request_head;
    *p++ = (unsigned char)n;
    memcpy(p, list, n);
    p += n;
    memcpy(p, request_tail, sizeof request_tail);
    size += 5 + length;
    if (!comma) return (long)size;
    list = comma + 1;
  }
}

static int read_varint(const unsigned char** p, const unsigned char* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *p < end; shift += 7) {
    unsigned char b = *(*p)++;
    *v |= (uint64_t)(b & 0x7f) << shift;
    if (b < 0x80) return 1;
  }
  return 0;
}

/* Frames the addresses of list into buf (FLOOR_BUFFER bytes), connects to
 * the socket with a socket of the given type flags and sends the frames in
 * one write. Gives the connection, or -1 after one line on stderr. */
static int floor_send(const char* list, long number, const char* path, const struct sockaddr_un* sa, socklen_t sa_len,
                      int flags, unsigned char* buf) {
  long size = floor_frames(list, buf);
  if (size < 0) {
    fprintf(stderr, "batch %ld: the request frames do not fit in %d bytes\n", number, FLOOR_BUFFER);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | flags, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)sa, sa_len) != 0) {
    fprintf(stderr, "batch %ld: could not connect to %s: %s\n", number, path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  /* A new socket's send buffer takes the 2 KiB whole. */
  if (write(fd, buf, (size_t)size) != size) {
    fprintf(stderr, "batch %ld: could not send: %s\n", number, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

/* Writes into report one line per response frame of the n bytes of answer.
 * Gives the length of the lines, or -1 if a frame is cut short or does not
 * decode. */
static long floor_report(long number, const unsigned char* answer, size_t n, char* report) {
  long size = 0;
  size_t o = 0;
  if (n < 4) return -1;
  while (o < n) {
    if (n - o < 4 || get_be32(answer + o) > n - o - 4) return -1;
    const unsigned char* p = answer + o + 4;
    const unsigned char* end = p + get_be32(answer + o);
    o = (size_t)(end - answer);

    int32_t status = 0, action = 0;
    const unsigned char* ip = p;
    uint64_t ip_size = 0;
    while (p < end) {
      uint64_t key, v;
      if (!read_varint(&p, end, &key)) return -1;
      switch (key & 7) {
        case 0:
          if (!read_varint(&p, end, &v)) return -1;
          if (key >> 3 == 2)
            status = (int32_t)v;
          else if (key >> 3 == 3)
            action = (int32_t)v;
          break;
        case 1:
          if (end - p < 8) return -1;
          p += 8;
          break;
        case 2:
          if (!read_varint(&p, end, &v) || v > (uint64_t)(end - p)) return -1;
          if (key >> 3 == 5) {
            ip = p;
            ip_size = v;
          }
          p += v;
          break;
        case 5:
          if (end - p < 4) return -1;
          p += 4;
          break;
        default: return -1;
      }
    }
    size += sprintf(report + size, "Response(%ld) -> ip: \"%.*s\", status: %d, action: %d\n", number, (int)ip_size,
                    (const char*)ip, (int)status, (int)action);
  }
  return size;
}

/* Decodes the answer of batch number and writes its lines in one write, or
 * one line on stderr if it does not decode. */
static void floor_print(long number, const unsigned char* answer, ssize_t n) {
  static char report[FLOOR_REPORT];
  long size = n < 0 ? -1 : floor_report(number, answer, (size_t)n, report);
  if (size < 0) {
    fprintf(stderr, "batch %ld: the answer does not decode\n", number);
    return;
  }
  const char* p = report;
  while (size > 0) {
    ssize_t w = write(STDOUT_FILENO, p, (size_t)size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    size -= w;
  }
}

#endif
