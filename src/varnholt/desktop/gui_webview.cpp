// varnholt-desktop: the desktop application. One window shows the application's page,
// whose script reaches Api through the bridge; long operations run as background tasks
// whose log lines and progress the log pump hands to the page.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "varnholt/desktop/api.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/frontend_location.h"
#include "varnholt/desktop/log_pump.h"
#include "varnholt/desktop/ota_provider.h"
#include "varnholt/desktop/output_capture.h"
#include "varnholt/desktop/page_queues.h"
#include "varnholt/desktop/scheduled_sync.h"
#include "varnholt/desktop/task_runner.h"
#include "varnholt/desktop/webview_window.h"

namespace varnholt {
namespace {

constexpr const char* WINDOW_TITLE = "Varnholt";
constexpr int WINDOW_WIDTH = 1020;
constexpr int WINDOW_HEIGHT = 820;
// Started by WebKitWebDriver: the window may be driven through the automation session.
constexpr std::string_view AUTOMATION_FLAG = "--automation";

std::FILE* stream_if_open(std::FILE* stream, int fd) { return ::fcntl(fd, F_GETFD) != -1 ? stream : nullptr; }

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

// The window is closing: the automatic sync stops without waiting for a running sync,
// which ends with the process.
void on_closing(Api& api) { shutdown_scheduler_on_close(*api.scheduler); }

int run(int argc, char** argv) {
  real_console() = RealConsole{stream_if_open(stdout, STDOUT_FILENO), stream_if_open(stderr, STDERR_FILENO)};
  // Everything below lives until the process ends: background threads may still use it.
  auto* queues = new PageQueues();
  setup_logging(*queues);
  auto* runner = new TaskRunner(*queues);
  auto* api = new Api(*runner);
  install_ota_provider();
  const auto icon = get_icon_path();

  gtk_init(&argc, &argv);
  WindowSettings settings{WINDOW_TITLE,          default_frontend_url(),     WINDOW_WIDTH, WINDOW_HEIGHT,
                          is_gui_debug_enabled(), has_flag(argc, argv, AUTOMATION_FLAG)};
  auto* window = new WebViewWindow(settings, *api);
  set_page_window(window);
  if (icon) window->set_icon(*icon);
  window->on_closing([api] { on_closing(*api); });
  window->run([queues] { start_log_pump(*queues); });
  return 0;
}

}  // namespace
}  // namespace varnholt

int main(int argc, char** argv) {
  const int status = varnholt::run(argc, argv);
  // Background tasks and the pump end with the process, also in the middle of a command:
  // the database and the configuration are only ever replaced whole.
  std::fflush(nullptr);
  std::_Exit(status);
}
