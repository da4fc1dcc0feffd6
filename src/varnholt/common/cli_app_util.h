#pragma once
// The root options of the current command and the console utilities: terminal checks,
// the progress-output hook and progress bar, container detection, the processor cores,
// list slicing, the duration text and the API credentials.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/command_context.h"
#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// The root options of the current command context.
const RootOptions& root_options();

// True when standard output is a terminal.
bool is_output_to_terminal();
// True when standard output is a terminal and quiet is off.
bool is_console_interactive();
// The number of processor cores, at least 1.
std::size_t processor_cores();
// True when INSIDE_DOCKER_CONTAINER is set, to any value.
bool is_inside_docker();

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

// The successive slices of n items; the last holds what remains.
template <typename T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t n) {
  std::vector<std::vector<T>> slices;
  for (std::size_t start = 0; start < items.size(); start += n) {
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + n));
    slices.emplace_back(first, last);
  }
  return slices;
}

// 45 -> "0:45", 125 -> "02:05", 3725 -> "01:02:05".
std::string get_time_txt(std::int64_t seconds);

// The API consumer key and secret of a login.
struct ApiData {
  std::string key;
  std::string secret;
};

// `custom_api_data` ("key:secret", split at the first ":") when non-empty, else the
// built-in setting of the backend (API_DATA_YINXIANG for "china*", else
// API_DATA_EVERNOTE). Throws ProgramTerminatedError for a custom text without ":" or
// when the build has no built-in setting for the backend.
ApiData get_api_data(std::string_view backend, const std::optional<std::string>& custom_api_data);

// Reverses the build's scrambling: Base64-decode n bytes, XOR byte i with (n - i), and
// split the UTF-8 text at its first run of whitespace into key and secret. Throws
// ProgramTerminatedError (without the secret) when the setting is malformed.
ApiData unscramble(std::string_view scrambled);

}  // namespace varnholt
