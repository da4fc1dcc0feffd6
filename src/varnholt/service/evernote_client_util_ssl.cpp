/*
 * Picks the CA bundle for TLS connections and writes a debug report on a server's certificate. The
 * report opens a connection of its own, reads the certificate without verifying it, and sets its
 * names, serial number and expiry beside the counts of the chosen trust store. An absent bundle
 * path stands for the system's store throughout.
 */
#include "varnholt/service/evernote_client_util_ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "varnholt/common/config.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

constexpr const char* CA_BUNDLE_LABEL = "varnholt CA bundle";
constexpr const char* CERT_LOOKUP_HOST = "mxtoolbox.com";

const Logger& logger() { return get_logger("evernote_client_util_ssl"); }

// Takes the free function as a template argument, so the smart pointers carry no deleter state and
// each type is tied to its matching OpenSSL call.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const { Free(pointer); }
};
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Reports the oldest queued error and discards the rest, so that leftovers do not turn up in the
// message of a later failure. The queue belongs to the calling thread.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// The data pointer belongs to the BIO, so the text is copied while the BIO is still alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// OpenSSL's socket BIO writes without MSG_NOSIGNAL: a peer that closes during the
// handshake must give an error, not end the process with SIGPIPE.
class SigpipeBlock {
 public:
  // Affects the calling thread only and keeps its earlier mask for the destructor, which must run
  // on the same thread.
  SigpipeBlock() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_previous);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE raised meanwhile is still pending and would be delivered as soon as the mask is
    // restored. It is therefore consumed first; the zero timeout keeps this from blocking.
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{0, 0};
      sigtimedwait(&_pipe, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
  }
  // A copy would restore the mask a second time.
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t _pipe;
  sigset_t _previous;
};

// The certificate the server presents, fetched without any verification.
X509Ptr fetch_server_certificate(const std::string& host, int port) {
  // Declared first and so destroyed last: writes made while the connection is torn down are
  // covered too.
  const SigpipeBlock no_sigpipe;
  SslCtx context(SSL_CTX_new(TLS_client_method()));
  if (!context) throw NetworkError(openssl_error_text());
  // The report is meant for certificates that the trust store may reject, so the handshake must
  // not fail on them.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  Bio bio(BIO_new_ssl_connect(context.get()));
  if (!bio) throw NetworkError(openssl_error_text());
  SSL* ssl = nullptr;
  // `ssl` remains owned by the BIO chain and must not be freed here.
  BIO_get_ssl(bio.get(), &ssl);
  // Names the host in the handshake (SNI), as a server with several sites picks its certificate by
  // that name.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // with port 443 becomes "[::1]:443".
  const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                   : fmt::format("{}:{}", host, port);
  BIO_set_conn_hostname(bio.get(), address.c_str());
  if (BIO_do_connect(bio.get()) <= 0 || BIO_do_handshake(bio.get()) <= 0) {
    throw NetworkError(fmt::format("Cannot fetch the certificate of {}: {}", address, openssl_error_text()));
  }
  // The get1 call returns a reference of our own, so the certificate stays valid after the
  // connection is gone and X509Ptr has to release it.
  X509Ptr certificate(SSL_get1_peer_certificate(ssl));
  if (!certificate) throw NetworkError(fmt::format("{} presented no certificate", address));
  return certificate;
}

// DNS names of subjectAltName and the first commonName of each subject RDN, sorted, unique.
std::string certificate_domains(X509* certificate) {
  std::set<std::string> domains;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // Without a subjectAltName extension `names` is null; the loop is then skipped and the free call
  // below accepts null.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // Built from pointer and length, not from a terminated C string.
    domains.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
  }
  GENERAL_NAMES_free(names);

  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Entries of one RDN share a set number, and -1 precedes them all. For CN=a and CN=b in set 0
  // and CN=c in set 1, the result holds a and c. The number is remembered only once a commonName
  // is found, so another attribute earlier in the same RDN does not hide it.
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (set == last_set || OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    last_set = set;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // A failed conversion returns a negative length and the name is left out; `utf8` is then still
    // null, which OPENSSL_free() accepts.
    if (length >= 0) domains.emplace(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  }
  return fmt::format("{}", fmt::join(domains, ", "));
}

