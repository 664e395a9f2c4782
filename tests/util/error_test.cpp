#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "core/process.hpp"
#include "util/error.hpp"

TEST(Error, ChainDisplaysOutermostFirst) {
  zido::Error e("connection refused");
  e.context("GET http://x/api");
  EXPECT_EQ(e.display(), "GET http://x/api: connection refused");
  EXPECT_EQ(e.outer(), "GET http://x/api");
  EXPECT_EQ(e.root_cause(), "connection refused");
}

// An error made from an errno keeps it, and whether it says the machine
// could not give what was asked, through every road that wraps it: a
// context added above it, a copy as another type, and a standard library
// exception (a file system error) turned into one.
TEST(Error, WhatTheMachineCouldNotGiveIsKnownThroughEveryWrapping) {
  struct Case {
    int err;
    bool machine;
  };
  for (const Case& c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EMFILE, true}, Case{ENFILE, true},
                        Case{EFBIG, true}, Case{EIO, false}, Case{EROFS, false}, Case{EACCES, false}}) {
    SCOPED_TRACE(c.err);
    zido::Error made = zido::os_error(c.err, "writing x");
    EXPECT_EQ(made.os_errno(), c.err);
    EXPECT_EQ(made.machine(), c.machine);
    try {
      zido::with_context("installing a", [&] { throw made; });
    } catch (const zido::Error& e) {
      EXPECT_EQ(e.display(), "installing a: writing x: " + zido::os_error_text(c.err));
      EXPECT_EQ(e.os_errno(), c.err);
      EXPECT_EQ(e.machine(), c.machine);
    }
    try {
      zido::with_context("writing y", [&] {
        throw std::filesystem::filesystem_error("cannot create directories", "/y",
                                                std::error_code(c.err, std::generic_category()));
      });
    } catch (const zido::Error& e) {
      EXPECT_EQ(e.outer(), "writing y");
      EXPECT_NE(e.display().find("/y"), std::string::npos) << e.display();
      EXPECT_EQ(e.os_errno(), c.err);
      EXPECT_EQ(e.machine(), c.machine);
    }
  }
  // Made of a text alone, it is the machine's only when whoever found the
  // want says so.
  EXPECT_FALSE(zido::Error("tar could not run: memory exhausted").machine());
  EXPECT_TRUE(core::process::ResourceFailure(zido::Error("tar could not run: memory exhausted")).machine());
  EXPECT_FALSE(zido::error_of(std::runtime_error("x")).machine());
}
