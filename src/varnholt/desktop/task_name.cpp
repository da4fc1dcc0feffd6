/*
 * Keeps one task name per thread, so a name set on one thread is not seen by another.
 */
#include "varnholt/desktop/task_name.h"

namespace varnholt {
namespace {

std::string& task_name_slot() {
  thread_local std::string name;
  return name;
}

}  // namespace

const std::string& current_task_name() { return task_name_slot(); }

void set_current_task_name(std::string name) { task_name_slot() = std::move(name); }

}  // namespace varnholt
