#include "varnholt/cli/cli_logging.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "varnholt/common/terminal_text.h"

namespace varnholt {
namespace {

// Records carry note titles, notebook names, paths and service texts: their control
// characters are shown escaped so that none of them can drive the terminal.
class TerminalSafeFormatter : public LogFormatter {
 public:
  explicit TerminalSafeFormatter(std::unique_ptr<LogFormatter> inner) : _inner(std::move(inner)) {}
  std::string format(const LogRecord& record) const override {
    return escape_control_characters(_inner->format(record), true);
  }

 private:
  std::unique_ptr<LogFormatter> _inner;
};

}  // namespace

void init_logging(LogLevel console_level, const std::optional<std::filesystem::path>& log_file,
                  LogLevel file_level) {
  clear_log_handlers();
  set_log_level(log_file ? std::min(console_level, file_level) : console_level);
  std::unique_ptr<LogFormatter> console_format;
  if (isatty(STDOUT_FILENO)) {
    console_format = std::make_unique<LevelPrefixFormatter>();
  } else {
    console_format = std::make_unique<TimestampFormatter>();
  }
  add_log_handler(std::make_shared<StreamHandler>(
      console_level, stderr, std::make_unique<TerminalSafeFormatter>(std::move(console_format))));
  if (log_file) {
    add_log_handler(std::make_shared<FileHandler>(file_level, *log_file, std::make_unique<TimestampFormatter>()));
  }
}

}  // namespace varnholt
