#pragma once
// Where the window finds its page and icon, and the switches read at start.

#include <filesystem>
#include <optional>
#include <string>

namespace varnholt {

// An absolute path as an RFC 8089 file URL ("file:///..."), every byte outside the
// unreserved characters and "/" percent-encoded.
std::string file_url(const std::filesystem::path& absolute_path);

// VARNHOLT_WEBUI_DEV_URL when set and not empty; otherwise the file URL of
// frontend/dist/index.html under the resource root, or else under the source tree.
std::string default_frontend_url();

// frontend/dist/logo.png under the resource root, else under the source tree; absent
// when neither exists.
std::optional<std::filesystem::path> get_icon_path();

// VARNHOLT_GUI_DEBUG, lower-cased, is "1", "on", "yes" or "true".
bool is_gui_debug_enabled();

}  // namespace varnholt
