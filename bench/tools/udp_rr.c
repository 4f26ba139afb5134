/* UDP request/response rate: K client sockets (each connected to the target,
 * each its own client address), each keeping W requests of S bytes in flight
 * and sending a new one for every reply. A socket that hears nothing for
 * 20 ms counts its outstanding requests as lost and sends W fresh ones.
 *
 *   udp_rr -c 127.0.0.1:PORT [-k 16] [-t threads] [-W 1] [-s 64] [-d seconds]
 *
 * Prints: replies=N lost=L secs=S rate=R p50=.. p99=.. (reply rate per second,
 * round-trip microseconds sampled over every reply) and total=T, every reply
 * taken, also those after the deadline (what a relay's CPU time is divided
 * by). */
#include "common.h"

#include <pthread.h>
#include <stdatomic.h>
#include <sys/epoll.h>

struct client {
  int fd;
  uint64_t seq;
  uint64_t epoch; /* replies to requests below this sequence were given up */
  int inflight;
  int64_t last;   /* time of last send or reply */
  int64_t sent_at[64];
};

static struct sockaddr_in g_target;
static int g_socks = 16, g_threads = 2, g_window = 1, g_size = 64;
static double g_secs = 5;
static _Atomic long g_replies, g_lost, g_total;
static int64_t g_end;

enum { kMaxSamples = 4000000 };
static int64_t *g_lat;
static _Atomic long g_nlat;

static void send_one(struct client *c, char *msg) {
  uint64_t s = c->seq++;
  memcpy(msg, &s, sizeof s);
  c->sent_at[s % 64] = now_ns();
  if (send(c->fd, msg, (size_t)g_size, 0) == g_size) c->inflight++;
  c->last = now_ns();
}

static void *run(void *arg) {
  int tid = (int)(intptr_t)arg;
  int ep = epoll_create1(0);
  int mine = 0;
  struct client cs[256];
  char msg[65536], buf[65536];
  memset(msg, 'u', sizeof msg);
  for (int i = tid; i < g_socks; i += g_threads) {
    struct client *c = &cs[mine++];
    memset(c, 0, sizeof *c);
    c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0) die("socket");
    if (connect(c->fd, (struct sockaddr *)&g_target, sizeof g_target) != 0) die("connect");
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }
  for (int i = 0; i < mine; i++)
    for (int w = 0; w < g_window; w++) send_one(&cs[i], msg);
  struct epoll_event evs[64];
  while (!g_stop) {
    int64_t now = now_ns();
    if (now >= g_end) break;
    int n = epoll_wait(ep, evs, 64, 5);
    for (int i = 0; i < n; i++) {
      struct client *c = evs[i].data.ptr;
      for (;;) {
        ssize_t r = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0) break; /* EAGAIN, or ECONNREFUSED from an ICMP error */
        if (r < 8) continue;
        uint64_t s;
        memcpy(&s, buf, sizeof s);
        /* A late reply to a request already counted as lost must not widen
         * the window. */
        if (s < c->epoch || s >= c->seq) continue;
        if (c->inflight > 0) c->inflight--;
        atomic_fetch_add(&g_total, 1);
        long k = atomic_fetch_add(&g_nlat, 1);
        if (k < kMaxSamples) g_lat[k] = now_ns() - c->sent_at[s % 64];
        if (now_ns() < g_end) atomic_fetch_add(&g_replies, 1);
        send_one(c, msg);
      }
    }
    now = now_ns();
    for (int i = 0; i < mine; i++) {
      struct client *c = &cs[i];
      if (now - c->last > 20000000LL) {
        atomic_fetch_add(&g_lost, c->inflight);
        c->inflight = 0;
        c->epoch = c->seq;
        for (int w = 0; w < g_window; w++) send_one(c, msg);
      }
    }
  }
  for (int i = 0; i < mine; i++) close(cs[i].fd);
  close(ep);
  return NULL;
}

int main(int argc, char **argv) {
  const char *target = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "c:k:t:W:s:d:")) != -1) {
    switch (opt) {
      case 'c': target = optarg; break;
      case 'k': g_socks = atoi(optarg); break;
      case 't': g_threads = atoi(optarg); break;
      case 'W': g_window = atoi(optarg); break;
      case 's': g_size = atoi(optarg); break;
      case 'd': g_secs = atof(optarg); break;
      default: target = NULL; optind = argc; break;
    }
  }
  if (!target || g_socks < 1 || g_socks > 256 || g_threads < 1 || g_window < 1 || g_window > 64 ||
      g_size < 8 || g_size > 65000) {
    fprintf(stderr, "usage: udp_rr -c 127.0.0.1:PORT [-k 16] [-t 2] [-W 1] [-s 64] [-d 5]\n");
    return 2;
  }
  if (g_threads > g_socks) g_threads = g_socks;
  g_target = parse_addr(target);
  install_stop_handlers();
  g_lat = malloc(sizeof(int64_t) * kMaxSamples);
  int64_t t0 = now_ns();
  g_end = t0 + (int64_t)(g_secs * 1e9);
  pthread_t th[256];
  for (int i = 0; i < g_threads; i++) pthread_create(&th[i], NULL, run, (void *)(intptr_t)i);
  for (int i = 0; i < g_threads; i++) pthread_join(th[i], NULL);
  double secs = (double)(g_end - t0) / 1e9;
  long replies = atomic_load(&g_replies);
  long nl = atomic_load(&g_nlat);
  if (nl > kMaxSamples) nl = kMaxSamples;
  qsort(g_lat, (size_t)nl, sizeof g_lat[0], cmp_i64);
  printf("replies=%ld lost=%ld secs=%.3f rate=%.0f p50=%.1f p99=%.1f total=%ld\n", replies,
         atomic_load(&g_lost), secs, (double)replies / secs,
         quantile(g_lat, (size_t)nl, 0.5) / 1e3, quantile(g_lat, (size_t)nl, 0.99) / 1e3,
         atomic_load(&g_total));
  return 0;
}
