#include <gtest/gtest.h>

#include "util/error.hpp"

TEST(Error, ChainDisplaysOutermostFirst) {
  zido::Error e("connection refused");
  e.context("GET http://x/api");
  EXPECT_EQ(e.display(), "GET http://x/api: connection refused");
  EXPECT_EQ(e.outer(), "GET http://x/api");
  EXPECT_EQ(e.root_cause(), "connection refused");
}
