#include "varnholt/service/trust_store.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "../fake_service/fake_service_process.h"
#include "../fake_service/test_certs.h"
#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "varnholt/service/curl_util.h"
#include "varnholt/service/evernote_client.h"

namespace varnholt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces `path` the way updates do: a new file renamed over the old one.
void replace_file(const std::filesystem::path& path, const std::string& content) {
  const std::filesystem::path temporary = path.string() + ".new";
  std::ofstream(temporary, std::ios::binary) << content;
  std::filesystem::rename(temporary, path);
}

// "" for a call that returned, the error's kind for one that threw.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const CertificateVerifyError&) {
    return "CertificateVerifyError";
  } catch (const std::exception& error) {
    return std::string(typeid(error).name()) + ": " + error.what();
  }
}

// Runs `call` `rounds` times on each of two threads released at the same moment.
std::vector<std::string> on_two_threads(int rounds, const std::function<void()>& call) {
  std::latch start(2);
  std::mutex mutex;
  std::vector<std::string> outcomes;
  auto body = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < rounds; ++i) {
      std::string result = outcome(call);
      const std::lock_guard lock(mutex);
      outcomes.push_back(std::move(result));
    }
  };
  std::thread first(body), second(body);
  first.join();
  second.join();
  return outcomes;
}

// One Thrift call on a fresh store client, trusting `cafile` (absent: the system store).
std::function<void()> thrift_call(const std::optional<std::string>& cafile) {
  return [cafile] { EvernoteClient("evernote", std::nullopt, 0, cafile).check_version(); };
}

// A fake service over TLS whose certificate the test CA signed (trusted) or another CA did.
std::unique_ptr<fake::FakeServiceProcess> tls_service(fake::Tls tls) {
  fake::FakeServiceConfig config;
  config.tls = tls;
  return std::make_unique<fake::FakeServiceProcess>(config);
}

// One GET of `url` on a fresh handle attached to `store`; libcurl's informational lines
// go to `info` when given.
CURLcode get_with(const TrustStore& store, const std::string& url, std::string* info = nullptr) {
  const CurlEasy handle(curl_easy_init());
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) {
    return size * count;
  });
  if (info) {
    curl_easy_setopt(handle.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_DEBUGDATA, info);
    curl_easy_setopt(handle.get(), CURLOPT_DEBUGFUNCTION,
                     +[](CURL*, curl_infotype type, char* data, size_t size, void* text) {
                       if (type == CURLINFO_TEXT) static_cast<std::string*>(text)->append(data, size);
                       return 0;
                     });
  }
  store.attach(handle.get());
  return curl_easy_perform(handle.get());
}

class TrustStoreTest : public ::testing::Test {
 protected:
  // The trusted service's CA as the file "bundle.pem", replaced later by some tests.
  std::filesystem::path bundle_of(const fake::FakeServiceProcess& service) {
    const auto bundle = dir / "bundle.pem";
    replace_file(bundle, read_file(service.ca_file()));
    return bundle;
  }

  TempDir dir;
  fake::TestCertFiles certs = fake::make_test_certs(dir.path().string());
  ScopedEnv no_proxy{"https_proxy", nullptr};
  ScopedEnv no_proxy_upper{"HTTPS_PROXY", nullptr};
};

TEST_F(TrustStoreTest, CaFileIsParsedOncePerVersionOfTheFile) {
  const auto path = dir / "bundle.pem";
  replace_file(path, read_file(certs.ca));
  const auto first = ca_file_trust_store(path);
  EXPECT_EQ(first->size(), 1);
  EXPECT_EQ(ca_file_trust_store(path), first);

  replace_file(path, read_file(certs.ca) + read_file(certs.untrusted_ca) + read_file(certs.ca));
  const auto second = ca_file_trust_store(path);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 2) << "a certificate listed twice is kept once";
  EXPECT_EQ(ca_file_trust_store(path), second);
}

