#pragma once
// The desktop window on WebKitGTK: one GTK window showing the page, the script bridge
// that makes each operation of Api a promise in the page, scripts evaluated in the page
// from other threads, and a close that asks before stopping running tasks and waits for
// them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "varnholt/desktop/api.h"
#include "varnholt/desktop/page_window.h"

namespace varnholt {

struct WindowSettings {
  std::string title;
  std::string url;  // the application's own page; the only one that gets the bridge
  int width = 0;
  int height = 0;
  // The smallest size the window can be made, in pixels.
  int min_width = 0;
  int min_height = 0;
  bool debug = false;       // the page's developer tools and context menu
  bool automation = false;  // may be driven by WebKitWebDriver
};

class WebViewWindow : public PageWindow {
 public:
  // After gtk_init, on the main thread; `api` must outlive the window.
  WebViewWindow(const WindowSettings& settings, Api& api);
  // Needs no main loop: the GTK window is gone with the loop.
  ~WebViewWindow() override;
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Sets the window's icon; false when the image cannot be used.
  bool set_icon(const std::filesystem::path& image);
  // Runs when the window begins to close, before it waits for the tasks of `api` to
  // stop; the window closes also when it throws.
  void on_closing(std::function<void()> handler);
  // Brings the window to the front; on the main loop.
  void present();
  // Shows the window and runs the event loop until it is closed; `on_loaded` runs once
  // the loop runs. Returns when the bridge calls have ended too.
  void run(std::function<void()> on_loaded);

  nlohmann::json evaluate_js(const std::string& script) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace varnholt
