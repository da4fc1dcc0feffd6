#pragma once
// Progress bars and the sink they draw into: the current command context's sink, else
// a process-wide hook that discards everything unless a front end installs another.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "varnholt/common/command_context.h"

namespace varnholt {

using ProgressOutputHook = std::function<std::shared_ptr<ProgressOutput>()>;

// Where progress bars draw: the current command context's sink when it has one, else
// the sink of the process-wide hook, which by default discards everything.
std::shared_ptr<ProgressOutput> get_progress_output();
// Installs a hook for the whole process and returns the one it replaces.
ProgressOutputHook set_progress_output_hook(ProgressOutputHook hook);
// A sink that discards everything.
std::shared_ptr<ProgressOutput> discarding_progress_output();

// A one-line bar "[###   ]  n/m" redrawn in place; without a total it shows the count only.
// The destructor finishes the bar if finish() was not called.
class ProgressBar {
 public:
  explicit ProgressBar(std::optional<std::size_t> total, std::size_t width = 36);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::size_t steps = 1);
  // Draws the last state and ends the line; later calls do nothing.
  void finish();

 private:
  void draw(bool force);

  std::shared_ptr<ProgressOutput> _output;
  std::optional<std::size_t> _total;
  std::size_t _width;
  std::size_t _position = 0;
  std::size_t _drawn_cells = SIZE_MAX;
  std::chrono::steady_clock::time_point _last_draw{};
  bool _finished = false;
};

}  // namespace varnholt
