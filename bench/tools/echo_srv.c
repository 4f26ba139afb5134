/* Echo server for the relay benchmarks: TCP and/or UDP on 127.0.0.1, one
 * epoll loop per thread, each thread with its own SO_REUSEPORT socket(s).
 *
 *   echo_srv [-t tcpport] [-u udpport] [-n threads] [-T maxseconds]
 *
 * Runs until SIGTERM/SIGINT or maxseconds (default 1800) have passed. */
#include "common.h"

#include <pthread.h>
#include <sys/epoll.h>

enum { kBuf = 65536, kBatch = 64, kUdpMax = 65536 };

struct conn {
  int fd;
  char *pend; /* bytes read but not yet written back */
  size_t plen, poff;
};

static int g_tcp_port, g_udp_port, g_threads = 2, g_max_secs = 1800;
static int64_t g_deadline;

static int listen_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("bind tcp");
  if (listen(fd, 4096) != 0) die("listen");
  set_nonblock(fd);
  return fd;
}

static int bind_udp(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  set_bufs(fd, 8 << 20);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("bind udp");
  set_nonblock(fd);
  return fd;
}

static void close_conn(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->pend);
  free(c);
}

/* Writes what is pending; returns 0 when done, 1 when it must wait, -1 on error. */
static int flush_pending(struct conn *c) {
  while (c->poff < c->plen) {
    ssize_t w = write(c->fd, c->pend + c->poff, c->plen - c->poff);
    if (w > 0) {
      c->poff += (size_t)w;
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (w < 0 && errno == EINTR) continue;
    return -1;
  }
  free(c->pend);
  c->pend = NULL;
  c->plen = c->poff = 0;
  return 0;
}

static void on_tcp_readable(int ep, struct conn *c, char *buf) {
  for (int rounds = 0; rounds < 16; rounds++) {
    ssize_t n = read(c->fd, buf, kBuf);
    if (n == 0) {
      close_conn(ep, c);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      close_conn(ep, c);
      return;
    }
    size_t off = 0;
    while (off < (size_t)n) {
      ssize_t w = write(c->fd, buf + off, (size_t)n - off);
      if (w > 0) {
        off += (size_t)w;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        /* Peer is not reading: keep the rest and wait for writability
         * before reading more, so memory stays bounded. */
        c->plen = (size_t)n - off;
        c->poff = 0;
        c->pend = malloc(c->plen);
        if (!c->pend) {
          close_conn(ep, c);
          return;
        }
        memcpy(c->pend, buf + off, c->plen);
        struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        return;
      }
      close_conn(ep, c);
      return;
    }
    if ((size_t)n < kBuf) return;
  }
}

static void on_udp_readable(int fd) {
  static __thread struct mmsghdr msgs[kBatch];
  static __thread struct iovec iov[kBatch];
  static __thread struct sockaddr_in from[kBatch];
  static __thread char *bufs;
  if (!bufs) bufs = malloc((size_t)kBatch * 2048);
  for (int rounds = 0; rounds < 64; rounds++) {
    for (int i = 0; i < kBatch; i++) {
      iov[i].iov_base = bufs + (size_t)i * 2048;
      iov[i].iov_len = 2048;
      memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, NULL);
    if (n <= 0) return;
    /* Empty datagrams get no answer: an empty echo tells a sender nothing,
     * and some relays take an empty datagram from the target as the end of
     * the session (rinetd 0.73 also forwards a client's first datagram as an
     * empty one, which would otherwise tear its session down at once). */
    int m = 0;
    for (int i = 0; i < n; i++) {
      if (msgs[i].msg_len == 0) continue;
      iov[i].iov_len = msgs[i].msg_len;
      if (m != i) {
        msgs[m] = msgs[i];
        iov[m] = iov[i];
        msgs[m].msg_hdr.msg_iov = &iov[m];
      }
      m++;
    }
    n = m;
    int sent = 0;
    while (sent < n) {
      int s = sendmmsg(fd, msgs + sent, (unsigned)(n - sent), 0);
      if (s <= 0) break; /* replies to a vanished client are simply lost */
      sent += s;
    }
    if (n < kBatch) return;
  }
}

static void *serve(void *arg) {
  (void)arg;
  int ep = epoll_create1(0);
  if (ep < 0) die("epoll");
  int lfd = -1, ufd = -1;
  if (g_tcp_port) {
    lfd = listen_tcp(g_tcp_port);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  }
  if (g_udp_port) {
    ufd = bind_udp(g_udp_port);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = (void *)1};
    epoll_ctl(ep, EPOLL_CTL_ADD, ufd, &ev);
  }
  char *buf = malloc(kBuf);
  struct epoll_event evs[256];
  while (!g_stop && now_ns() < g_deadline) {
    int n = epoll_wait(ep, evs, 256, 200);
    for (int i = 0; i < n; i++) {
      void *p = evs[i].data.ptr;
      if (p == NULL) {
        for (int k = 0; k < 64; k++) {
          int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
          if (fd < 0) break;
          set_nodelay(fd);
          struct conn *c = calloc(1, sizeof *c);
          c->fd = fd;
          struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
      } else if (p == (void *)1) {
        on_udp_readable(ufd);
      } else {
        struct conn *c = p;
        if (c->pend) {
          int r = flush_pending(c);
          if (r < 0) {
            close_conn(ep, c);
          } else if (r == 0) {
            struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
            epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
          }
        } else {
          on_tcp_readable(ep, c, buf);
        }
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  int opt;
  while ((opt = getopt(argc, argv, "t:u:n:T:")) != -1) {
    switch (opt) {
      case 't': g_tcp_port = atoi(optarg); break;
      case 'u': g_udp_port = atoi(optarg); break;
      case 'n': g_threads = atoi(optarg); break;
      case 'T': g_max_secs = atoi(optarg); break;
      default:
        fprintf(stderr, "usage: echo_srv [-t tcpport] [-u udpport] [-n threads] [-T maxsecs]\n");
        return 2;
    }
  }
  if (!g_tcp_port && !g_udp_port) {
    fprintf(stderr, "echo_srv: give -t and/or -u\n");
    return 2;
  }
  if (g_threads < 1) g_threads = 1;
  raise_nofile();
  install_stop_handlers();
  g_deadline = now_ns() + (int64_t)g_max_secs * 1000000000LL;
  pthread_t th[256];
  if (g_threads > 256) g_threads = 256;
  for (int i = 0; i < g_threads; i++) pthread_create(&th[i], NULL, serve, NULL);
  for (int i = 0; i < g_threads; i++) pthread_join(th[i], NULL);
  return 0;
}
