/*
 * Draws progress bars, formats durations and supplies API credentials, next to a few checks of the
 * terminal and the machine. A bar fetches its sink once, when it is made: the current command
 * context's own, else what the process-wide hook returns. That hook is shared between threads
 * behind a mutex. Credentials come from the user's text when there is one, else from a built-in
 * setting that must be unscrambled first; unusable ones end in ProgramTerminatedError.
 */
#include "varnholt/common/cli_app_util.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "varnholt/common/base64.h"
#include "varnholt/common/config.h"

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

// The state is built at first use, so a hook can be set even while static objects of other files
// are still being initialised.
HookState& hook_state() {
  static HookState state;
  return state;
}

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

}  // namespace

const RootOptions& root_options() { return current_context().root; }

bool is_output_to_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool is_console_interactive() { return is_output_to_terminal() && !root_options().quiet; }

// hardware_concurrency returns 0 when the number cannot be determined, hence the floor of 1.
std::size_t processor_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

bool is_inside_docker() { return std::getenv("INSIDE_DOCKER_CONTAINER") != nullptr; }

std::shared_ptr<ProgressOutput> discarding_progress_output() { return std::make_shared<NullOutput>(); }

std::shared_ptr<ProgressOutput> get_progress_output() {
  if (const auto& own = current_context().progress) return own;
  // The hook is copied under the lock and called after its release, so a hook that itself calls
  // set_progress_output_hook does not deadlock on the mutex.
  ProgressOutputHook hook;
  {
    std::lock_guard lock(hook_state().mutex);
    hook = hook_state().hook;
  }
  return hook();
}

ProgressOutputHook set_progress_output_hook(ProgressOutputHook hook) {
  std::lock_guard lock(hook_state().mutex);
  // After the swap the parameter holds the former hook, which the caller can keep and install
  // again later.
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
  // Forced, because the last update may have skipped its redraw and the line would end with an old
  // count.
  draw(true);
  _output->write("\n");
  _finished = true;
}

void ProgressBar::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t cells;
  if (_total) {
    // A total of 0 shows a full bar and avoids dividing by zero; the min keeps a position beyond
    // the total within the width. Position 18 of 72 at width 36 gives 18 * 36 / 72 = 9 cells.
    cells = *_total == 0 ? _width : std::min(_width, _position * _width / *_total);
  } else {
    // The marker starts again at the left after each full width: position 40 at width 36 puts it
    // after 4 blanks. The remainder stays below the width, so the padding of _width - cells - 1
    // cannot wrap below zero.
    cells = _position % _width;
  }
  // A changed bar is drawn at once; an update that changes only the count waits until 100 ms have
  // passed since the last drawing.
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

std::string get_time_txt(std::int64_t seconds) {
  // Durations of a day or more keep counting hours instead of wrapping.
  const std::int64_t hours = seconds / 3600;
  // Minutes past the full hour: 3725 / 60 is 62, and 62 % 60 leaves 2.
  const std::int64_t minutes = seconds / 60 % 60;
  const std::int64_t secs = seconds % 60;
  if (seconds >= 3600) return fmt::format("{:02d}:{:02d}:{:02d}", hours, minutes, secs);
  if (seconds >= 60) return fmt::format("{:02d}:{:02d}", minutes, secs);
  return fmt::format("0:{:02d}", secs);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

ApiData unscramble(std::string_view scrambled) {
  const auto bytes = base64_decode(scrambled);
  if (!bytes) throw ProgramTerminatedError("Built-in API data is not valid Base64.");
  const std::size_t n = bytes->size();
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The XOR value falls from n to 1 and is cut to its low 8 bits; for n = 3 the bytes are XORed
    // with 3, 2 and 1.
    text[i] = static_cast<char>(static_cast<unsigned char>((*bytes)[i]) ^ static_cast<unsigned char>(n - i));
  }

  std::size_t key_start = 0;
  while (key_start < n && is_space(text[key_start])) ++key_start;
  std::size_t key_end = key_start;
  while (key_end < n && !is_space(text[key_end])) ++key_end;
  std::size_t secret_start = key_end;
  while (secret_start < n && is_space(text[secret_start])) ++secret_start;
  // Blank text has no key, and a key followed by nothing but whitespace has no secret.
  if (key_start == key_end || secret_start == n) {
    throw ProgramTerminatedError("Built-in API data does not hold a key and a secret.");
  }
  // The secret runs to the end of the text, so whitespace inside or after it is kept.
  return {text.substr(key_start, key_end - key_start), text.substr(secret_start)};
}

ApiData get_api_data(std::string_view backend, const std::optional<std::string>& custom_api_data) {
  // An empty custom text counts as none given and falls through to the built-in setting.
  if (custom_api_data && !custom_api_data->empty()) {
    const std::size_t colon = custom_api_data->find(':');
    if (colon == std::string::npos) {
      throw ProgramTerminatedError("Could not parse custom API data. Use 'key:secret' format.");
    }
    return {custom_api_data->substr(0, colon), custom_api_data->substr(colon + 1)};
  }
  const bool is_china = backend.starts_with("china");
  const std::string_view built_in = is_china ? config::API_DATA_YINXIANG : config::API_DATA_EVERNOTE;
  if (built_in.empty()) {
    throw ProgramTerminatedError(fmt::format(
        "This build has no built-in API key for the {} service. Give your own with --api-data 'key:secret'.",
        is_china ? "Yinxiang" : "Evernote"));
  }
  return unscramble(built_in);
}

}  // namespace varnholt
