// A package that follows every rule yields no finding, for each type.

#include "lint_fixture.hpp"

namespace {

using namespace lint_test;

TEST(CleanPackage, YieldsNothingForEveryType) {
  for (const char* type : {"app", "skill", "component", "bootstrap"}) {
    Pkg p;
    clean_package(p, type);
    EXPECT_EQ(p.lint(), std::vector<Finding>{}) << type;
  }
}

}  // namespace
