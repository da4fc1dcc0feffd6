#include "varnholt/desktop/task_runner.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/output_capture.h"
#include "varnholt/desktop/task_name.h"

namespace varnholt {
namespace {

// "ValueError" rather than "varnholt::desktop::ValueError": the page shows it to a user.
std::string short_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> full(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    &std::free);
  std::string name = status == 0 && full ? std::string(full.get()) : std::string(type.name());
  const std::size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace

std::string task_failure_line(const std::string& name, std::exception_ptr failure) {
  const std::string prefix = "CRITICAL [" + name + "]: ";
  try {
    std::rethrow_exception(failure);
  } catch (const ProgramTerminatedError& e) {
    return prefix + e.what();
  } catch (const std::exception& e) {
    desktop_logger().error("Unhandled error", failure);
    return prefix + short_type_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    desktop_logger().error("Unhandled error", failure);
    return prefix + "unknown failure";
  }
}

void TaskRunner::start(const std::string& name, std::function<void()> task) {
  _queues.log.push("--- " + name + " started ---");
  std::thread([this, name, task = std::move(task)] { run(name, task); }).detach();
}

void TaskRunner::run(const std::string& name, const std::function<void()>& task) {
  set_current_task_name(name);
  std::string last_line = "--- " + name + " completed ---";
  try {
    capture_output(_queues, task);
  } catch (...) {
    last_line = task_failure_line(name, std::current_exception());
  }
  _queues.log.push(std::move(last_line));
  set_current_task_name("");
}

}  // namespace varnholt
