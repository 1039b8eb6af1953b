/* Floor of -f over TCP: connects to ADDRESS:PORT, sends FILE with blocking
 * sendfile() calls until its end, prints the tool's send line for it and
 * closes (the tool's close pause left out). See floor.h. */
#include "floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) floor_fail("open");
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  if (s < 0 || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 ||
      connect(s, (struct sockaddr *)&to, sizeof(to)) != 0)
    floor_fail("connect");
  for (off_t left = st.st_size; left > 0;) {
    ssize_t k = sendfile(s, fd, NULL, (size_t)left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) floor_fail("sendfile");
    left -= k;
  }
  char line[256];
  int n = snprintf(line, sizeof(line), "TCP sent [%s: %lld bytes]\n", argv[3], (long long)st.st_size);
  floor_write(line, (size_t)n);
  shutdown(s, SHUT_WR);
  close(s);
  return 0;
}
