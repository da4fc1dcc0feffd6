#pragma once
// The name of the desktop task that runs on the calling thread.

#include <string>

namespace varnholt {

// Empty outside a task.
const std::string& current_task_name();
void set_current_task_name(std::string name);

}  // namespace varnholt