TEST_F(TrustStoreTest, UnusableCaFileIsATrustStoreError) {
  const auto empty = dir / "empty.pem", text = dir / "text.pem", removed = dir / "removed.pem";
  std::ofstream(empty).flush();
  std::ofstream(text) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  replace_file(removed, read_file(certs.ca));
  ASSERT_EQ(ca_file_trust_store(removed)->size(), 1);
  std::filesystem::remove(removed);  // a store parsed before does not hide that the file is gone
  const auto fifo = dir / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // would block a reader for ever

  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/ca.pem", "cannot read CA file '/nonexistent/ca.pem': No such file or directory"},
      {removed, "cannot read CA file '" + removed.string() + "': No such file or directory"},
      {fifo, "cannot read CA file '" + fifo.string() + "': not a regular file"},
      {dir.path(), "cannot read CA file '" + dir.path().string() + "': not a regular file"},
      {empty, "CA file '" + empty.string() + "' holds no usable certificate"},
      {text, "CA file '" + text.string() + "' holds no usable certificate"},
  };
  for (const auto& [path, message] : cases) {
    try {
      ca_file_trust_store(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const TrustStoreError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST_F(TrustStoreTest, TwoThreadsVerifyAgainstTheSharedCaFileStoreAtOnce) {
  const auto trusted = tls_service(fake::Tls::trusted);
  const auto untrusted = tls_service(fake::Tls::untrusted);
  constexpr int ROUNDS = 8;
  {
    ScopedEnv url("VARNHOLT_SERVICE_URL", trusted->url().c_str());
    EXPECT_EQ(on_two_threads(ROUNDS, thrift_call(trusted->ca_file())), std::vector<std::string>(2 * ROUNDS, ""));
  }
  ScopedEnv url("VARNHOLT_SERVICE_URL", untrusted->url().c_str());
  EXPECT_EQ(on_two_threads(ROUNDS, thrift_call(untrusted->ca_file())),
            std::vector<std::string>(2 * ROUNDS, "CertificateVerifyError"));
  EXPECT_EQ(on_two_threads(ROUNDS, thrift_call(std::nullopt)),
            std::vector<std::string>(2 * ROUNDS, "CertificateVerifyError"))
      << "the system store trusts no test certificate";
}

TEST_F(TrustStoreTest, FreshConnectionsResumeTheSessionOfTheFirst) {
  const auto service = tls_service(fake::Tls::trusted);
  ScopedEnv url("VARNHOLT_SERVICE_URL", service->url().c_str());
  const auto bundle = bundle_of(*service);
  for (int i = 0; i < 3; ++i) thrift_call(bundle.string())();
  constexpr int ROUNDS = 4;
  EXPECT_EQ(on_two_threads(ROUNDS, thrift_call(bundle.string())), std::vector<std::string>(2 * ROUNDS, ""));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 3u + 2 * ROUNDS);
  std::set<int> connections;
  for (const auto& request : requests) connections.insert(request.client_port);
  EXPECT_EQ(connections.size(), requests.size()) << "every call opens its own connection";
  EXPECT_FALSE(requests[0].tls_resumed);
  EXPECT_TRUE(requests[1].tls_resumed);
  EXPECT_TRUE(requests[2].tls_resumed);
  // Two connections opened at the same moment may both miss the newest session.
  const auto resumed = std::count_if(requests.begin() + 3, requests.end(), [](const auto& r) { return r.tls_resumed; });
  EXPECT_GE(resumed, 2 * ROUNDS - 2);
}

TEST_F(TrustStoreTest, ChangedCaFileIsReadAgainAndItsOldSessionsAreNotResumed) {
  const auto service = tls_service(fake::Tls::trusted);
  ScopedEnv url("VARNHOLT_SERVICE_URL", service->url().c_str());
  const auto bundle = bundle_of(*service);
  EXPECT_EQ(outcome(thrift_call(bundle.string())), "");

  // A resumed session would skip the verification: the new file must decide.
  replace_file(bundle, read_file(certs.untrusted_ca));
  EXPECT_EQ(outcome(thrift_call(bundle.string())), "CertificateVerifyError");

  replace_file(bundle, read_file(certs.untrusted_ca) + read_file(service->ca_file()));
  service->clear_requests();
  EXPECT_EQ(outcome(thrift_call(bundle.string())), "");
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].tls_resumed);
}

