/* Floor of a one-shot run: the bind port served by one thread that takes
 * TCP connections or UDP datagrams one at a time. See floor.h. */
#include "floor.h"

static void *serve(void *arg) {
  const struct floor_bound *b = arg;
  const int s = b->fd;
  for (;;) {
    struct sockaddr_in from;
    socklen_t fromLen = sizeof(from);
    if (!b->udp) {
      int c = accept4(s, (struct sockaddr *)&from, &fromLen, SOCK_CLOEXEC);
      if (c >= 0) floor_serve_connection(c, &from);
      continue;
    }
    char data[FLOOR_MAX_DATAGRAM];
    char out[64 + 4 * sizeof(data)];
    ssize_t n = recvfrom(s, data, sizeof(data), 0, (struct sockaddr *)&from, &fromLen);
    if (n >= 0) floor_write(out, floor_report("UDP", &from, data, (size_t)n, out));
  }
  return NULL;
}

int main(int argc, char **argv) { return floor_main(argc, argv, serve); }
