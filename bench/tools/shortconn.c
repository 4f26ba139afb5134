/* Short-connection load: W concurrent workers, each repeating
 *   connect, send S bytes, read the S-byte echo, close.
 *
 *   shortconn -c 127.0.0.1:PORT [-w 64] [-t threads] [-d seconds] [-n maxconns] [-s 64]
 *
 * Prints: conns=N errors=E secs=S rate=R (completed connections per second).
 * Client sockets use source addresses 127.0.0.2..17 so the client side does
 * not run out of ports; a connection that takes over 5 s counts as an error. */
#include "common.h"

#include <pthread.h>
#include <stdatomic.h>
#include <sys/epoll.h>

enum { kConnecting, kReading };

struct worker {
  int fd, state, idx;
  size_t got;
  int64_t started;
};

static struct sockaddr_in g_target;
static int g_workers = 64, g_threads = 2, g_size = 64;
static double g_secs = 5;
static long g_max = 100000000;
static _Atomic long g_done, g_errors, g_budget;
static int64_t g_end;

static int start_conn(int ep, struct worker *w) {
  if (atomic_fetch_sub(&g_budget, 1) <= 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  bind_loopback_source(fd, 2, w->idx, 16);
  set_nodelay(fd);
  w->fd = fd;
  w->got = 0;
  w->state = kConnecting;
  w->started = now_ns();
  if (connect(fd, (struct sockaddr *)&g_target, sizeof g_target) != 0 && errno != EINPROGRESS) {
    close(fd);
    w->fd = -1;
    atomic_fetch_add(&g_errors, 1);
    return 0;
  }
  struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = w};
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return 1;
}

static void finish(int ep, struct worker *w, int ok) {
  epoll_ctl(ep, EPOLL_CTL_DEL, w->fd, NULL);
  close(w->fd);
  w->fd = -1;
  /* Only completions inside the measuring window count towards the rate. */
  if (!ok)
    atomic_fetch_add(&g_errors, 1);
  else if (now_ns() <= g_end)
    atomic_fetch_add(&g_done, 1);
}

static void *run(void *arg) {
  int tid = (int)(intptr_t)arg;
  int mine = g_workers / g_threads + (tid < g_workers % g_threads ? 1 : 0);
  struct worker *ws = calloc((size_t)mine, sizeof *ws);
  int ep = epoll_create1(0);
  char msg[65536], buf[65536];
  memset(msg, 'x', sizeof msg);
  int active = 0;
  for (int i = 0; i < mine; i++) {
    ws[i].fd = -1;
    ws[i].idx = tid * 1000 + i;
  }
  struct epoll_event evs[256];
  for (;;) {
    int64_t now = now_ns();
    int stopping = now >= g_end || g_stop;
    active = 0;
    for (int i = 0; i < mine; i++) {
      struct worker *w = &ws[i];
      if (w->fd >= 0 && now - w->started > 5000000000LL) finish(ep, w, 0);
      /* Loop: a failed connect attempt leaves fd at -1 and is retried. */
      while (w->fd < 0 && !stopping) {
        if (start_conn(ep, w) < 0) break;
      }
      if (w->fd >= 0) active++;
    }
    if (active == 0) break;
    int n = epoll_wait(ep, evs, 256, 50);
    for (int i = 0; i < n; i++) {
      struct worker *w = evs[i].data.ptr;
      if (w->state == kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(w->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || (evs[i].events & (EPOLLERR | EPOLLHUP))) {
          finish(ep, w, 0);
          continue;
        }
        if (write(w->fd, msg, (size_t)g_size) != g_size) {
          finish(ep, w, 0);
          continue;
        }
        w->state = kReading;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = w};
        epoll_ctl(ep, EPOLL_CTL_MOD, w->fd, &ev);
      } else {
        ssize_t r = read(w->fd, buf, sizeof buf);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) {
          finish(ep, w, 0);
          continue;
        }
        w->got += (size_t)r;
        if (w->got >= (size_t)g_size) finish(ep, w, 1);
      }
    }
    /* Start replacements right away for the workers that just finished. */
    if (!(now_ns() >= g_end || g_stop)) {
      for (int i = 0; i < mine; i++) {
        while (ws[i].fd < 0) {
          if (start_conn(ep, &ws[i]) < 0) break;
        }
      }
    }
  }
  close(ep);
  free(ws);
  return NULL;
}

int main(int argc, char **argv) {
  int opt;
  const char *target = NULL;
  while ((opt = getopt(argc, argv, "c:w:t:d:n:s:")) != -1) {
    switch (opt) {
      case 'c': target = optarg; break;
      case 'w': g_workers = atoi(optarg); break;
      case 't': g_threads = atoi(optarg); break;
      case 'd': g_secs = atof(optarg); break;
      case 'n': g_max = atol(optarg); break;
      case 's': g_size = atoi(optarg); break;
      default: target = NULL; optind = argc; break;
    }
  }
  if (!target || g_workers < 1 || g_threads < 1 || g_size < 1 || g_size > 65536) {
    fprintf(stderr, "usage: shortconn -c 127.0.0.1:PORT [-w 64] [-t 2] [-d 5] [-n max] [-s 64]\n");
    return 2;
  }
  if (g_threads > g_workers) g_threads = g_workers;
  g_target = parse_addr(target);
  raise_nofile();
  install_stop_handlers();
  atomic_store(&g_budget, g_max);
  int64_t t0 = now_ns();
  g_end = t0 + (int64_t)(g_secs * 1e9);
  pthread_t th[128];
  if (g_threads > 128) g_threads = 128;
  for (int i = 0; i < g_threads; i++) pthread_create(&th[i], NULL, run, (void *)(intptr_t)i);
  for (int i = 0; i < g_threads; i++) pthread_join(th[i], NULL);
  int64_t t1 = now_ns();
  double secs = (double)((t1 < g_end ? t1 : g_end) - t0) / 1e9;
  long done = atomic_load(&g_done);
  printf("conns=%ld errors=%ld secs=%.3f rate=%.0f\n", done, atomic_load(&g_errors), secs,
         (double)done / secs);
  return 0;
}
