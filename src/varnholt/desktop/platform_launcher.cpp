/*
 * Starts the platform's opener as a child process with its argument passed directly. The folder
 * launcher waits for the child and checks its status, while the URL launcher leaves the waiting to
 * a background thread.
 */
#include "varnholt/desktop/platform_launcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace varnholt {
namespace {

constexpr const char* OPENER = "xdg-open";

pid_t spawn_opener(const std::string& argument) {
  // The spawn interface wants non-const pointers, and the list must end in null.
  std::vector<char*> argv{const_cast<char*>(OPENER), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, OPENER, nullptr, nullptr, argv.data(), ::environ);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (error != 0) throw LaunchError(std::string("Cannot start ") + OPENER + ": " + std::strerror(error));
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait, which is then repeated; other errors give -1, as does a
    // child ended by a signal.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

bool is_web_url(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

void open_url_in_browser(const std::string& url) {
  // Only web addresses: the opener would also run local files and other handlers.
  if (!is_web_url(url)) throw LaunchError("Only http and https addresses can be opened: " + url);
  const pid_t pid = spawn_opener(url);
  // The exited child must be waited for, or it would remain a zombie; its status is ignored.
  std::thread([pid] { wait_for_exit(pid); }).detach();
}

void open_folder_in_file_manager(const std::filesystem::path& folder) {
  const int status = wait_for_exit(spawn_opener(folder.string()));
  if (status != 0) throw LaunchError(std::string(OPENER) + " exited with status " + std::to_string(status));
}

}  // namespace varnholt
