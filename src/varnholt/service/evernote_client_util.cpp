/*
 * Decides whether a failed service call is tried again and after what wait, and redirects service
 * URLs to another host on request. The loop in RetryPolicy's header calls _reached() after a
 * success and _wait_before_retry() after a failure, and rethrows when the latter returns nothing.
 */
#include "varnholt/service/evernote_client_util.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "varnholt/common/command_context.h"
#include "varnholt/common/interruptible_wait.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("evernote_client_util"); }

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies the part, since curl allocates it and it must go back through curl_free(). A part the URL
// lacks, such as a port, gives an empty string.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

bool DEFAULT_RETRY_EXCEPTIONS(const std::exception& error) {
  return dynamic_cast<const HttpProtocolError*>(&error) != nullptr ||
         dynamic_cast<const ConnectionError*>(&error) != nullptr;
}

void real_sleep(double seconds) {
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  // The retry loop sleeps outside its try block, so this exception ends the call instead of being
  // judged as a failure to retry.
  if (wait_unless_stopped(duration)) throw StopRequestedError();
}

void RetryPolicy::_reached() const {
  if (_retry.reachability) _retry.reachability->reached();
}

// `attempt` counts from 0. With retry_max 3, attempts 0, 1 and 2 may get a wait and attempt 3 gets
// none, which makes four calls in all.
std::optional<double> RetryPolicy::_wait_before_retry(const std::exception& error, int attempt, double delay) const {
  if (!_retry.retry_exceptions(error) || attempt >= _retry.retry_max) return std::nullopt;
  if (_retry.reachability && dynamic_cast<const ConnectFailedError*>(&error) != nullptr) {
    const double left =
        std::chrono::duration<double>(_retry.reachability->failed_to_connect(_retry.clock())).count();
    if (left <= 0) return std::nullopt;
    // Cuts the wait to the patience left: a delay of 2 s with 1.2 s left becomes 1.2 s.
    delay = std::min(delay, left);
  }
  logger().warning(fmt::format("Network error on attempt {} of {}: {}; next try in {:.3g} s", attempt + 1,
                               _retry.retry_max + 1, error.what(), delay));
  return delay;
}

std::string apply_service_url_override(const std::string& url) {
  const char* override_url = std::getenv("VARNHOLT_SERVICE_URL");
  if (override_url == nullptr || *override_url == '\0') return url;

  CurlUrl base(curl_url());
  if (curl_url_set(base.get(), CURLUPART_URL, override_url, 0) != CURLUE_OK) {
    throw ProgramTerminatedError(std::string("VARNHOLT_SERVICE_URL is not a valid URL: ") + override_url);
  }
  const std::string scheme = url_part(base.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    throw ProgramTerminatedError("VARNHOLT_SERVICE_URL must be an http or https URL.");
  }
  CurlUrl target(curl_url());
  if (curl_url_set(target.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  curl_url_set(target.get(), CURLUPART_SCHEME, scheme.c_str(), 0);
  curl_url_set(target.get(), CURLUPART_HOST, url_part(base.get(), CURLUPART_HOST).c_str(), 0);
  const std::string port = url_part(base.get(), CURLUPART_PORT);
  // Null removes the port, so one in the original URL does not survive next to the new host.
  curl_url_set(target.get(), CURLUPART_PORT, port.empty() ? nullptr : port.c_str(), 0);
  return url_part(target.get(), CURLUPART_URL);
}

std::string get_device_description(std::string_view node_name) {
  if (node_name.empty()) return "varnholt";
  return "varnholt [" + std::string(node_name) + "]";
}

std::string get_node_name() {
  utsname names{};
  if (uname(&names) != 0) return {};
  return names.nodename;
}

}  // namespace varnholt
