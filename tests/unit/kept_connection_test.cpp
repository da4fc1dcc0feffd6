#include "varnholt/service/kept_connection.h"

#include <gtest/gtest.h>

#include <vector>

#include "../support/test_certificate.h"
#include "varnholt/service/curl_util.h"
#include "varnholt/service/trust_store.h"

namespace varnholt {
namespace {

// A new handle kept under `setting`; returns its address to recognise it when taken.
CURL* keep_new_handle(KeptConnection& kept, const ConnectionSetting& setting) {
  CurlEasy handle(curl_easy_init());
  CURL* address = handle.get();
  kept.keep(SettledHandle{setting, std::move(handle)});
  return address;
}

TEST(KeptConnection, HandsBackOnlyAHandleOfTheSameTrustStoreAndProxy) {
  ensure_curl_initialized();
  const auto trust = ca_file_trust_store(testing::test_certificate().certificate_file);
  const auto other_trust = ca_file_trust_store("/etc/ssl/certs/ca-certificates.crt");
  const std::vector<ConnectionSetting> settings = {
      {nullptr, std::nullopt},
      {nullptr, "http://127.0.0.1:3128"},
      {nullptr, "http://user:secret@127.0.0.1:3128"},
      {trust, std::nullopt},
      {other_trust, std::nullopt},
      {trust, "http://127.0.0.1:3128"},
  };
  for (std::size_t kept_as = 0; kept_as < settings.size(); ++kept_as) {
    for (std::size_t asked = 0; asked < settings.size(); ++asked) {
      KeptConnection kept;
      CURL* handle = keep_new_handle(kept, settings[kept_as]);
      const CurlEasy taken = kept.take(settings[asked]);
      EXPECT_EQ(taken.get(), kept_as == asked ? handle : nullptr) << kept_as << " asked as " << asked;
      // Taken or closed: either way it is no longer kept.
      EXPECT_EQ(kept.take(settings[kept_as]).get(), nullptr) << kept_as;
    }
  }
}

TEST(KeptConnection, KeepsOneHandleAtATimeUntilClosed) {
  ensure_curl_initialized();
  const ConnectionSetting direct{nullptr, std::nullopt};
  KeptConnection kept;
  EXPECT_EQ(kept.take(direct).get(), nullptr);
  keep_new_handle(kept, direct);
  CURL* newer = keep_new_handle(kept, direct);
  EXPECT_EQ(kept.take(direct).get(), newer);
  keep_new_handle(kept, direct);
  kept.close();
  EXPECT_EQ(kept.take(direct).get(), nullptr);
}

}  // namespace
}  // namespace varnholt