// Gives upper-case hexadecimal in whole bytes without separators: a serial of 10 reads "0A".
// OpenSSL allocates the digits, so they are copied and released.
std::string serial_number(X509* certificate) {
  BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  if (!number) return "None";
  char* hex = BN_bn2hex(number.get());
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

std::string not_after(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  const ASN1_TIME* time = X509_get0_notAfter(certificate);
  // ASN1_TIME_print() returns 1 only on success, so an unprintable date also ends as "None".
  if (time == nullptr || ASN1_TIME_print(bio.get(), time) != 1) return "None";
  return bio_text(bio.get());
}

std::string certificate_dump(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Leaves out the public key, the signature bytes and the auxiliary trust data to keep the log
  // readable.
  X509_print_ex(bio.get(), certificate, XN_FLAG_ONELINE, X509_FLAG_NO_PUBKEY | X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_AUX);
  std::string text = bio_text(bio.get());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Counts of certificates, revocation lists and CA certificates that a default client
// context loads from the trust-store choice.
std::string store_stats(const std::optional<std::string>& cafile) {
  SslCtx context(SSL_CTX_new(TLS_client_method()));
  if (cafile) {
    SSL_CTX_load_verify_locations(context.get(), cafile->c_str(), nullptr);
  } else {
    SSL_CTX_set_default_verify_paths(context.get());
  }
  // Loading errors are not reported: a bundle that cannot be read shows up as zero counts.
  // Clearing the queue keeps them out of later messages. Certificates in a system directory are
  // loaded on demand, so the counts cover only what was read from a file.
  ERR_clear_error();
  int certificates = 0, crls = 0, authorities = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509_OBJECT_get_type(object) == X509_LU_X509) {
      ++certificates;
      // Counted in addition to `certificates`, so x509_ca is a subset of x509 and never exceeds
      // it.
      if (X509_check_ca(X509_OBJECT_get0_X509(object)) != 0) ++authorities;
    } else if (X509_OBJECT_get_type(object) == X509_LU_CRL) {
      ++crls;
    }
  }
  return fmt::format("x509: {}, crl: {}, x509_ca: {}", certificates, crls, authorities);
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing; an empty configured path counts as absent too.
bool file_exists(const char* path) {
  std::error_code error;
  return *path != '\0' && std::filesystem::is_regular_file(path, error);
}

}  // namespace

// The first match wins: system store, VARNHOLT_CA_BUNDLE, build copy, installed bundle. The path
// from the variable is returned without checking that the file exists, and an empty variable
// counts as unset.
std::optional<std::string> get_cafile_path(bool use_system_ssl_ca) {
  if (use_system_ssl_ca) return std::nullopt;
  const char* override_path = std::getenv("VARNHOLT_CA_BUNDLE");
  if (override_path != nullptr && *override_path != '\0') return std::string(override_path);
  // A program run from the build tree has no installed bundle yet: use the build copy.
  if (!file_exists(config::CA_BUNDLE_PATH) && file_exists(config::CA_BUNDLE_BUILD_TREE_PATH)) {
    return std::string(config::CA_BUNDLE_BUILD_TREE_PATH);
  }
  return std::string(config::CA_BUNDLE_PATH);
}

void log_ssl_debug_info(const std::string& host, bool use_system_ssl_ca, int port) {
  // Comes before any logging, so when the host cannot be reached the NetworkError leaves with no
  // partial report written.
  const X509Ptr certificate = fetch_server_certificate(host, port);
  const std::string domains = certificate_domains(certificate.get());
  const std::optional<std::string> cafile = get_cafile_path(use_system_ssl_ca);

  const Logger& log = logger();
  if (use_system_ssl_ca) {
    log.debug("SSL CA store: system");
  } else {
    std::string line = "SSL CA store: ";
    line += CA_BUNDLE_LABEL;  // appended, not added: g++ 12 warns falsely on string + literal here
    log.debug(line);
    // get_cafile_path() returns nothing only for the system store, so a path is present in this
    // branch.
    log.debug("SSL CA store path: " + cafile.value_or(""));
  }
  log.debug("SSL store stats: " + store_stats(cafile));
  log.debug("Received SSL certificate for host '" + host + "':");
  log.debug(certificate_dump(certificate.get()));
  log.debug("SSL certificate domain(s): " + domains);
  log.debug("SSL certificate serial number: " + serial_number(certificate.get()));
  log.debug("SSL certificate expiration date: " + not_after(certificate.get()));
  log.debug(fmt::format("You can verify it here: https://{}/SuperTool.aspx?action=https%3a{}&run=toolpage",
                        CERT_LOOKUP_HOST, host));
  log.debug("Certificate serial number should match, otherwise your firewall or proxy is intercepting HTTPS traffic");
  log.debug(fmt::format("If certificate serial number is OK, then bundled CA store ({}) is outdated and you should "
                        "try using --use-system-ssl-ca flag",
                        CA_BUNDLE_LABEL));
}

}  // namespace varnholt
