/* Floor of the end of a run: what a run still writes after its wait,
 * written at once. Reads FILE (the output a run wrote after its wait, kept
 * by benchpeer udp-drain) into memory, as a run holds its queued output,
 * then prints one line, for the reader to time the rest from, writes the
 * bytes and exits. (Written from a mapping of the file instead, the same
 * bytes took twice as long.) See floor.h. */
#include "floor.h"

#include <fcntl.h>
#include <sys/stat.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) floor_fail("open");
  const size_t n = (size_t)st.st_size;
  char *text = malloc(n > 0 ? n : 1);
  if (text == NULL) floor_fail("malloc");
  for (size_t got = 0; got < n;) {
    ssize_t k = read(fd, text + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) floor_fail("read");
    got += (size_t)k;
  }
  floor_write("drain\n", 6);
  floor_write(text, n);
  return 0;
}
