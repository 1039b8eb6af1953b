/*
 * Checks BytesToHexText writes each byte as hex plus a space.
 */
#include <gtest/gtest.h>
#include "ambrel.h"
TEST(Smoke, Hex) { EXPECT_EQ(BytesToHexText("ABC"), "41 42 43 "); }
