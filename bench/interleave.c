/* interleave: times commands side by side, run by run.
 *
 *   interleave [-r ROUNDS] [-w WARMUP] [-l LINES] [-b BASELINE] \
 *       -- NAME PROGRAM [ARG...] [-- NAME PROGRAM [ARG...]]...
 *
 * Each round runs every command once, starting one command further along the
 * list each round, so that each command takes every place in the round in
 * turn. Every run has stdin, stdout and stderr on /dev/null; its wall time is
 * taken around posix_spawn (vfork and exec) and wait4, its peak resident set
 * and its CPU time (user and system) from wait4's rusage. WARMUP rounds (default 3) go first, untimed.
 *
 * Before any of that, each command runs once with its output captured, and
 * the lines it wrote to stdout and stderr are counted; with -l, a command
 * that does not write exactly LINES lines to stdout stops the benchmark.
 * A command that fails (exit status not 0, or a signal) stops it too.
 *
 * Prints one row per command: the median wall time, the median over the
 * rounds of the command's time divided by BASELINE's in the same round
 * (BASELINE defaults to the first command), the median peak RSS, the
 * line counts of the captured run and the median CPU time. The columns are
 * separated by spaces:
 *   NAME MEDIAN ms RATIO RSS MiB STDOUT_LINES STDERR_LINES CPU ms
 * and below the rows, the first line each command wrote to stderr, if any.
 *
 * ru_maxrss counts what the child held before exec too, and a vfork child
 * holds this program's memory: linked statically, it is a few hundred KiB,
 * the floor of the RSS column. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct command {
  const char* name;
  char** argv; /* NULL-terminated */
  double* ms;  /* per round */
  double* ratio;
  double* rss_mib;
  double* cpu_ms; /* user and system time */
  long out_lines, err_lines;
  char first_err[160]; /* the first line on stderr */
};

__attribute__((format(printf, 1, 2), noreturn)) static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("interleave: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

/* Counts the lines of what fd holds, and keeps its first line in first. */
static long count_lines(int fd, char* first, size_t first_size) {
  char buf[65536];
  long lines = 0;
  off_t off = 0;
  ssize_t n;
  first[0] = '\0';
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    if (off == 0) {
      size_t i = 0;
      while (i + 1 < first_size && i < (size_t)n && buf[i] != '\n') {
        first[i] = buf[i];
        i++;
      }
      first[i] = '\0';
    }
    for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
    off += n;
  }
  return lines;
}

/* Runs a command once with stdout and stderr on the given descriptors; gives
 * its wall time in ms and its peak RSS in MiB. posix_spawn starts the child
 * without copying this process (vfork), which keeps the part of the time
 * that is not the command's own small. */
static void run(const struct command* c, int out, int err, double* ms, double* rss_mib, double* cpu_ms) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out, 1);
  posix_spawn_file_actions_adddup2(&files, err, 2);

  struct timespec t0, t1;
  struct rusage ru;
  int status;
  pid_t pid;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int e = posix_spawn(&pid, c->argv[0], &files, NULL, c->argv, environ);
  if (e != 0) die("%s: %s", c->argv[0], strerror(e));
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) die("wait4: %s", strerror(errno));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&files);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    char what[64];
    if (WIFEXITED(status))
      snprintf(what, sizeof what, "exit status %d", WEXITSTATUS(status));
    else
      snprintf(what, sizeof what, "signal %d", WTERMSIG(status));
    die("%s ended with %s", c->name, what);
  }
  *ms = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
  *rss_mib = (double)ru.ru_maxrss / 1024.0;
  *cpu_ms = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
            (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, long n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static long number(const char* flag, const char* s) {
  char* end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || errno != 0 || v < 0) die("bad number for %s: %s", flag, s);
  return v;
}

