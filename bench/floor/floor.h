/* The floor programs: the least C that does a run of ambrel's job, built by
 * bench/run.sh with the system cc (dynamically linked, like the tool) and
 * measured beside it. They take the tool's options as the benchmarks use
 * them and print the same bytes:
 *
 *   -t|-u  -a ADDRESS  -p PORT  -d DATA  -b BINDPORT  -w MS
 *
 * A run binds the bind port (TCP listener or UDP socket), starts one thread
 * that serves it, connects or sends, writes the title and the send line in
 * one writev, shuts the sending side down and closes it, sleeps MS and exits.
 * The serving thread reports every answer as the tool does: a "Receive ..."
 * line and a "From IP:" line, in one write. Each program differs only in how
 * it serves: oneshot.c inline, tcp_threads.c a thread per connection,
 * udp_mmsg.c recvmmsg batches.
 *
 * Addresses are numeric IPv4 only and nothing is looked up; errors end the
 * run with a short line. Only what the benchmarks need.
 */
#ifndef AMBREL_BENCH_FLOOR_H
#define AMBREL_BENCH_FLOOR_H

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define FLOOR_MAX_DATAGRAM 65536
#define FLOOR_UDP_RCVBUF (4 << 20) /* what the tool asks for */

struct floor_args {
  int udp;
  const char *address, *port, *data, *bind;
  long wait_ms;
};

static void floor_parse(int argc, char **argv, struct floor_args *a) {
  a->udp = 0;
  a->address = "";
  a->port = "0";
  a->data = "";
  a->bind = "55012";
  a->wait_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const char *s = argv[i];
    if (s[0] != '-' || s[1] == '\0' || s[2] != '\0') continue;
    const char *v = i + 1 < argc ? argv[i + 1] : "";
    switch (s[1]) {
      case 't': a->udp = 0; break;
      case 'u': a->udp = 1; break;
      case 'a':
        a->address = v;
        ++i;
        break;
      case 'p':
        a->port = v;
        ++i;
        break;
      case 'd':
        a->data = v;
        ++i;
        break;
      case 'b':
        a->bind = v;
        ++i;
        break;
      case 'w':
        a->wait_ms = strtol(v, NULL, 10);
        ++i;
        break;
      default: break;
    }
  }
}

/* Decimal text of v (below 100000) at out; returns its length. */
static size_t floor_u16(unsigned v, char *out) {
  char digits[5];
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof(digits));
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

static pthread_mutex_t floor_out = PTHREAD_MUTEX_INITIALIZER;

/* All of iov to stdout, under the output lock, so lines never interleave. */
static void floor_writev(struct iovec *iov, int n) {
  pthread_mutex_lock(&floor_out);
  while (n > 0) {
    ssize_t k = writev(STDOUT_FILENO, iov, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      break;
    }
    while (n > 0 && (size_t)k >= iov->iov_len) {
      k -= (ssize_t)iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = (char *)iov->iov_base + k;
      iov->iov_len -= (size_t)k;
    }
  }
  pthread_mutex_unlock(&floor_out);
}

static void floor_fail(const char *what) {
  const char *e = strerror(errno);
  struct iovec iov[4] = {{(void *)"Error: ", 7},
                         {(void *)what, strlen(what)},
                         {(void *)": ", 2},
                         {(void *)e, strlen(e)}};
  floor_writev(iov, 4);
  (void)!write(STDOUT_FILENO, "\n", 1);
  exit(0);
}

static const char floor_hex_digits[] = "0123456789abcdef";

/* "xx " for every byte of data; out holds 3 * n bytes. */
static size_t floor_hex(const unsigned char *data, size_t n, char *out) {
  for (size_t i = 0; i < n; ++i) {
    out[3 * i] = floor_hex_digits[data[i] >> 4];
    out[3 * i + 1] = floor_hex_digits[data[i] & 15];
    out[3 * i + 2] = ' ';
  }
  return 3 * n;
}

/* The two report lines of one answer, formatted into out (room for
 * 64 + 4 * n bytes); returns their length. */
static size_t floor_report(const char *proto, const struct sockaddr_in *from, const char *data,
                           size_t n, char *out) {
  char *p = out;
  memcpy(p, "Receive ", 8);
  p += 8;
  memcpy(p, proto, 3);
  p += 3;
  memcpy(p, " response\nFrom IP:", 18);
  p += 18;
  const unsigned char *ip = (const unsigned char *)&from->sin_addr;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p += floor_u16(ip[i], p);
  }
  memcpy(p, " Port:", 6);
  p += 6;
  p += floor_u16(ntohs(from->sin_port), p);
  *p++ = ' ';
  memcpy(p, data, n);
  p += n;
  *p++ = ' ';
  p += floor_hex((const unsigned char *)data, n, p);
  *p++ = '\n';
  return (size_t)(p - out);
}

