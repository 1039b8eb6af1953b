// The POSIX sources of the test support as one file, for builds that list
// sources by hand (bench/run.sh builds the benchmark peer with g++ from
// this and support_common.cpp). The tests' CMake builds the files apart.
#include "launcher_posix.cpp"
#include "loopback_peers_posix.cpp"
#include "ports_posix.cpp"
#include "stdout_capture_posix.cpp"
#include "system_sockets_posix.cpp"
