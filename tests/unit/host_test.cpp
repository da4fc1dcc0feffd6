/*
 * Checks that the Docker test asks whether the variable exists in the environment, not what it
 * holds.
 */
#include "varnholt/common/host.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnholt {
namespace {

TEST(IsInsideDocker, EmptyValueCountsAsSet) {
  unsetenv("INSIDE_DOCKER_CONTAINER");
  EXPECT_FALSE(is_inside_docker());
  setenv("INSIDE_DOCKER_CONTAINER", "", 1);
  EXPECT_TRUE(is_inside_docker());
  unsetenv("INSIDE_DOCKER_CONTAINER");
}

}  // namespace
}  // namespace varnholt
