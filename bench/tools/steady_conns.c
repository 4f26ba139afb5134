/* Many concurrent TCP connections through a relay to an echo server, each
 * carrying steady small traffic, in rounds that alternate between the admin
 * API's connection list being polled every second and not being polled.
 *
 *   steady_conns -a 127.0.0.1:PORT -n 9000 [-r msgs/s] [-s bytes] [-R rounds]
 *                [-d round-secs] [-p relay-pid] [-A 127.0.0.1:ADMIN -k TOKEN
 *                -K rule-key-urlencoded] [-l page-limit]
 *
 * Opens -n connections first (each checked with one echo), then runs -R
 * rounds of -d seconds; round pairs run off/on or on/off at random. Per
 * round one line on stdout, tab-separated:
 *   round poll msgs bytes p50_us p99_us p999_us max_us loop_cpu_ticks proc_cpu_ticks polls poll_ms_max listed
 * where the CPU ticks are the relay's (its tw-loop-* threads, and the whole
 * process) during the round, read from /proc. Everything is on loopback,
 * bounded by the round count and time. */
#include "common.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>

static int g_n = 9000, g_rate = 9000, g_size = 64, g_rounds = 10, g_secs = 10, g_limit = 100;
static int g_pid = 0;
static const char *g_admin = NULL, *g_token = NULL, *g_key = NULL;
static volatile int g_polling = 0, g_stop_poller = 0;
static volatile long g_polls = 0;
static volatile int64_t g_poll_max_ns = 0;
static volatile long g_listed = 0; /* the largest "Total" a poll saw this round */

struct conn {
  int fd;
  int64_t sent_at; /* 0 when no message is outstanding */
  int got;
};

static int cmp64(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return x < y ? -1 : x > y;
}

/* utime + stime of the relay's loop threads and of the whole process. */
static void relay_ticks(long long *loops, long long *proc) {
  *loops = *proc = 0;
  if (!g_pid) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", g_pid);
  DIR *d = opendir(path);
  if (!d) return;
  struct dirent *e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    char f[320], buf[1024];
    snprintf(f, sizeof f, "/proc/%d/task/%s/stat", g_pid, e->d_name);
    FILE *fp = fopen(f, "r");
    if (!fp) continue;
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = 0;
    char *open = strchr(buf, '('), *close = strrchr(buf, ')');
    if (!open || !close) continue;
    int is_loop = strncmp(open + 1, "tw-loop-", 8) == 0;
    /* fields after the name: state(3) ... utime(14) stime(15) */
    char *p = close + 2;
    long long ut = 0, st = 0;
    for (int field = 3; field <= 15 && p; ++field) {
      if (field == 14) ut = atoll(p);
      if (field == 15) st = atoll(p);
      p = strchr(p, ' ');
      if (p) ++p;
    }
    *proc += ut + st;
    if (is_loop) *loops += ut + st;
  }
  closedir(d);
}

/* One GET of the connection list; blocking, on the poller's thread. */
static void poll_once(void) {
  struct sockaddr_in sa = parse_addr(g_admin);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int64_t t0 = now_ns();
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return;
  }
  char req[2048];
  int len = snprintf(req, sizeof req,
                     "GET /api/rule/connections?key=%s&offset=0&limit=%d HTTP/1.1\r\nHost: %s\r\n"
                     "Authorization: %s\r\nConnection: close\r\n\r\n",
                     g_key, g_limit, g_admin, g_token);
  if (write(fd, req, (size_t)len) != len) {
    close(fd);
    return;
  }
  static char body[1 << 20];
  size_t have = 0;
  ssize_t n;
  while (have < sizeof body - 1 && (n = read(fd, body + have, sizeof body - 1 - have)) > 0) have += (size_t)n;
  body[have] = 0;
  close(fd);
  const char *total = strstr(body, "\"Total\":");
  if (total) {
    long t = atol(total + 8);
    if (t > g_listed) g_listed = t;
  }
  int64_t dt = now_ns() - t0;
  if (dt > g_poll_max_ns) g_poll_max_ns = dt;
  __sync_fetch_and_add(&g_polls, 1);
}

