#pragma once
// What the program runs on: its processor cores and whether it is inside a container.

#include <cstddef>

namespace varnholt {

// The number of processor cores, at least 1.
std::size_t processor_cores();
// True when INSIDE_DOCKER_CONTAINER is set, to any value.
bool is_inside_docker();

}  // namespace varnholt
