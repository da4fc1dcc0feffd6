/*
 * Reports the core count, taken as 1 when the library returns 0 for unknown, and whether an
 * environment variable marks a container.
 */
#include "varnholt/common/host.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace varnholt {

std::size_t processor_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

bool is_inside_docker() { return std::getenv("INSIDE_DOCKER_CONTAINER") != nullptr; }

}  // namespace varnholt
