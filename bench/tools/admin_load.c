/* Admin API load: logs in once (POST /api/login), then C concurrent
 * keep-alive clients poll GET /api/rulelist and GET /api/logs in turn with the
 * login token, each waiting I ms between its requests (0: back to back).
 *
 *   admin_load -a 127.0.0.1:PORT -u ACCOUNT -P PASSWORD [-c 200] [-d 20] [-i 100] [-t 2]
 *
 * Prints one line of figures:
 *   requests=N ok=K failed=F secs=S rate=R p50=.. p99=.. max=.. (ms)
 *   stalls=X (requests over 1 s) min_1s=M (fewest replies in any whole second)
 * Exits 1 when the login fails. */
#include "common.h"

#include <pthread.h>
#include <stdatomic.h>
#include <sys/epoll.h>

enum { kIdle, kConnecting, kSending, kReading, kWaiting };
enum { kMaxResp = 4 << 20, kMaxSecs = 3600 };

struct client {
  int fd, state, which, reused;
  int src; /* which client of all, for its own source address */
  char *resp;
  size_t rlen, rcap;
  char req[4096];
  size_t qlen, qoff;
  int64_t sent_at, next_at;
};

static struct sockaddr_in g_addr;
static char g_token[2048];
static int g_clients = 200, g_threads = 2, g_interval_ms = 100;
static double g_secs = 20;
static int64_t g_t0, g_end;
static _Atomic long g_ok, g_failed, g_stalls;
static _Atomic long g_per_sec[kMaxSecs];
static int64_t *g_lat;
static _Atomic long g_nlat;
enum { kMaxSamples = 4000000 };

/* ---- one blocking request, for the login */
static int http_once(const char *req, char *out, size_t cap) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct timeval tv = {.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, (struct sockaddr *)&g_addr, sizeof g_addr) != 0) {
    close(fd);
    return -1;
  }
  size_t len = strlen(req), off = 0;
  while (off < len) {
    ssize_t w = write(fd, req + off, len - off);
    if (w <= 0) {
      close(fd);
      return -1;
    }
    off += (size_t)w;
  }
  size_t got = 0;
  for (;;) {
    ssize_t r = read(fd, out + got, cap - 1 - got);
    if (r <= 0) break;
    got += (size_t)r;
    if (got >= cap - 1) break;
  }
  out[got] = 0;
  close(fd);
  return (int)got;
}

static int login(const char *account, const char *password) {
  char body[1024], req[2048];
  static char resp[1 << 16];
  snprintf(body, sizeof body, "{\"Account\":\"%s\",\"Password\":\"%s\"}", account, password);
  snprintf(req, sizeof req,
           "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
           strlen(body), body);
  if (http_once(req, resp, sizeof resp) <= 0) {
    fprintf(stderr, "admin_load: login request failed: %s\n", strerror(errno));
    return -1;
  }
  const char *t = strstr(resp, "\"token\":\"");
  if (!t) {
    const char *b = strstr(resp, "\r\n\r\n");
    fprintf(stderr, "admin_load: login refused: %.300s\n", b ? b + 4 : resp);
    return -1;
  }
  t += 9;
  const char *e = strchr(t, '"');
  if (!e || (size_t)(e - t) >= sizeof g_token) return -1;
  memcpy(g_token, t, (size_t)(e - t));
  g_token[e - t] = 0;
  return 0;
}

/* ---- response framing. Returns: 0 need more, 1 complete (sets *keep), -1 bad */
static int response_complete(const char *b, size_t n, int *keep, int *status, int *okbody) {
  const char *h = memmem(b, n, "\r\n\r\n", 4);
  if (!h) return n > 65536 ? -1 : 0;
  size_t hlen = (size_t)(h - b) + 4;
  if (sscanf(b, "HTTP/1.%*d %d", status) != 1) return -1;
  /* Header names are matched case-insensitively on a copy. */
  char hdr[8192];
  size_t cl = hlen < sizeof hdr - 1 ? hlen : sizeof hdr - 1;
  for (size_t i = 0; i < cl; i++) hdr[i] = (char)(b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i]);
  hdr[cl] = 0;
  *keep = strstr(hdr, "\r\nconnection: close") == NULL && strncmp(b, "HTTP/1.0", 8) != 0;
  const char *body = b + hlen;
  size_t blen = n - hlen;
  const char *p = strstr(hdr, "\r\ncontent-length:");
  if (p) {
    size_t want = (size_t)strtoul(p + 17, NULL, 10);
    if (blen < want) return 0;
    *okbody = memmem(body, want, "\"ret\":0", 7) != NULL;
    return 1;
  }
  if (strstr(hdr, "\r\ntransfer-encoding: chunked")) {
    size_t off = 0;
    int ok = 0;
    for (;;) {
      const char *eol = memmem(body + off, blen - off, "\r\n", 2);
      if (!eol) return 0;
      size_t sz = (size_t)strtoul(body + off, NULL, 16);
      size_t start = (size_t)(eol - body) + 2;
      if (sz == 0) {
        if (blen < start + 2) return 0; /* final CRLF (no trailers expected) */
        *okbody = ok;
        return 1;
      }
      if (blen < start + sz + 2) return 0;
      if (memmem(body + start, sz, "\"ret\":0", 7)) ok = 1;
      off = start + sz + 2;
    }
  }
  /* Delimited by close: complete only at end of stream (handled by caller). */
  *keep = 0;
  return 0;
}

