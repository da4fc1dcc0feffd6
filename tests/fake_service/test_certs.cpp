/*
 * Creates a small set of test certificates and writes them as PEM files: a CA with a matching
 * server certificate, a second CA with its own, and one whose name doesn't fit the local host.
 * Each CA has to be made before the certificates it signs, because `new_cert` takes the issuer's
 * name and key. Failures caught by `check` throw, which may leave some of the files written.
 */
#include "test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace varnholt::fake {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context lets the extension text refer to the certificates: "hash" for the key identifier
  // is computed from the subject's public key, so that key must already be set.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // `X509_add_ext` stores a copy, so the original is still owned here and must be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `key`; self-signed when no issuer is given.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, const char* alt_names,
              long serial) {
  Cert cert(X509_new(), X509_free);
  // Version numbers count from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a peer whose clock is slightly behind. The end lies
  // 3650 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Varnholt Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before the name
  // is copied.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The alternative names decide the role: with them it becomes a server certificate that can't
  // sign others, without them a CA that may.
  if (alt_names) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions set above.
  // `X509_sign` returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, path.c_str());
  bool ok = PEM_write_X509(f, cert) == 1;
  // The file is closed before the result is checked, so a failed write doesn't leak the handle
  // when `check` throws.
  std::fclose(f);
  check(ok, path.c_str());
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, path.c_str());
  // With no cipher or passphrase given, the key is stored unencrypted and can be loaded without a
  // prompt.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, path.c_str());
}

}  // namespace

TestCertFiles make_test_certs(const std::string& dir) {
  constexpr const char* LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1";
  // The paths are assigned by position, so their order must follow the fields of `TestCertFiles`.
  // The directory must already exist, since opening a file doesn't create it.
  TestCertFiles files{dir + "/ca.pem",           dir + "/server.pem",          dir + "/server.key",
                      dir + "/untrusted-ca.pem", dir + "/untrusted-server.pem", dir + "/untrusted-server.key",
                      dir + "/wrong-host.pem",   dir + "/wrong-host.key"};
  Key ca_key = new_key(), other_ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Varnholt Test CA", nullptr, nullptr, nullptr, 1);
  Cert other_ca = new_cert(other_ca_key.get(), "Untrusted Test CA", nullptr, nullptr, nullptr, 2);
  Key server_key = new_key(), untrusted_key = new_key(), wrong_key = new_key();
  Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), LOCAL_NAMES, 10);
  // Has the same names as the good server certificate, so a client trusting only `ca.pem` rejects
  // it for its issuer alone. The next one is the reverse: a trusted issuer but a name that doesn't
  // match localhost.
  Cert untrusted = new_cert(untrusted_key.get(), "localhost", other_ca.get(), other_ca_key.get(), LOCAL_NAMES, 11);
  Cert wrong = new_cert(wrong_key.get(), "wrong.example", ca.get(), ca_key.get(), "DNS:wrong.example", 12);
  // The CA keys are not written out, so no further certificates can be signed by these CAs once
  // the function returns.
  write_cert(files.ca, ca.get());
  write_cert(files.server_cert, server.get());
  write_key(files.server_key, server_key.get());
  write_cert(files.untrusted_ca, other_ca.get());
  write_cert(files.untrusted_cert, untrusted.get());
  write_key(files.untrusted_key, untrusted_key.get());
  write_cert(files.wrong_host_cert, wrong.get());
  write_key(files.wrong_host_key, wrong_key.get());
  return files;
}

}  // namespace varnholt::fake
