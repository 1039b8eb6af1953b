/* Floor of rounds sent back to back over UDP (-u -n N -i 0): the bind port
 * and its serving thread as in udp_mmsg.c, then the payload N times from one
 * socket, sendmmsg batches of 64 entries that all name the same bytes, and
 * with -q no send lines; otherwise each batch's send lines in one write.
 * Ends with the tool's figures line for a destination that never answers.
 * See floor.h. */
#include "floor.h"

#include <stdio.h>

#define BATCH 64

static char rx[FLOOR_MAX_DATAGRAM];

static void *serve(void *arg) {
  const int s = ((const struct floor_bound *)arg)->fd;
  for (;;) (void)!recv(s, rx, sizeof(rx), 0); /* nothing answers in this row */
  return NULL;
}

int main(int argc, char **argv) {
  struct floor_args a;
  floor_parse(argc, argv, &a);
  long rounds = 1;
  int quiet = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) rounds = strtol(argv[i + 1], NULL, 10);
    if (strcmp(argv[i], "-q") == 0) quiet = 1;
  }
  static struct floor_bound bound;
  bound.fd = floor_bind(&a);
  bound.udp = 1;
  pthread_t t;
  if (pthread_create(&t, NULL, serve, &bound) != 0) floor_fail("thread");
  floor_write(floor_title, sizeof(floor_title) - 1);

  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)atoi(a.port));
  if (inet_pton(AF_INET, a.address, &to.sin_addr) != 1) floor_fail("address");
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) floor_fail("socket");
  struct iovec iov = {(void *)a.data, strlen(a.data)};
  static struct mmsghdr msgs[BATCH];
  for (int i = 0; i < BATCH; ++i) {
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof(to);
    msgs[i].msg_hdr.msg_iov = &iov;
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  static char lines[BATCH * 128];
  size_t lineLen = 0;
  for (long sent = 0; sent < rounds;) {
    const unsigned n = rounds - sent < BATCH ? (unsigned)(rounds - sent) : BATCH;
    const int k = sendmmsg(s, msgs, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      floor_fail("sendmmsg");
    }
    if (!quiet) {
      if (lineLen == 0) {
        struct sockaddr_in me;
        socklen_t len = sizeof(me);
        getsockname(s, (struct sockaddr *)&me, &len);
        lineLen = (size_t)snprintf(lines, 128, "UDP (%u)://%s:%s %s\n", ntohs(me.sin_port),
                                   a.address, a.port, a.data);
      }
      for (int i = 1; i < k; ++i) memcpy(lines + i * lineLen, lines, lineLen);
      floor_write(lines, lineLen * (size_t)k);
    }
    sent += k;
  }
  char end[96];
  const int m = snprintf(end, sizeof(end), "Rounds: %ld sent, 0 answered, 100.0%% loss\n", rounds);
  floor_write(end, (size_t)m);
  close(s);
  return 0; /* exit ends the serving thread */
}