// Every call opens a fresh connection, but the host name is looked up once: the later
// connections of a store find it in the cache the first one filled.
TEST_F(TrustStoreTest, FreshConnectionsShareResolvedHostNames) {
  const auto service = tls_service(fake::Tls::trusted);
  std::string health = service->url() + "/__control/health";
  health.replace(health.find("127.0.0.1"), 9, "localhost");  // a name, which the certificate also holds
  const auto store = ca_file_trust_store(bundle_of(*service));
  std::string first, second;
  ASSERT_EQ(get_with(*store, health, &first), CURLE_OK) << first;
  ASSERT_EQ(get_with(*store, health, &second), CURLE_OK) << second;
  EXPECT_EQ(first.find("was found in DNS cache"), std::string::npos) << first;
  EXPECT_NE(second.find("Hostname localhost was found in DNS cache"), std::string::npos) << second;
  const TrustStore other(TrustSource{service->ca_file(), std::nullopt});
  std::string unshared;
  ASSERT_EQ(get_with(other, health, &unshared), CURLE_OK) << unshared;
  EXPECT_EQ(unshared.find("was found in DNS cache"), std::string::npos) << "another store keeps its own names";
}

// A folder of hashed certificate files, as the system store is read: only the names
// OpenSSL looks up count, and one certificate under two names is kept once.
TEST_F(TrustStoreTest, FolderStoreVerifiesOnTwoThreadsAtOnce) {
  const auto trusted = tls_service(fake::Tls::trusted);
  const auto untrusted = tls_service(fake::Tls::untrusted);

  const auto folder = dir / "hashed";
  std::filesystem::create_directory(folder);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(trusted->ca_file().c_str(), "r"), std::fclose);
  std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  const std::string hash = fmt::format("{:08x}", X509_subject_name_hash(ca.get()));
  std::filesystem::copy_file(trusted->ca_file(), folder / (hash + ".0"));
  std::filesystem::copy_file(trusted->ca_file(), folder / (hash + ".1"));
  std::filesystem::copy_file(untrusted->ca_file(), folder / "untrusted-ca.pem");  // not a name that is looked up
  const TrustStore store(TrustSource{std::nullopt, folder.string()});
  EXPECT_EQ(store.size(), 1);

  for (const auto* service : {trusted.get(), untrusted.get()}) {
    const std::string health = service->url() + "/__control/health";
    const auto results = on_two_threads(4, [&] {
      const CURLcode code = get_with(store, health);
      if (code == CURLE_PEER_FAILED_VERIFICATION) throw CertificateVerifyError(curl_easy_strerror(code));
      if (code != CURLE_OK) throw NetworkError(curl_easy_strerror(code));
    });
    EXPECT_EQ(results, std::vector<std::string>(8, service == trusted.get() ? "" : "CertificateVerifyError"));
  }
}

TEST_F(TrustStoreTest, SystemStoreIsReadOnceFromTheLocationsLibcurlWasBuiltWith) {
  const TrustSource source = system_trust_source();
  ASSERT_TRUE(source.ca_file || source.ca_dir);
  if (source.ca_file && !std::filesystem::exists(*source.ca_file)) GTEST_SKIP() << "no system CA file here";
  const auto store = system_trust_store();
  EXPECT_EQ(system_trust_store(), store);
  EXPECT_GE(store->size(), TrustStore(TrustSource{source.ca_file, std::nullopt}).size());
  EXPECT_GT(store->size(), 0);
}

}  // namespace
}  // namespace varnholt
