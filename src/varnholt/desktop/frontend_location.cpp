#include "varnholt/desktop/frontend_location.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "varnholt/desktop/data_folder.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

const fs::path PAGE = fs::path("frontend") / "dist" / "index.html";
const fs::path ICON = fs::path("frontend") / "dist" / "logo.png";

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string file_url(const fs::path& absolute_path) {
  std::string url = "file://";
  for (unsigned char c : absolute_path.string()) {
    if (is_unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

std::string _default_frontend_url() {
  const std::string dev_url = env_text("VARNHOLT_WEBUI_DEV_URL");
  if (!dev_url.empty()) return dev_url;
  fs::path page = _resource_root() / PAGE;
  if (!fs::exists(page)) page = _repo_root() / PAGE;
  return file_url(fs::absolute(page));
}

std::optional<fs::path> _get_icon_path() {
  for (const fs::path& root : {_resource_root(), _repo_root()}) {
    if (fs::exists(root / ICON)) return root / ICON;
  }
  return std::nullopt;
}

bool is_gui_debug_enabled() {
  std::string value = env_text("VARNHOLT_GUI_DEBUG");
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace varnholt
