#include <gtest/gtest.h>

#include "internal.h"

TEST(Display, OpensOnce) {
  Display* d = XOpenDisplay(nullptr);
  EXPECT_EQ(d, XOpenDisplay(nullptr));
  XCloseDisplay(d);
}
