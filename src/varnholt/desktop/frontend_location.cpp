/*
 * Finds the page and the icon, looking under the resource root before the source tree, and reads
 * the debug switch from the environment.
 */
#include "varnholt/desktop/frontend_location.h"

#include "varnholt/common/ascii_util.h"
#include "varnholt/desktop/data_folder.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

const fs::path PAGE = fs::path("frontend") / "dist" / "index.html";
const fs::path ICON = fs::path("frontend") / "dist" / "logo.png";

}  // namespace

std::string file_url(const fs::path& absolute_path) {
  return "file://" + percent_encode(absolute_path.string(), "/");
}

std::string default_frontend_url() {
  const std::string dev_url = env_text("VARNHOLT_WEBUI_DEV_URL");
  if (!dev_url.empty()) return dev_url;
  fs::path page = resource_root() / PAGE;
  // The second place is not checked: without a page in either, the URL still names the one in the
  // source tree.
  if (!fs::exists(page)) page = repo_root() / PAGE;
  return file_url(fs::absolute(page));
}

std::optional<fs::path> get_icon_path() {
  for (const fs::path& root : {resource_root(), repo_root()}) {
    if (fs::exists(root / ICON)) return root / ICON;
  }
  return std::nullopt;
}

bool is_gui_debug_enabled() {
  const std::string value = to_lower_ascii(env_text("VARNHOLT_GUI_DEBUG"));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace varnholt
