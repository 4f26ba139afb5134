/* Small helpers shared by the benchmark load tools (single-file C programs,
 * built by bench/run.sh with cc -O2). Everything here talks to loopback only. */
#ifndef TW_BENCH_COMMON_H
#define TW_BENCH_COMMON_H

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

static inline int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline void die(const char *what) {
  fprintf(stderr, "%s: %s\n", what, strerror(errno));
  exit(1);
}

/* Parses "A.B.C.D:PORT" (or ":PORT" / "PORT" for 127.0.0.1). Only loopback
 * addresses are accepted: these tools must never send anywhere else. */
static inline struct sockaddr_in parse_addr(const char *text) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  char host[64] = "127.0.0.1";
  const char *colon = strrchr(text, ':');
  const char *port = text;
  if (colon) {
    size_t n = (size_t)(colon - text);
    if (n > 0 && n < sizeof host) {
      memcpy(host, text, n);
      host[n] = 0;
    }
    port = colon + 1;
  }
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", text);
    exit(2);
  }
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "refusing non-loopback address %s\n", text);
    exit(2);
  }
  long p = strtol(port, NULL, 10);
  if (p < 1 || p > 65535) {
    fprintf(stderr, "bad port in %s\n", text);
    exit(2);
  }
  sa.sin_port = htons((uint16_t)p);
  return sa;
}

/* Source address 127.0.0.(base+i%span): spreads client connections over
 * several loopback addresses so the client side never runs out of ports. */
static inline void bind_loopback_source(int fd, int base, int i, int span) {
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  struct sockaddr_in src;
  memset(&src, 0, sizeof src);
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | (uint32_t)(base + (span > 0 ? i % span : 0)));
  src.sin_port = 0;
  if (bind(fd, (struct sockaddr *)&src, sizeof src) != 0) die("bind source");
}

static inline void set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

static inline void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static inline void set_bufs(int fd, int bytes) {
  /* FORCE variants work as root and pass the sysctl caps; fall back. */
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

static inline void raise_nofile(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

static volatile sig_atomic_t g_stop = 0;
static void on_stop_signal(int sig) {
  (void)sig;
  g_stop = 1;
}
static inline void install_stop_handlers(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGUSR1, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);
}

static inline int cmp_i64(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return (x > y) - (x < y);
}

/* Value at quantile q (0..1) of a sorted array. */
static inline int64_t quantile(const int64_t *v, size_t n, double q) {
  if (n == 0) return 0;
  size_t i = (size_t)(q * (double)(n - 1) + 0.5);
  if (i >= n) i = n - 1;
  return v[i];
}

#endif
