/* Floor of UDP answers: recvmmsg takes what is queued, up to 64 datagrams a
 * call, and their reports go out in one write. See floor.h. */
#include "floor.h"

#define BATCH 64
#define OUT_SIZE (1 << 20)

static char bufs[BATCH][FLOOR_MAX_DATAGRAM]; /* untouched until used */
static char out[OUT_SIZE];

static void *serve(void *arg) {
  const int s = ((const struct floor_bound *)arg)->fd;
  static struct mmsghdr msgs[BATCH];
  static struct iovec iovs[BATCH];
  static struct sockaddr_in from[BATCH];
  for (int i = 0; i < BATCH; ++i) {
    iovs[i].iov_base = bufs[i];
    iovs[i].iov_len = FLOOR_MAX_DATAGRAM;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
  }
  for (;;) {
    int n = recvmmsg(s, msgs, BATCH, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    size_t used = 0;
    for (int i = 0; i < n; ++i) {
      const size_t len = msgs[i].msg_len;
      if (OUT_SIZE - used < 64 + 4 * len) {
        floor_write(out, used);
        used = 0;
      }
      used += floor_report("UDP", &from[i], bufs[i], len, out + used);
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    floor_write(out, used);
  }
  return NULL;
}

int main(int argc, char **argv) { return floor_main(argc, argv, serve); }
