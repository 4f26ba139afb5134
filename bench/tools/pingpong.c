/* Ping-pong latency on one TCP connection: send S bytes, wait for the S-byte
 * echo, repeat; prints round-trip percentiles in microseconds.
 *
 *   pingpong -c 127.0.0.1:PORT [-n iterations] [-d maxseconds] [-s 1] [-w warmup]
 *
 * Prints: n=N p50=.. p90=.. p99=.. p999=.. max=.. mean=.. (microseconds) and
 * trips=T, every round trip made including the warm-up ones (what a relay's
 * CPU time is divided by). */
#include "common.h"

int main(int argc, char **argv) {
  const char *target = NULL;
  long iters = 100000, warm = 1000;
  double max_secs = 10;
  int size = 1, opt;
  while ((opt = getopt(argc, argv, "c:n:d:s:w:")) != -1) {
    switch (opt) {
      case 'c': target = optarg; break;
      case 'n': iters = atol(optarg); break;
      case 'd': max_secs = atof(optarg); break;
      case 's': size = atoi(optarg); break;
      case 'w': warm = atol(optarg); break;
      default: target = NULL; optind = argc; break;
    }
  }
  if (!target || iters < 1 || size < 1 || size > 65536) {
    fprintf(stderr, "usage: pingpong -c 127.0.0.1:PORT [-n 100000] [-d 10] [-s 1] [-w 1000]\n");
    return 2;
  }
  install_stop_handlers();
  struct sockaddr_in sa = parse_addr(target);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  set_nodelay(fd);
  struct timeval tv = {.tv_sec = 5};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("connect");
  char *buf = malloc((size_t)size), *msg = malloc((size_t)size);
  memset(msg, 'p', (size_t)size);
  int64_t *lat = malloc(sizeof(int64_t) * (size_t)iters);
  long n = 0, trips = 0;
  int64_t t0 = now_ns(), end = t0 + (int64_t)(max_secs * 1e9);
  for (long i = 0; i < warm + iters && !g_stop; i++) {
    int64_t s = now_ns();
    if (s > end) break;
    if (write(fd, msg, (size_t)size) != size) die("write");
    int got = 0;
    while (got < size) {
      ssize_t r = read(fd, buf + got, (size_t)(size - got));
      if (r <= 0) {
        fprintf(stderr, "pingpong: read failed after %ld round trips: %s\n", i,
                r == 0 ? "connection closed" : strerror(errno));
        return 1;
      }
      got += (int)r;
    }
    ++trips;
    if (i >= warm) lat[n++] = now_ns() - s;
  }
  close(fd);
  if (n == 0) {
    fprintf(stderr, "pingpong: no samples\n");
    return 1;
  }
  qsort(lat, (size_t)n, sizeof lat[0], cmp_i64);
  double sum = 0;
  for (long i = 0; i < n; i++) sum += (double)lat[i];
  printf("n=%ld p50=%.1f p90=%.1f p99=%.1f p999=%.1f max=%.1f mean=%.1f trips=%ld\n", n,
         quantile(lat, (size_t)n, 0.50) / 1e3, quantile(lat, (size_t)n, 0.90) / 1e3,
         quantile(lat, (size_t)n, 0.99) / 1e3, quantile(lat, (size_t)n, 0.999) / 1e3,
         lat[n - 1] / 1e3, sum / (double)n / 1e3, trips);
  return 0;
}
