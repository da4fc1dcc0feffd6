#pragma once
// Where the desktop application keeps its files: the per-user data folder, the folders
// of its installed data files, and how names of databases and folders given by the page
// or the saved settings become paths.

#include <filesystem>
#include <string>
#include <string_view>

namespace varnholt {

// The value of the environment variable `name`; empty when it is not set.
std::string env_text(const char* name);

// The user's home folder: HOME, else the password database's entry.
std::filesystem::path home_dir();

// A leading "~" (alone or before "/") replaced by the home folder; anything else unchanged.
std::filesystem::path expand_user(std::string_view path);

// The data folder "Varnholt" (under XDG_DATA_HOME, else ~/.local/share), created with its
// parents at every call; when that fails, ~/.varnholt created the same way. Throws
// std::filesystem::filesystem_error when neither can be created.
std::filesystem::path user_data_dir();

// The installed data files (page and icon) when the program runs from an installation:
// <prefix>/share/varnholt beside <prefix>/bin; otherwise the development tree root.
std::filesystem::path resource_root();

// The source tree the program was built from.
std::filesystem::path repo_root();

// A database name of the page or the saved settings: "~" expanded; a bare file name
// (also "./name") lies in the data folder; any other path is used as it is.
std::filesystem::path resolve_database_path(std::string_view name);

// A folder named by the page: "~" expanded; a relative path lies in the data folder.
std::filesystem::path resolve_data_folder_path(std::string_view path);

// That folder as an absolute path, created with its parents (an existing one is fine).
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path make_data_folder_path(std::string_view path);

}  // namespace varnholt
