#pragma once
// The desktop's launchers: the default browser for a URL and the file manager for a
// folder, started directly (no shell) through the platform's opener (xdg-open).

#include <filesystem>
#include <string>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

class LaunchError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// Starts the opener on an http(s) URL without waiting for it. Throws LaunchError for
// another scheme or when the opener cannot be started.
void open_url_in_browser(const std::string& url);

// Runs the opener on `folder` and waits for it; throws LaunchError when it cannot be
// started or exits with a status other than 0.
void open_folder_in_file_manager(const std::filesystem::path& folder);

}  // namespace varnholt