static void record(int64_t lat, int ok) {
  int64_t now = now_ns();
  if (now > g_end) return;
  if (ok) {
    atomic_fetch_add(&g_ok, 1);
    long sec = (long)((now - g_t0) / 1000000000LL);
    if (sec >= 0 && sec < kMaxSecs) atomic_fetch_add(&g_per_sec[sec], 1);
  } else {
    atomic_fetch_add(&g_failed, 1);
  }
  if (lat > 1000000000LL) atomic_fetch_add(&g_stalls, 1);
  long k = atomic_fetch_add(&g_nlat, 1);
  if (k < kMaxSamples) g_lat[k] = lat;
}

static void build_request(struct client *c) {
  const char *path = c->which ? "/api/logs?pre=0" : "/api/rulelist";
  c->which ^= 1;
  c->qlen = (size_t)snprintf(c->req, sizeof c->req,
                             "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n", path,
                             g_token);
  c->qoff = 0;
  c->rlen = 0;
}

static void drop(int ep, struct client *c) {
  if (c->fd >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
  }
  c->fd = -1;
  c->state = kIdle;
}

/* The admin server caps connections per source address, so over loopback
 * each client connects from an address of its own (127.1.x.y), as the
 * browsers it stands for would. */
static void bind_own_source(int fd, const struct client *c) {
  if ((ntohl(g_addr.sin_addr.s_addr) >> 24) != 127) return;
  const unsigned i = (unsigned)c->src;
  struct sockaddr_in src = {.sin_family = AF_INET};
  src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((i / 250) << 8) | (i % 250 + 1));
  bind(fd, (struct sockaddr *)&src, sizeof src);
}

static void start(int ep, struct client *c) {
  c->reused = c->fd >= 0;
  if (c->fd < 0) {
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0) return;
    bind_own_source(c->fd, c);
    set_nodelay(c->fd);
    if (connect(c->fd, (struct sockaddr *)&g_addr, sizeof g_addr) != 0 && errno != EINPROGRESS) {
      close(c->fd);
      c->fd = -1;
      return;
    }
    struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->state = kConnecting;
  } else {
    struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->state = kSending;
  }
  build_request(c);
  c->sent_at = now_ns();
}

