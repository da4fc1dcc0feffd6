// varnholt-desktop: the desktop application, one per user session (a second start raises
// the first one's window). One window shows the application's page, whose script reaches
// Api through the bridge; long operations run as background tasks whose log lines and
// progress the log pump hands to the page.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "varnholt/common/version.h"
#include "varnholt/desktop/api.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/frontend_location.h"
#include "varnholt/desktop/log_pump.h"
#include "varnholt/desktop/ota_provider.h"
#include "varnholt/desktop/output_capture.h"
#include "varnholt/desktop/page_queues.h"
#include "varnholt/desktop/single_instance.h"
#include "varnholt/desktop/task_runner.h"
#include "varnholt/desktop/webview_window.h"

namespace varnholt {
namespace {

// Started by WebKitWebDriver: the window may be driven through the automation session.
constexpr std::string_view AUTOMATION_FLAG = "--automation";

std::FILE* stream_if_open(std::FILE* stream, int fd) { return ::fcntl(fd, F_GETFD) != -1 ? stream : nullptr; }

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

constexpr const char* HELP_TEXT =
    "Varnholt desktop: back up an Evernote or Yinxiang account into one SQLite file and export its notes,\n"
    "in a window.\n"
    "\n"
    "Usage: varnholt-desktop [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print this help message and exit\n"
    "  --version      Display program version information and exit\n"
    "\n"
    "Environment:\n"
    "  XDG_DATA_HOME            the data folder is $XDG_DATA_HOME/Varnholt (default ~/.local/share/Varnholt)\n"
    "  VARNHOLT_GUI_LOG_FILE    another log file than varnholt.log in the data folder\n"
    "  VARNHOLT_GUI_LOG_LEVEL   debug, info, warning, error or critical\n"
    "  VARNHOLT_GUI_DEBUG=1     enable the page's developer tools\n"
    "  VARNHOLT_SERVICE_URL     another service address (for the bundled fake service)\n";

// --help and --version answer before any window or logging is set up; nullopt: run.
std::optional<int> answer_flags(int argc, char** argv) {
  if (has_flag(argc, argv, "--help") || has_flag(argc, argv, "-h")) {
    std::fputs(HELP_TEXT, stdout);
    return 0;
  }
  if (has_flag(argc, argv, "--version")) {
    std::printf("varnholt-desktop %s\n", VERSION);
    return 0;
  }
  return std::nullopt;
}

// The page's log handler refers to the queues: the handlers go before the queues do.
struct LogHandlersScope {
  LogHandlersScope() = default;
  LogHandlersScope(const LogHandlersScope&) = delete;
  LogHandlersScope& operator=(const LogHandlersScope&) = delete;
  ~LogHandlersScope() { clear_log_handlers(); }
};

// Every thread of the program is owned below and has ended when this returns: the window's
// close stops the tasks and the scheduler, and their owners wait for them.
int run(int argc, char** argv) {
  if (const auto answered = answer_flags(argc, argv)) return *answered;
  real_console() = RealConsole{stream_if_open(stdout, STDOUT_FILENO), stream_if_open(stderr, STDERR_FILENO)};
  PageQueues queues;
  const LogHandlersScope log_handlers;
  setup_logging(queues);
  gtk_init(&argc, &argv);
  // Before the tasks and the schedule: a second start must not run a catch-up sync.
  SingleInstance instance(APPLICATION_ID);
  if (instance.handed_over()) return 0;
  TaskRunner runner(queues);
  Api api(runner);
  install_ota_provider();
  const auto icon = get_icon_path();

  WindowSettings settings;
  settings.title = "Varnholt";
  settings.url = default_frontend_url();
  settings.width = 1020;
  settings.height = 820;
  // The page turns into one column below 720 px; a smaller window would cut off controls.
  settings.min_width = 480;
  settings.min_height = 520;
  settings.debug = is_gui_debug_enabled();
  settings.automation = has_flag(argc, argv, AUTOMATION_FLAG);
  const auto window = std::make_shared<WebViewWindow>(settings, api);
  set_page_window(window);
  if (icon) window->set_icon(*icon);
  window->on_closing([&api] { api.stop_all(); });
  instance.on_raise([&window] { window->present(); });
  LogPump pump(queues);
  window->run([&pump] { pump.start(); });
  // A start from now on gets a window of its own, not this closed one.
  instance.release();
  pump.stop();
  set_page_window(nullptr);
  return 0;
}

}  // namespace
}  // namespace varnholt

int main(int argc, char** argv) { return varnholt::run(argc, argv); }
