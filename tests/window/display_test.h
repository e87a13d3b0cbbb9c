// A test fixture on the default X display (skipped without one) with the game-side peer
// whose process it stops at the end. Include after every other header (it ends with Xlib).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "peer/peer.h"
#include "window/xwin.h"  // Xlib last

namespace qvntest {

// Base: testing::Test, or testing::TestWithParam<T> for a table.
template <class Base = testing::Test>
class DisplayTest : public Base {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  qvnpeer::Peer p_;
  Display* d_ = nullptr;
};

}  // namespace qvntest
