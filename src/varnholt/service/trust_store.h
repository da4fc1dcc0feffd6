#pragma once
// The certificates that TLS transfers trust, parsed once per process and shared by the
// transfers of every thread, with the cache of TLS sessions that later connections to the
// same host resume instead of repeating the full handshake, and the cache of resolved host
// names, so that a new connection does not mean a name lookup.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "varnholt/service/network_errors.h"

namespace varnholt {

// A CA file that cannot be read or holds no certificate.
class TrustStoreError : public SslError {
 public:
  using SslError::SslError;
};

// Where trusted certificates come from: a PEM file, a folder of certificate files named
// by subject hash ("<8 hex digits>.<n>", as OpenSSL names them), or both.
struct TrustSource {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

// A read-only set of trusted certificates, and the session and host name caches of the
// connections verified against it; used by transfers on any thread at once.
class TrustStore {
 public:
  // Parses every certificate of `source`. Throws TrustStoreError when the file cannot be
  // read or the source holds no certificate.
  explicit TrustStore(const TrustSource& source);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the TLS connections of `handle` verify the peer against these certificates
  // alone (the handle's peer and host checks apply as set) and resume the sessions of
  // earlier connections verified against them, and share their resolved host names (for
  // as long as libcurl keeps a name, 60 seconds by default). The store must outlive the
  // handle.
  // Throws SslError when libcurl's TLS library is not OpenSSL.
  void attach(CURL* handle) const;
  // The number of distinct trusted certificates.
  int size() const;

 private:
  static CURLcode _on_tls_context(CURL* handle, void* ssl_ctx, void* self);
  static int _verify(X509_STORE_CTX* context, void* self);
  static void _lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void _unlock(CURL* handle, curl_lock_data data, void* self);

  struct CertificatesDeleter {
    void operator()(STACK_OF(X509)* certificates) const;
  };
  struct SessionsDeleter {
    void operator()(CURLSH* sessions) const;
  };

  // Never changed after construction, so verifications on several threads only read it.
  // A shared X509_STORE would not do: libcurl sets flags on the store of every connection.
  std::unique_ptr<STACK_OF(X509), CertificatesDeleter> _certificates;
  std::unique_ptr<CURLSH, SessionsDeleter> _sessions;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> _locks;
};

// The store of CA file `path`: parsed on first use and again only when the file changes
// (another file, size, modification or status change time). Throws TrustStoreError.
std::shared_ptr<const TrustStore> ca_file_trust_store(const std::string& path);

// The operating system's store: the CA file and folder libcurl was built with (OpenSSL's
// defaults when it names neither), under the same rule.
std::shared_ptr<const TrustStore> system_trust_store();

// Where system_trust_store() reads its certificates.
TrustSource system_trust_source();

}  // namespace varnholt
