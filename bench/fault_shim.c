// fault_shim: loaded with LD_PRELOAD into a dynamically linked program, it
// counts the program's socket() and connect() calls and can make socket()
// fail for a while, as a system out of file table entries would.
//
//   FAULT_SHIM_COUNTS=FILE      keep the counts in FILE (created, or reset if
//                               it exists, when the program starts): five
//                               unsigned 64-bit integers in the machine's byte
//                               order, in this order: socket() calls, socket()
//                               failures, connect() calls, connect() failures,
//                               connect() failures with EAGAIN. The file is
//                               mapped shared, so the counts are there as they
//                               stand even when the program is killed with
//                               SIGKILL, and can be read while it runs. Unset:
//                               nothing is counted, and no file is made.
//   FAULT_SHIM_ENFILE=FROM:MS   from the FROM-th socket() call on (from 1), for
//                               MS milliseconds from that call (the monotonic
//                               clock), socket() fails with ENFILE without
//                               making a socket; later calls go through.
//
// A program linked statically loads no preloaded library: its counts file is
// never made.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kSocketCalls, kSocketFailures, kConnectCalls, kConnectFailures, kConnectEagain, kCounts };

typedef int (*SocketFn)(int, int, int);
typedef int (*ConnectFn)(int, const struct sockaddr*, socklen_t);

static SocketFn realSocket;
static ConnectFn realConnect;
static uint64_t* counts;  // kCounts of them, in the mapped file; NULL: not counting

static uint64_t enfileFrom;  // 0: no fault
static int64_t enfileMs;
static uint64_t socketCalls;
static int64_t enfileStartNs;  // set by the FROM-th call

static void Count(int which) {
  if (counts != NULL) __atomic_fetch_add(&counts[which], 1, __ATOMIC_RELAXED);
}

static int64_t NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A decimal number that fills [s, end), or -1.
static int64_t Decimal(const char* s, const char* end) {
  if (s == end) return -1;
  int64_t v = 0;
  for (; s != end; ++s) {
    if (*s < '0' || *s > '9' || v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (*s - '0');
  }
  return v;
}

static void ParseEnfile(const char* value) {
  const char* colon = value;
  while (*colon != '\0' && *colon != ':') ++colon;
  if (*colon != ':') return;
  const char* end = colon + 1;
  while (*end != '\0') ++end;
  const int64_t from = Decimal(value, colon), ms = Decimal(colon + 1, end);
  if (from <= 0 || ms < 0) return;
  enfileFrom = (uint64_t)from;
  enfileMs = ms;
}

static void MapCounts(const char* path) {
  const size_t size = kCounts * sizeof(uint64_t);
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, 0) == 0 && ftruncate(fd, (off_t)size) == 0) {
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counts = p;
  }
  close(fd);
}

static void Init(void) {
  realSocket = (SocketFn)dlsym(RTLD_NEXT, "socket");
  realConnect = (ConnectFn)dlsym(RTLD_NEXT, "connect");
}

__attribute__((constructor)) static void Start(void) {
  Init();
  const char* path = getenv("FAULT_SHIM_COUNTS");
  if (path != NULL && *path != '\0') MapCounts(path);
  const char* enfile = getenv("FAULT_SHIM_ENFILE");
  if (enfile != NULL) ParseEnfile(enfile);
}

// Whether this socket() call, the n-th, is one to fail.
static int Faulted(uint64_t n) {
  if (enfileFrom == 0 || n < enfileFrom) return 0;
  if (n == enfileFrom) __atomic_store_n(&enfileStartNs, NowNs(), __ATOMIC_RELAXED);
  const int64_t start = __atomic_load_n(&enfileStartNs, __ATOMIC_RELAXED);
  return start != 0 && NowNs() - start < enfileMs * 1000000;
}

int socket(int domain, int type, int protocol) {
  if (realSocket == NULL) Init();
  Count(kSocketCalls);
  int fd;
  if (Faulted(__atomic_add_fetch(&socketCalls, 1, __ATOMIC_RELAXED))) {
    errno = ENFILE;
    fd = -1;
  } else {
    fd = realSocket(domain, type, protocol);
  }
  if (fd < 0) Count(kSocketFailures);
  return fd;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (realConnect == NULL) Init();
  Count(kConnectCalls);
  const int r = realConnect(fd, addr, len);
  if (r != 0) {
    const int err = errno;
    Count(kConnectFailures);
    if (err == EAGAIN) Count(kConnectEagain);
    errno = err;
  }
  return r;
}
