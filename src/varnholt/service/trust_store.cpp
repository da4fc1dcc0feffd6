#include "varnholt/service/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "varnholt/common/regular_file.h"
#include "varnholt/service/curl_util.h"

namespace varnholt {
namespace {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The certificate files of a hashed folder: "<subject hash>.<n>", as OpenSSL looks them up.
bool is_hashed_name(const std::string& name) {
  static const std::regex HASHED(R"([0-9a-f]{8}\.[0-9]+)");
  return std::regex_match(name, HASHED);
}

// Adds the PEM certificates and CRLs of `text` as OpenSSL's file loader does; the number
// of certificates and CRLs added.
int add_certificates(X509_STORE* store, const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
  if (!input) throw std::bad_alloc();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (infos == nullptr) return 0;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return added;
}

// Reads through read_regular_file: OpenSSL's own loader would wait for ever on a FIFO.
void load_file(X509_STORE* store, const std::string& path) {
  std::string text;
  try {
    text = read_regular_file(path);
  } catch (const FileReadError& error) {
    throw TrustStoreError(fmt::format("cannot read CA file '{}': {}", path, error.reason()));
  }
  if (add_certificates(store, text) == 0) {
    throw TrustStoreError(fmt::format("CA file '{}' holds no usable certificate", path));
  }
}

// Adds what the folder's hashed files hold; a missing folder or an unreadable file adds
// nothing, as OpenSSL's own folder lookup skips them.
void load_folder(X509_STORE* store, const std::string& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    if (!is_hashed_name(entry.path().filename().string())) continue;
    try {
      add_certificates(store, read_regular_file(entry.path()));
    } catch (const FileReadError&) {
    }
  }
  ERR_clear_error();
}

// The distinct certificates of `source`, their extensions decoded now so that later
// verifications on several threads only read them.
STACK_OF(X509)* load_certificates(const TrustSource& source) {
  std::unique_ptr<X509_STORE, X509StoreDeleter> store(X509_STORE_new());  // drops duplicates as it adds
  if (!store) throw std::bad_alloc();
  if (source.ca_file) load_file(store.get(), *source.ca_file);
  if (source.ca_dir) load_folder(store.get(), *source.ca_dir);
  STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(store.get());
  if (certificates == nullptr) throw std::bad_alloc();
  for (int i = 0; i < sk_X509_num(certificates); ++i) X509_check_purpose(sk_X509_value(certificates, i), -1, 0);
  return certificates;
}

// What tells one version of a file or folder from the next; absent when it is missing.
using FileStamp = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;

std::optional<FileStamp> stamp(const std::optional<std::string>& path) {
  struct stat status {};
  if (!path || ::stat(path->c_str(), &status) != 0) return std::nullopt;
  return FileStamp{status.st_dev,          status.st_ino,          status.st_size,         status.st_mtim.tv_sec,
                   status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// The store of `source` under `key`, parsed again only when the source changed.
std::shared_ptr<const TrustStore> cached_store(const std::string& key, const TrustSource& source) {
  struct Entry {
    std::pair<std::optional<FileStamp>, std::optional<FileStamp>> version;
    std::shared_ptr<const TrustStore> store;
  };
  // Never destroyed: a detached thread may still be in a transfer while the process exits.
  static auto* const mutex = new std::mutex;
  static auto* const cache = new std::map<std::string, Entry>;

  const auto version = std::make_pair(stamp(source.ca_file), stamp(source.ca_dir));
  const std::lock_guard lock(*mutex);  // held while parsing, so that a source is parsed once
  Entry& entry = (*cache)[key];
  if (!entry.store || entry.version != version) {
    entry.store = std::make_shared<const TrustStore>(source);
    entry.version = version;
  }
  return entry.store;
}

}  // namespace

void TrustStore::CertificatesDeleter::operator()(STACK_OF(X509)* certificates) const {
  sk_X509_pop_free(certificates, X509_free);
}

void TrustStore::SessionsDeleter::operator()(CURLSH* sessions) const { curl_share_cleanup(sessions); }

TrustStore::TrustStore(const TrustSource& source) : _certificates(load_certificates(source)) {
  ensure_curl_initialized();
  _sessions.reset(curl_share_init());
  if (!_sessions) throw std::bad_alloc();
  CURLSH* share = _sessions.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, _lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, _unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  // TLS sessions and resolved names only: a connection is kept by one thread's handle
  // (kept_connection.h), never handed to another thread.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

TrustStore::~TrustStore() = default;

void TrustStore::attach(CURL* handle) const {
  // libcurl reads no CA file or folder of its own: the verification below replaces it.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  // Without the callback no certificate would be trusted at all: say why.
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, _on_tls_context) != CURLE_OK) {
    throw SslError("libcurl is not built with OpenSSL and cannot use the program's trust store");
  }
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(this));
  curl_easy_setopt(handle, CURLOPT_SHARE, _sessions.get());
}

int TrustStore::size() const { return sk_X509_num(_certificates.get()); }

CURLcode TrustStore::_on_tls_context(CURL*, void* ssl_ctx, void* self) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), _verify, self);
  return CURLE_OK;
}

int TrustStore::_verify(X509_STORE_CTX* context, void* self) {
  // The context keeps every parameter the connection set (purpose, depth, security level,
  // libcurl's chain flags); only the certificates it trusts are ours.
  X509_STORE_CTX_set0_trusted_stack(context, static_cast<const TrustStore*>(self)->_certificates.get());
  return X509_verify_cert(context);
}

void TrustStore::_lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<const TrustStore*>(self)->_locks.at(data).lock();
}

void TrustStore::_unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<const TrustStore*>(self)->_locks.at(data).unlock();
}

std::shared_ptr<const TrustStore> ca_file_trust_store(const std::string& path) {
  return cached_store("file:" + path, TrustSource{path, std::nullopt});
}

TrustSource system_trust_source() {
  static const TrustSource source = [] {
    ensure_curl_initialized();
    TrustSource found;
    const CurlEasy probe(curl_easy_init());
    char* file = nullptr;
    char* folder = nullptr;
    if (probe) {
      curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
      curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    }
    if (file == nullptr && folder == nullptr) return TrustSource{X509_get_default_cert_file(), X509_get_default_cert_dir()};
    if (file != nullptr) found.ca_file = file;
    if (folder != nullptr) found.ca_dir = folder;
    return found;
  }();
  return source;
}

std::shared_ptr<const TrustStore> system_trust_store() { return cached_store("system", system_trust_source()); }

}  // namespace varnholt