int main(int argc, char** argv) {
  long rounds = 30, warmup = 3, lines = -1;
  const char* baseline = NULL;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) die("missing value for %s", argv[i]);
    if (strcmp(argv[i], "-r") == 0)
      rounds = number("-r", argv[i + 1]);
    else if (strcmp(argv[i], "-w") == 0)
      warmup = number("-w", argv[i + 1]);
    else if (strcmp(argv[i], "-l") == 0)
      lines = number("-l", argv[i + 1]);
    else if (strcmp(argv[i], "-b") == 0)
      baseline = argv[i + 1];
    else
      die("unknown option %s", argv[i]);
  }
  if (rounds < 1) die("-r must be at least 1");

  /* The commands: each "--" starts one, ended by the next "--". */
  struct command* cmds = calloc((size_t)argc, sizeof *cmds);
  int k = 0;
  while (i < argc) {
    argv[i++] = NULL; /* the "--": ends the previous command's argv */
    if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0) die("a command needs a name and a program");
    struct command* c = &cmds[k++];
    c->name = argv[i];
    c->argv = &argv[i + 1];
    c->ms = calloc((size_t)rounds, sizeof(double));
    c->ratio = calloc((size_t)rounds, sizeof(double));
    c->rss_mib = calloc((size_t)rounds, sizeof(double));
    c->cpu_ms = calloc((size_t)rounds, sizeof(double));
    for (i += 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
    }
  }
  if (k == 0) die("no command to run");
  int base = 0;
  if (baseline) {
    for (base = 0; base < k && strcmp(cmds[base].name, baseline) != 0; base++) {
    }
    if (base == k) die("no command is named %s", baseline);
  }

  /* The check run: every verdict came back, or nothing below means much. */
  for (int j = 0; j < k; j++) {
    struct command* c = &cmds[j];
    int out = memfd_create("stdout", MFD_CLOEXEC), err = memfd_create("stderr", MFD_CLOEXEC);
    if (out < 0 || err < 0) die("memfd_create: %s", strerror(errno));
    double ms, rss, cpu;
    run(c, out, err, &ms, &rss, &cpu);
    char ignored[1];
    c->out_lines = count_lines(out, ignored, sizeof ignored);
    c->err_lines = count_lines(err, c->first_err, sizeof c->first_err);
    if (lines >= 0 && c->out_lines != lines) {
      fprintf(stderr, "interleave: %s wrote %ld lines to stdout, not %ld; %ld to stderr, the first: %s\n", c->name,
              c->out_lines, lines, c->err_lines, c->first_err);
      return 1;
    }
    close(out);
    close(err);
  }

  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) die("/dev/null: %s", strerror(errno));
  for (long r = -warmup; r < rounds; r++) {
    for (int j = 0; j < k; j++) {
      struct command* c = &cmds[(r + warmup + j) % k];
      double ms, rss, cpu;
      run(c, null, null, &ms, &rss, &cpu);
      if (r >= 0) {
        c->ms[r] = ms;
        c->rss_mib[r] = rss;
        c->cpu_ms[r] = cpu;
      }
    }
  }

  printf("%-18s %13s %8s %12s %9s %9s %13s\n", "command", "median", "ratio", "peak RSS", "stdout", "stderr",
         "CPU time");
  for (int j = 0; j < k; j++) {
    struct command* c = &cmds[j];
    for (long r = 0; r < rounds; r++) c->ratio[r] = c->ms[r] / cmds[base].ms[r];
  }
  for (int j = 0; j < k; j++) {
    struct command* c = &cmds[j];
    double ratio = median(c->ratio, rounds);
    printf("%-18s %10.3f ms %8.2f %8.2f MiB %9ld %9ld %10.3f ms\n", c->name, median(c->ms, rounds), ratio,
           median(c->rss_mib, rounds), c->out_lines, c->err_lines, median(c->cpu_ms, rounds));
  }
  printf(
      "(%ld rounds after %ld untimed; ratio: median over the rounds of time / %s's time in the same round; "
      "stdout, stderr: lines of the captured run; CPU time: user and system, median)\n",
      rounds, warmup, cmds[base].name);
  for (int j = 0; j < k; j++)
    if (cmds[j].err_lines > 0) printf("first line on stderr of %s: %s\n", cmds[j].name, cmds[j].first_err);
  for (int j = 0; j < k; j++) {
    free(cmds[j].ms);
    free(cmds[j].ratio);
    free(cmds[j].rss_mib);
    free(cmds[j].cpu_ms);
  }
  free(cmds);
  return 0;
}