static void *poller(void *arg) {
  (void)arg;
  while (!g_stop_poller) {
    if (g_polling) {
      int64_t next = now_ns() + 1000000000LL;
      poll_once();
      while (!g_stop_poller && now_ns() < next) usleep(10000);
    } else {
      usleep(10000);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  const char *target = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "a:n:r:s:R:d:p:A:k:K:l:")) != -1) {
    switch (opt) {
      case 'a': target = optarg; break;
      case 'n': g_n = atoi(optarg); break;
      case 'r': g_rate = atoi(optarg); break;
      case 's': g_size = atoi(optarg); break;
      case 'R': g_rounds = atoi(optarg); break;
      case 'd': g_secs = atoi(optarg); break;
      case 'p': g_pid = atoi(optarg); break;
      case 'A': g_admin = optarg; break;
      case 'k': g_token = optarg; break;
      case 'K': g_key = optarg; break;
      case 'l': g_limit = atoi(optarg); break;
      default: fprintf(stderr, "see the comment at the top\n"); return 2;
    }
  }
  if (!target || g_size < 1 || g_size > 1024 || g_rounds < 1 || g_rounds > 100 || g_secs < 1 || g_secs > 120) {
    fprintf(stderr, "need -a, sizes within bounds\n");
    return 2;
  }
  struct sockaddr_in sa = parse_addr(target);
  struct conn *c = calloc((size_t)g_n, sizeof *c);
  char msg[1024], buf[4096];
  memset(msg, 'm', sizeof msg);
  int ep = epoll_create1(0);
  for (int i = 0; i < g_n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    bind_loopback_source(fd, 2, i, 16);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) die("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* One echo end to end before it counts. */
    if (write(fd, "x", 1) != 1 || read(fd, buf, 1) != 1) die("first echo");
    fcntl(fd, F_SETFL, O_NONBLOCK);
    c[i].fd = fd;
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  fprintf(stderr, "%d connections open\n", g_n);
  pthread_t pt;
  if (g_admin) pthread_create(&pt, NULL, poller, NULL);

  size_t cap = (size_t)g_rate * (size_t)g_secs + 16;
  int64_t *lat = malloc(cap * sizeof *lat);
  srand((unsigned)now_ns());
  int order = rand() & 1;
  printf("round\tpoll\tmsgs\tbytes\tp50_us\tp99_us\tp999_us\tmax_us\tloop_ticks\tproc_ticks\tpolls\tpoll_ms_max\tlisted\n");
  int next = 0;
  for (int r = 0; r < g_rounds; ++r) {
    if (r % 2 == 0) order = rand() & 1;
    int on = g_admin && ((r % 2) ^ order);
    g_polling = on;
    g_poll_max_ns = 0;
    g_listed = 0;
    long polls0 = g_polls;
    size_t nlat = 0;
    long long msgs = 0;
    long long l0, p0, l1, p1;
    relay_ticks(&l0, &p0);
    int64_t start = now_ns(), end = start + (int64_t)g_secs * 1000000000LL;
    double due = 0;
    int64_t last = start;
    while (1) {
      int64_t now = now_ns();
      if (now >= end) break;
      /* Sends at the rate, spread evenly over the connections. */
      due += (double)(now - last) * g_rate / 1e9;
      last = now;
      while (due >= 1) {
        due -= 1;
        struct conn *k = &c[next];
        next = (next + 1) % g_n;
        if (k->sent_at) continue; /* its last message is still on the way */
        if (write(k->fd, msg, (size_t)g_size) == g_size) {
          k->sent_at = now;
          k->got = 0;
        }
      }
      struct epoll_event evs[256];
      int m = epoll_wait(ep, evs, 256, 1);
      int64_t t = now_ns();
      for (int j = 0; j < m; ++j) {
        struct conn *k = &c[evs[j].data.u32];
        ssize_t got;
        while ((got = read(k->fd, buf, sizeof buf)) > 0) k->got += (int)got;
        if (k->sent_at && k->got >= g_size) {
          if (nlat < cap) lat[nlat++] = t - k->sent_at;
          ++msgs;
          k->sent_at = 0;
        }
      }
    }
    relay_ticks(&l1, &p1);
    g_polling = 0;
    qsort(lat, nlat, sizeof *lat, cmp64);
#define PCT(q) (nlat ? lat[(size_t)((double)(nlat - 1) * (q))] / 1000 : 0)
    printf("%d\t%s\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%ld\t%.1f\t%ld\n", r + 1, on ? "on" : "off", msgs,
           msgs * g_size * 2, (long long)PCT(0.5), (long long)PCT(0.99), (long long)PCT(0.999),
           (long long)PCT(1.0), l1 - l0, p1 - p0, g_polls - polls0, g_poll_max_ns / 1e6, g_listed);
    fflush(stdout);
    /* Messages still out at the round's end count in no round. */
    int64_t drain = now_ns() + 200000000LL;
    while (now_ns() < drain) {
      struct epoll_event evs[256];
      int m = epoll_wait(ep, evs, 256, 10);
      for (int j = 0; j < m; ++j) {
        struct conn *k = &c[evs[j].data.u32];
        ssize_t got;
        while ((got = read(k->fd, buf, sizeof buf)) > 0) k->got += (int)got;
        if (k->got >= g_size) k->sent_at = 0;
      }
    }
  }
  g_stop_poller = 1;
  if (g_admin) pthread_join(pt, NULL);
  for (int i = 0; i < g_n; ++i) close(c[i].fd);
  return 0;
}