static void finish(int ep, struct client *c, int ok, int keep) {
  record(now_ns() - c->sent_at, ok);
  if (!keep) {
    drop(ep, c);
  } else {
    struct epoll_event ev = {.events = 0, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  }
  c->state = kWaiting;
  c->next_at = c->sent_at + (int64_t)g_interval_ms * 1000000LL;
}

static void *run(void *arg) {
  int tid = (int)(intptr_t)arg;
  int mine = g_clients / g_threads + (tid < g_clients % g_threads ? 1 : 0);
  struct client *cs = calloc((size_t)mine, sizeof *cs);
  int ep = epoll_create1(0);
  int64_t t = now_ns();
  for (int i = 0; i < mine; i++) {
    cs[i].fd = -1;
    cs[i].src = tid + i * g_threads;
    cs[i].which = i & 1;
    cs[i].state = kWaiting;
    /* Spread the first requests over one interval. */
    cs[i].next_at = t + (g_interval_ms > 0 ? (int64_t)g_interval_ms * 1000000LL * i / mine : 0);
  }
  struct epoll_event evs[256];
  while (!g_stop) {
    int64_t now = now_ns();
    if (now >= g_end) break;
    for (int i = 0; i < mine; i++) {
      struct client *c = &cs[i];
      if ((c->state == kWaiting || c->state == kIdle) && now >= c->next_at) start(ep, c);
      /* A request stuck for 10 s is given up (and counted as a stall). */
      if ((c->state == kConnecting || c->state == kSending || c->state == kReading) &&
          now - c->sent_at > 10000000000LL) {
        record(now - c->sent_at, 0);
        drop(ep, c);
        c->next_at = now;
      }
    }
    int n = epoll_wait(ep, evs, 256, 2);
    for (int i = 0; i < n; i++) {
      struct client *c = evs[i].data.ptr;
      if (c->state == kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          finish(ep, c, 0, 0);
          continue;
        }
        c->state = kSending;
      }
      if (c->state == kSending) {
        ssize_t w = write(c->fd, c->req + c->qoff, c->qlen - c->qoff);
        if (w < 0 && errno == EAGAIN) continue;
        if (w <= 0) {
          finish(ep, c, 0, 0);
          continue;
        }
        c->qoff += (size_t)w;
        if (c->qoff == c->qlen) {
          c->state = kReading;
          struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        }
        continue;
      }
      if (c->state == kReading) {
        for (;;) {
          if (c->rcap - c->rlen < 65536) {
            size_t nc = c->rcap ? c->rcap * 2 : 131072;
            if (nc > kMaxResp) {
              finish(ep, c, 0, 0);
              break;
            }
            c->resp = realloc(c->resp, nc);
            c->rcap = nc;
          }
          ssize_t r = read(c->fd, c->resp + c->rlen, c->rcap - c->rlen);
          int keep = 1, status = 0, okbody = 0;
          if (r < 0 && errno == EAGAIN) break;
          if (r <= 0 && c->rlen == 0 && c->reused) {
            /* The server closed an idle keep-alive connection: not a
             * failure, send the request again on a fresh connection. */
            drop(ep, c);
            start(ep, c);
            break;
          }
          if (r <= 0) {
            /* End of stream: a close-delimited response is complete now. */
            int done = c->rlen > 0 && response_complete(c->resp, c->rlen, &keep, &status, &okbody) >= 0;
            const char *h = c->rlen ? memmem(c->resp, c->rlen, "\r\n\r\n", 4) : NULL;
            if (done && h) {
              okbody = memmem(h, c->rlen - (size_t)(h - c->resp), "\"ret\":0", 7) != NULL;
              finish(ep, c, status == 200 && okbody, 0);
            } else {
              finish(ep, c, 0, 0);
            }
            break;
          }
          c->rlen += (size_t)r;
          int st = response_complete(c->resp, c->rlen, &keep, &status, &okbody);
          if (st < 0) {
            finish(ep, c, 0, 0);
            break;
          }
          if (st == 1) {
            finish(ep, c, status == 200 && okbody, keep);
            break;
          }
        }
      }
    }
  }
  for (int i = 0; i < mine; i++) {
    if (cs[i].fd >= 0) close(cs[i].fd);
    free(cs[i].resp);
  }
  free(cs);
  close(ep);
  return NULL;
}

int main(int argc, char **argv) {
  const char *addr = NULL, *account = "", *password = "";
  int opt;
  while ((opt = getopt(argc, argv, "a:u:P:c:d:i:t:")) != -1) {
    switch (opt) {
      case 'a': addr = optarg; break;
      case 'u': account = optarg; break;
      case 'P': password = optarg; break;
      case 'c': g_clients = atoi(optarg); break;
      case 'd': g_secs = atof(optarg); break;
      case 'i': g_interval_ms = atoi(optarg); break;
      case 't': g_threads = atoi(optarg); break;
      default: addr = NULL; optind = argc; break;
    }
  }
  if (!addr || g_clients < 1 || g_threads < 1 || g_secs <= 0 || g_secs >= kMaxSecs) {
    fprintf(stderr, "usage: admin_load -a 127.0.0.1:PORT -u ACCOUNT -P PASSWORD [-c 200] [-d 20] [-i 100] [-t 2]\n");
    return 2;
  }
  if (g_threads > g_clients) g_threads = g_clients;
  g_addr = parse_addr(addr);
  raise_nofile();
  install_stop_handlers();
  if (login(account, password) != 0) return 1;
  g_lat = malloc(sizeof(int64_t) * kMaxSamples);
  g_t0 = now_ns();
  g_end = g_t0 + (int64_t)(g_secs * 1e9);
  pthread_t th[64];
  if (g_threads > 64) g_threads = 64;
  for (int i = 0; i < g_threads; i++) pthread_create(&th[i], NULL, run, (void *)(intptr_t)i);
  for (int i = 0; i < g_threads; i++) pthread_join(th[i], NULL);
  long nl = atomic_load(&g_nlat);
  if (nl > kMaxSamples) nl = kMaxSamples;
  qsort(g_lat, (size_t)nl, sizeof g_lat[0], cmp_i64);
  long ok = atomic_load(&g_ok), failed = atomic_load(&g_failed);
  long min1 = -1;
  for (long s = 0; s < (long)g_secs && s < kMaxSecs; s++) {
    long v = atomic_load(&g_per_sec[s]);
    if (min1 < 0 || v < min1) min1 = v;
  }
  printf("requests=%ld ok=%ld failed=%ld secs=%.3f rate=%.0f p50=%.2f p99=%.2f max=%.2f stalls=%ld min_1s=%ld\n",
         ok + failed, ok, failed, g_secs, (double)ok / g_secs, quantile(g_lat, (size_t)nl, 0.5) / 1e6,
         quantile(g_lat, (size_t)nl, 0.99) / 1e6, nl ? g_lat[nl - 1] / 1e6 : 0.0,
         atomic_load(&g_stalls), min1);
  return 0;
}
