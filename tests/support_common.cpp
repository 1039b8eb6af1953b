// The sources of the test support that need nothing of the system, as one
// file: the counterpart of support.cpp for builds that list sources by hand.
#include "timing.cpp"
#include "tool_output.cpp"
#include "tool_under_test.cpp"
