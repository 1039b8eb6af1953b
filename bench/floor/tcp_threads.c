/* Floor of TCP answers: a thread per accepted connection, detached, that
 * reports the connection's first packet and closes it. See floor.h. */
#include "floor.h"

/* The connection goes to its thread packed in the argument: descriptor,
 * port and IPv4 address fit in 64 bits, so nothing is allocated. */
static void *connection(void *arg) {
  const uint64_t v = (uint64_t)(uintptr_t)arg;
  struct sockaddr_in from;
  memset(&from, 0, sizeof(from));
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = (uint32_t)(v >> 32);
  from.sin_port = (uint16_t)(v >> 16);
  floor_serve_connection((int)(v & 0xFFFF), &from);
  return NULL;
}

static void *serve(void *arg) {
  const int s = ((const struct floor_bound *)arg)->fd;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    struct sockaddr_in from;
    socklen_t len = sizeof(from);
    int c = accept4(s, (struct sockaddr *)&from, &len, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE) usleep(1000);
      continue;
    }
    if (c > 0xFFFF) {
      close(c);
      continue;
    }
    const uint64_t v = ((uint64_t)from.sin_addr.s_addr << 32) |
                       ((uint64_t)from.sin_port << 16) | (uint64_t)c;
    pthread_t t;
    if (pthread_create(&t, &attr, connection, (void *)(uintptr_t)v) != 0) close(c);
  }
  return NULL;
}

int main(int argc, char **argv) { return floor_main(argc, argv, serve); }
