/*
 * Checks run_with_ssl_fallback, which runs an action in one CA mode and, if certificate
 * verification fails, once more in the opposite mode. A mode of true is the system/default store
 * and false the bundled file. Each test passes an attempt that throws or returns depending on the
 * mode it is given; FallbackRun notes the modes tried and the modes handed to the save callback.
 * LogCapture supplies the records that show what the user is told.
 */
#include "varnholt/app/ssl_fallback.h"

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using testing::LogCapture;

// Each throw of this constant throws a copy, so all the tests can share it.
const CertificateVerifyError VERIFY_FAILED("SSL certificate problem: unable to get local issuer certificate");

// Runs the fallback with an attempt that fails as told for each mode it is given.
struct FallbackRun {
  // In order of the runs: the first entry is the primary mode, and a second one exists only after
  // a fallback.
  std::vector<bool> modes_tried;
  std::vector<bool> modes_saved;

  void operator()(bool primary, const std::function<void(bool mode)>& attempt) {
    run_with_ssl_fallback(
        "sync", primary,
        [&](bool mode) {
          // Noted before the attempt, so a run that throws is counted too.
          modes_tried.push_back(mode);
          attempt(mode);
        },
        [&](bool mode) { modes_saved.push_back(mode); });
  }
};

TEST(SslFallbackTest, RecognisesCertificateVerificationFailures) {
  // The class decides, not the text: an SslError or a time-out with the very words of a
  // verification failure is not one, while both CertificateVerifyError texts are.
  const struct {
    std::exception_ptr error;
    bool expected;
  } cases[] = {
      {std::make_exception_ptr(VERIFY_FAILED), true},
      {std::make_exception_ptr(CertificateVerifyError("SSL certificate problem: self-signed certificate")), true},
      {std::make_exception_ptr(SslError("SSL connect error")), false},
      {std::make_exception_ptr(SslError("unable to get local issuer certificate")), false},
      {std::make_exception_ptr(NetworkTimeoutError("unable to get local issuer certificate")), false},
      {std::make_exception_ptr(std::runtime_error("CERTIFICATE_VERIFY_FAILED")), false},
  };
  for (const auto& c : cases) {
    try {
      // Rethrowing restores the class that was stored, and catching by reference keeps it, so the
      // function is asked through std::exception as a general handler would ask it.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(is_ssl_cert_verify_error(e), c.expected) << e.what();
    }
  }
  EXPECT_STREQ(ssl_mode_label(true), "system/default");
  EXPECT_STREQ(ssl_mode_label(false), "bundled");
}

TEST(SslFallbackTest, SuccessAtOnceTriesOneMode) {
  LogCapture log;
  FallbackRun run;
  run(true, [](bool) {});
  EXPECT_EQ(run.modes_tried, (std::vector<bool>{true}));
  // The primary mode worked, so there is no new setting to save.
  EXPECT_TRUE(run.modes_saved.empty());
  EXPECT_TRUE(log.records().empty());
}

TEST(SslFallbackTest, AVerificationFailureRetriesOnceWithTheOtherModeAndSavesIt) {
  for (const bool primary : {true, false}) {
    LogCapture log;
    FallbackRun run;
    run(primary, [primary](bool mode) {
      // Only the primary mode fails, so the second run succeeds and its mode is the one to save.
      if (mode == primary) throw VERIFY_FAILED;
    });
    EXPECT_EQ(run.modes_tried, (std::vector<bool>{primary, !primary}));
    EXPECT_EQ(run.modes_saved, (std::vector<bool>{!primary}));
    const std::string primary_label = primary ? "system/default" : "bundled";
    const std::string other_label = primary ? "bundled" : "system/default";
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              (std::vector<std::string>{"SSL certificate verification failed during sync with " + primary_label +
                                        " CA mode. Retrying once with " + other_label + " CA mode."}));
    // The message gives the saved mode, not the primary one: a primary of true ends with "False",
    // since the bundled file worked.
    EXPECT_EQ(log.messages(LogLevel::INFO),
              (std::vector<std::string>{std::string("SSL fallback succeeded during sync. Saved 'Use system SSL CA' = ") +
                                        (primary ? "False" : "True") + " for future runs."}));
  }
}

TEST(SslFallbackTest, VerificationFailuresInBothModesGiveTheBothModesMessage) {
  LogCapture log;
  FallbackRun run;
  try {
    // The mode is ignored, so both runs fail alike. The second failure comes out as a
    // ProgramTerminatedError and not as the certificate error that caused it.
    run(true, [](bool) { throw VERIFY_FAILED; });
    FAIL() << "no error";
  } catch (const ProgramTerminatedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "SSL certificate verification failed with both CA modes. Both the bundled CA file and the "
              "system/default CA store of the TLS library were tried. This usually means a local proxy, firewall, "
              "antivirus HTTPS inspection, or trust-store issue on this machine.");
  }
  EXPECT_EQ(run.modes_tried, (std::vector<bool>{true, false}));
  // Neither mode worked, so the setting stays as it was. The single warning is the one that
  // announced the retry; the second failure is told by the exception alone.
  EXPECT_TRUE(run.modes_saved.empty());
  EXPECT_EQ(log.messages(LogLevel::WARNING).size(), 1u);
  EXPECT_TRUE(log.messages(LogLevel::INFO).empty());
}

TEST(SslFallbackTest, OtherFailuresPassUnchanged) {
  {
    LogCapture log;
    FallbackRun run;
    EXPECT_THROW(run(true, [](bool) { throw NetworkTimeoutError("Operation timed out"); }), NetworkTimeoutError);
    EXPECT_EQ(run.modes_tried, (std::vector<bool>{true}));  // a time-out: no second run
    EXPECT_TRUE(log.records().empty());
  }
  {
    FallbackRun run;
    // The first run fails verification and leads to the second, which fails for another reason.
    // That error is passed on as it is, and a mode is saved only when its run returns normally.
    EXPECT_THROW(run(false,
                     [](bool mode) {
                       if (!mode) throw VERIFY_FAILED;
                       throw ProgramTerminatedError("Authorization declined!");
                     }),
                 ProgramTerminatedError);
    EXPECT_EQ(run.modes_tried, (std::vector<bool>{false, true}));
    EXPECT_TRUE(run.modes_saved.empty());
  }
}

TEST(SslFallbackTest, AModeThatCannotBeSavedFailsTheActionAfterTheSecondRun) {
  int runs = 0;
  // Called directly because the save callback of FallbackRun only records and cannot fail. Saving
  // follows the successful second run, so its error surfaces when the work is already done, and no
  // third run follows.
  EXPECT_THROW(run_with_ssl_fallback(
                   "sync", true,
                   [&runs](bool mode) {
                     ++runs;
                     if (mode) throw VERIFY_FAILED;
                   },
                   [](bool) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace varnholt
