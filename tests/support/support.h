// Every piece of the test support, for programs built outside the tests'
// CMake (bench/benchpeer.cpp shares the launcher, ports and /proc reader).
// Nothing here depends on GoogleTest.
#pragma once

#include "launcher.h"
#include "loopback_peers.h"
#include "ports.h"
#include "stdout_capture.h"
#include "system_sockets.h"
#include "timing.h"
#include "tool_output.h"
#include "tool_under_test.h"
