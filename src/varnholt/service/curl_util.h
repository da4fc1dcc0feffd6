#pragma once
// What every libcurl transfer of the service layer shares: handle ownership and the
// network error kinds of its failures.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace varnholt {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Throws the network error carrying `message` for a failure every transfer maps alike
// (time-out, host resolution, TLS set-up, broken reply, failed connection); returns for
// any other code, which the caller maps itself.
void throw_common_curl_error(CURLcode code, const std::string& message);

}  // namespace varnholt
