/*
 * Draws a one-line progress bar into a sink chosen when the bar is built: the command context's
 * own, else whatever the process-wide hook returns. Each update adds to the position and redraws
 * if something visible is due; finishing forces a last drawing and ends the line. The hook is
 * guarded by a mutex, the bar's own counters are not.
 */
#include "varnholt/common/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace varnholt {
namespace {

class NullOutput : public ProgressOutput {
 public:
  void write(std::string_view) override {}
};

struct HookState {
  std::mutex mutex;
  ProgressOutputHook hook = discarding_progress_output;
};

HookState& hook_state() {
  static HookState state;
  return state;
}

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

}  // namespace

std::shared_ptr<ProgressOutput> discarding_progress_output() { return std::make_shared<NullOutput>(); }

std::shared_ptr<ProgressOutput> get_progress_output() {
  if (const auto& own = current_context().progress) return own;
  ProgressOutputHook hook;
  {
    std::lock_guard lock(hook_state().mutex);
    hook = hook_state().hook;
  }
  // Called after the lock is released, so a hook may itself install another one without deadlock.
  return hook();
}

ProgressOutputHook set_progress_output_hook(ProgressOutputHook hook) {
  std::lock_guard lock(hook_state().mutex);
  // The swap leaves the previous hook in the parameter, ready to be returned.
  std::swap(hook_state().hook, hook);
  return hook;
}

ProgressBar::ProgressBar(std::optional<std::size_t> total, std::size_t width)
    : _output(get_progress_output()), _total(total), _width(width) {
  draw(true);
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(std::size_t steps) {
  _position += steps;
  draw(false);
}

void ProgressBar::finish() {
  if (_finished) return;
  draw(true);
  _output->write("\n");
  _finished = true;
}

void ProgressBar::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t cells;
  if (_total) {
    // Rounds down: 5 of 8 steps at width 36 fill 180 / 8 = 22 cells. The minimum holds the bar at
    // full width when the position passes the total, and a total of zero counts as complete.
    cells = *_total == 0 ? _width : std::min(_width, _position * _width / *_total);
  } else {
    cells = _position % _width;
  }
  if (!force && cells == _drawn_cells && now - _last_draw < REDRAW_INTERVAL) return;
  _drawn_cells = cells;
  _last_draw = now;
  std::string line = "\r[";
  if (_total) {
    line.append(cells, '#');
    line.append(_width - cells, ' ');
    line += fmt::format("]  {}/{}", _position, *_total);
  } else {
    // Unknown total: a moving marker and the count alone.
    line.append(cells, ' ');
    line += '#';
    line.append(_width - cells - 1, ' ');
    line += fmt::format("]  {}", _position);
  }
  _output->write(line);
}

}  // namespace varnholt
