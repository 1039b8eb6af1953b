/* Floor of TCP answers: one thread, one poll loop over a non-blocking
 * listener and the connections still waiting for their first data. A pass
 * reads the connections that poll found readable, then accepts until
 * EAGAIN; a new connection is read once a poll finds it readable. A
 * connection is reported once, with its first data (or with none after
 * 1 s); one that sent data has its sending side shut down and is closed
 * 1 ms later or after, unwatched meanwhile; the others are closed at once,
 * as the tool closes them. The reports of a pass go out in one write. See
 * floor.h. */
#include "floor.h"

#include <sys/ioctl.h>

#define FIRST_DATA_NS 1000000000L /* as the tool waits for first data */
#define CLOSE_PAUSE_NS 1000000L   /* shutdown, then close no sooner */
#define OUT_SIZE (1 << 20)

struct conn {
  int fd;
  struct sockaddr_in from;
  long long due; /* ns: end of the wait for data, or of the pause */
};

static char data[FLOOR_MAX_DATAGRAM];
static char out[OUT_SIZE];
static size_t used;

static struct conn *waiting, *closing;
static size_t nWaiting, nClosing, capWaiting, capClosing;
static struct pollfd *fds;
static size_t capFds;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void *grow(void *p, size_t *cap, size_t need, size_t size) {
  if (need <= *cap) return p;
  size_t n = *cap ? *cap * 2 : 256;
  while (n < need) n *= 2;
  p = realloc(p, n * size);
  if (p == NULL) floor_fail("realloc");
  *cap = n;
  return p;
}

static void flush_out(void) {
  if (used > 0) floor_write(out, used);
  used = 0;
}

/* Reports c with n bytes of data; then the close, as the tool's: after the
 * pause for a connection that sent data, at once for one that ended (n < 0:
 * closed or failed) or sent nothing in time (n == 0). */
static void report(struct conn *c, ssize_t n, long long now) {
  const size_t len = n > 0 ? (size_t)n : 0;
  if (OUT_SIZE - used < 64 + 4 * len) flush_out();
  used += floor_report("TCP", &c->from, data, len, out + used);
  if (n <= 0) {
    close(c->fd);
    return;
  }
  shutdown(c->fd, SHUT_WR);
  closing = grow(closing, &capClosing, nClosing + 1, sizeof(*closing));
  closing[nClosing] = *c;
  closing[nClosing++].due = now + CLOSE_PAUSE_NS;
}

/* What is readable on c now: > 0 bytes, 0 nothing yet, -1 the peer's close
 * or a failure. */
static ssize_t take(const struct conn *c) {
  ssize_t n = recv(c->fd, data, sizeof(data), MSG_DONTWAIT);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

static void *serve(void *arg) {
  const int s = ((const struct floor_bound *)arg)->fd;
  int on = 1;
  ioctl(s, FIONBIO, &on);
  long long acceptFrom = 0; /* out of descriptors: accepting pauses */
  for (;;) {
    long long now = now_ns();
    long long next = now + FIRST_DATA_NS;
    const int accepting = now >= acceptFrom;
    if (!accepting && acceptFrom < next) next = acceptFrom;
    fds = grow(fds, &capFds, nWaiting + 1, sizeof(*fds));
    nfds_t n = 0;
    if (accepting) fds[n++] = (struct pollfd){s, POLLIN, 0};
    const nfds_t first = n;
    for (size_t i = 0; i < nWaiting; ++i) {
      fds[n++] = (struct pollfd){waiting[i].fd, POLLIN, 0};
      if (waiting[i].due < next) next = waiting[i].due;
    }
    for (size_t i = 0; i < nClosing; ++i)
      if (closing[i].due < next) next = closing[i].due;
    flush_out();
    const long long wait = next > now ? (next - now + 999999) / 1000000 : 0;
    if (poll(fds, n, (int)wait) < 0 && errno != EINTR) floor_fail("poll");
    now = now_ns();
    size_t kept = 0;
    for (size_t i = 0; i < nClosing; ++i) {
      if (now >= closing[i].due)
        close(closing[i].fd);
      else
        closing[kept++] = closing[i];
    }
    nClosing = kept;
    kept = 0;
    const size_t open = nWaiting;
    for (size_t i = 0; i < open; ++i) {
      struct conn c = waiting[i];
      ssize_t got = fds[first + i].revents ? take(&c) : 0;
      if (got != 0 || now >= c.due)
        report(&c, got, now);
      else
        waiting[kept++] = c;
    }
    nWaiting = kept;
    if (!accepting || !(fds[0].revents & POLLIN)) continue;
    for (;;) {
      struct conn c;
      socklen_t len = sizeof(c.from);
      c.fd = accept4(s, (struct sockaddr *)&c.from, &len, SOCK_CLOEXEC);
      if (c.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptFrom = now + 10 * CLOSE_PAUSE_NS;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      /* Read once the next poll finds it readable: a read at once finds
       * nothing yet as often as not, and costs a call for it. */
      c.due = now + FIRST_DATA_NS;
      waiting = grow(waiting, &capWaiting, nWaiting + 1, sizeof(*waiting));
      waiting[nWaiting++] = c;
    }
  }
  return NULL;
}

int main(int argc, char **argv) { return floor_main(argc, argv, serve); }
