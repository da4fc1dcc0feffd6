#include "varnholt/cli/cli_logging.h"

#include <unistd.h>

#include <memory>

namespace varnholt {

void init_logging(LogLevel level, const std::optional<std::filesystem::path>& log_file) {
  clear_log_handlers();
  set_log_level(level);
  std::unique_ptr<LogFormatter> console_format;
  if (isatty(STDOUT_FILENO)) {
    console_format = std::make_unique<LevelPrefixFormatter>();
  } else {
    console_format = std::make_unique<TimestampFormatter>();
  }
  add_log_handler(std::make_shared<StreamHandler>(level, stderr, std::move(console_format)));
  if (log_file) {
    add_log_handler(std::make_shared<FileHandler>(level, *log_file, std::make_unique<TimestampFormatter>()));
  }
}

}  // namespace varnholt
