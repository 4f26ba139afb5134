/* Opens N TCP connections, checks each one end to end with a 1-byte echo,
 * then holds them idle until told to stop.
 *
 *   idleconn -c 127.0.0.1:PORT [-n 5000] [-p parallel] [-T holdseconds] [-O openseconds]
 *
 * Prints "ready open=N failed=F" once every connection is open (or the open
 * phase timed out), then waits for SIGTERM/SIGINT/SIGUSR1 or holdseconds
 * (default 120) and exits, closing them all. Source addresses are
 * 127.0.0.32..47. */
#include "common.h"

#include <sys/epoll.h>

struct slot {
  int fd, state; /* 0 connecting, 1 waiting for echo, 2 open */
  int64_t started;
};

int main(int argc, char **argv) {
  const char *target = NULL;
  int count = 5000, parallel = 200, opt;
  double hold = 120, open_secs = 60;
  while ((opt = getopt(argc, argv, "c:n:p:T:O:")) != -1) {
    switch (opt) {
      case 'c': target = optarg; break;
      case 'n': count = atoi(optarg); break;
      case 'p': parallel = atoi(optarg); break;
      case 'T': hold = atof(optarg); break;
      case 'O': open_secs = atof(optarg); break;
      default: target = NULL; optind = argc; break;
    }
  }
  if (!target || count < 1 || parallel < 1) {
    fprintf(stderr, "usage: idleconn -c 127.0.0.1:PORT [-n 5000] [-p 200] [-T 120] [-O 60]\n");
    return 2;
  }
  struct sockaddr_in sa = parse_addr(target);
  raise_nofile();
  install_stop_handlers();
  struct slot *slots = calloc((size_t)count, sizeof *slots);
  int ep = epoll_create1(0);
  int next = 0, open = 0, failed = 0, pending = 0;
  int64_t open_end = now_ns() + (int64_t)(open_secs * 1e9);
  struct epoll_event evs[256];
  char b = 'i';
  while ((open + failed < count) && !g_stop && now_ns() < open_end) {
    while (pending < parallel && next < count) {
      struct slot *s = &slots[next];
      s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (s->fd < 0) {
        fprintf(stderr, "idleconn: socket: %s\n", strerror(errno));
        failed += count - next;
        next = count;
        break;
      }
      bind_loopback_source(s->fd, 32, next, 16);
      s->started = now_ns();
      if (connect(s->fd, (struct sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
        close(s->fd);
        s->fd = -1;
        failed++;
        next++;
        continue;
      }
      struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = (uint32_t)next};
      epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
      pending++;
      next++;
    }
    int n = epoll_wait(ep, evs, 256, 50);
    for (int i = 0; i < n; i++) {
      struct slot *s = &slots[evs[i].data.u32];
      int err = 0;
      socklen_t len = sizeof err;
      if (s->state == 0) {
        getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || (evs[i].events & EPOLLERR) || write(s->fd, &b, 1) != 1) goto fail;
        s->state = 1;
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = evs[i].data.u32};
        epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev);
      } else if (s->state == 1) {
        char r;
        if (read(s->fd, &r, 1) != 1) goto fail;
        s->state = 2;
        epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
        pending--;
        open++;
      }
      continue;
    fail:
      epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
      close(s->fd);
      s->fd = -1;
      s->state = 3;
      pending--;
      failed++;
    }
    /* A connection that never completes (a relay at its limit may accept
     * and hold it) is given up after 10 s. */
    int64_t now = now_ns();
    for (int i = 0; i < next; i++) {
      struct slot *s = &slots[i];
      if (s->fd >= 0 && s->state < 2 && now - s->started > 10000000000LL) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
        s->fd = -1;
        s->state = 3;
        pending--;
        failed++;
      }
    }
  }
  printf("ready open=%d failed=%d\n", open, failed + (count - open - failed));
  fflush(stdout);
  int64_t hold_end = now_ns() + (int64_t)(hold * 1e9);
  while (!g_stop && now_ns() < hold_end) usleep(50000);
  for (int i = 0; i < count; i++)
    if (slots[i].fd >= 0) close(slots[i].fd);
  return 0;
}