static void floor_write(const char *text, size_t n) {
  struct iovec iov = {(void *)text, n};
  floor_writev(&iov, 1);
}

/* One TCP connection: its first packet (up to 1 s), the report, close.
 * Shared by the inline and the thread-per-connection servers. The usual
 * short packet stays in a small stack frame, so a new thread touches few
 * pages; a longer one (up to 64 KiB, as the tool takes) gets a mapping. */
static inline void floor_serve_connection(int c, const struct sockaddr_in *from) {
  enum { kSmall = 1024 };
  char small[kSmall];
  char smallOut[64 + 4 * kSmall];
  char *data = small, *out = smallOut;
  ssize_t n = recv(c, small, kSmall, MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) {
    struct pollfd p = {c, POLLIN, 0};
    n = poll(&p, 1, 1000) == 1 ? recv(c, small, kSmall, 0) : 0;
  }
  if (n < 0) n = 0;
  void *big = MAP_FAILED;
  const size_t bigSize = 64 + 5 * (size_t)FLOOR_MAX_DATAGRAM;
  if (n == kSmall) {
    big = mmap(NULL, bigSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big != MAP_FAILED) {
      data = big;
      out = data + FLOOR_MAX_DATAGRAM;
      memcpy(data, small, kSmall);
      ssize_t more = recv(c, data + kSmall, FLOOR_MAX_DATAGRAM - kSmall, MSG_DONTWAIT);
      if (more > 0) n += more;
    }
  }
  floor_write(out, floor_report("TCP", from, data, (size_t)n, out));
  if (big != MAP_FAILED) munmap(big, bigSize);
  close(c);
}

/* The bind-port socket: a TCP listener whose connections end with a reset
 * (no TIME_WAIT left behind, as the tool does), or a UDP socket with the
 * tool's receive buffer. */
static int floor_bind(const struct floor_args *a) {
  int s = socket(AF_INET, (a->udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (s < 0) floor_fail("socket");
  struct sockaddr_in any;
  memset(&any, 0, sizeof(any));
  any.sin_family = AF_INET;
  any.sin_port = htons((uint16_t)atoi(a->bind));
  if (bind(s, (struct sockaddr *)&any, sizeof(any)) != 0) floor_fail("bind");
  if (a->udp) {
    int size = FLOOR_UDP_RCVBUF;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  } else {
    struct linger li = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
    if (listen(s, SOMAXCONN) != 0) floor_fail("listen");
  }
  return s;
}

static const char floor_title[] = "Ambrel - TCP/UDP Network test console utility\n";

/* The payload out, then the title and the send line in one writev. */
static void floor_send(const struct floor_args *a) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)atoi(a->port));
  if (inet_pton(AF_INET, a->address, &to.sin_addr) != 1) {
    errno = EINVAL;
    floor_fail("address");
  }
  const size_t n = strlen(a->data);
  int s = socket(AF_INET, (a->udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (s < 0) floor_fail("socket");
  if (a->udp) {
    if (sendto(s, a->data, n, MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof(to)) < 0)
      floor_fail("sendto");
  } else {
    if (connect(s, (struct sockaddr *)&to, sizeof(to)) != 0) floor_fail("connect");
    for (size_t done = 0; done < n;) {
      ssize_t k = send(s, a->data + done, n - done, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        floor_fail("send");
      }
      done += (size_t)k;
    }
  }
  struct sockaddr_in me;
  socklen_t len = sizeof(me);
  getsockname(s, (struct sockaddr *)&me, &len);
  char port[6];
  const size_t portLen = floor_u16(ntohs(me.sin_port), port);
  struct iovec iov[10] = {
      {(void *)floor_title, sizeof(floor_title) - 1},
      {(void *)(a->udp ? "UDP (" : "TCP ("), 5},
      {port, portLen},
      {(void *)")://", 4},
      {(void *)a->address, strlen(a->address)},
      {(void *)":", 1},
      {(void *)a->port, strlen(a->port)},
      {(void *)" ", 1},
      {(void *)a->data, n},
      {(void *)"\n", 1},
  };
  floor_writev(iov, 10);
  if (!a->udp) shutdown(s, SHUT_WR);
  close(s);
}

/* What the serving thread gets. */
struct floor_bound {
  int fd;
  int udp;
};

/* The whole run around one serving thread. */
static inline int floor_main(int argc, char **argv, void *(*serve)(void *)) {
  struct floor_args a;
  floor_parse(argc, argv, &a);
  static struct floor_bound bound;
  bound.fd = floor_bind(&a);
  bound.udp = a.udp;
  pthread_t t;
  if (pthread_create(&t, NULL, serve, &bound) != 0) floor_fail("thread");
  floor_send(&a);
  if (a.wait_ms > 0) {
    struct timespec ts = {a.wait_ms / 1000, (a.wait_ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  return 0; /* exit ends the serving thread */
}

#endif
