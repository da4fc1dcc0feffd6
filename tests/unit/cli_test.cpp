/*
 * Checks how handle_errors() turns the outcome of a command into an exit code and log records. The
 * tests pass it a callable that throws, then read the captured records: known failures give a
 * short critical message, while unexpected ones are logged as errors with details. The exit code
 * is 1 on failure even when the log level hides the record.
 */
#include "varnholt/cli/cli.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include <stdexcept>
#include <vector>

#include "../support/log_capture.h"
#include "Errors_types.h"
#include "varnholt/common/log_util.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;

class HandleErrorsTest : public ::testing::Test {
 protected:
  // A template keeps the exact type of the exception; throwing through a base class parameter
  // would slice it and reach another handler.
  template <typename E>
  int run_throwing(E error) {
    return handle_errors([&] { throw error; });
  }
  testing::LogCapture capture_;
};

EDAMSystemException system_error(EDAMErrorCode::type code, int duration = 0) {
  EDAMSystemException e;
  e.__set_errorCode(code);
  // The generated setter also marks the optional field as present, so a duration of 0 leaves it
  // unset.
  if (duration) e.__set_rateLimitDuration(duration);
  return e;
}

TEST_F(HandleErrorsTest, SuccessExitsWithZeroAndLogsNothing) {
  EXPECT_EQ(handle_errors([] {}), 0);
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(HandleErrorsTest, EachFailureKindHasItsRecords) {
  struct Case {
    std::function<void()> fail;
    LogLevel level;
    std::vector<std::string> messages;
    // Tells whether the record must carry details. They are expected for unforeseen failures, not
    // for those whose message already tells the user what to do.
    bool details;
  };
  const std::vector<Case> cases = {
      {[] { throw ProgramTerminatedError("Database is gone."); }, LogLevel::CRITICAL, {"Database is gone."}, false},
      {[] { throw SslError("certificate verify failed"); },
       LogLevel::CRITICAL,
       {"SSL error: certificate verify failed", "To debug this problem, run 'varnholt -v manage ping'"},
       false},
      {[] { throw system_error(EDAMErrorCode::RATE_LIMIT_REACHED, 125); },
       LogLevel::CRITICAL,
       {"Rate limit reached. Restart program in 02:05."},
       false},
      {[] { throw system_error(EDAMErrorCode::INTERNAL_ERROR); }, LogLevel::ERROR, {"Evernote server error"}, true},
      {[] { throw apache::thrift::TApplicationException("bad reply"); },
       LogLevel::ERROR,
       {"Thrift exception: bad reply"},
       true},
      {[] { throw std::logic_error("oops"); }, LogLevel::ERROR, {"Unknown exception"}, true},
  };
  for (const Case& c : cases) {
    // One capture serves the whole loop, so records of the case before have to go first.
    capture_.clear();
    EXPECT_EQ(handle_errors(c.fail), 1);
    // Has to stop the test on a mismatch, because the loop below indexes the records by the
    // expected messages.
    ASSERT_EQ(capture_.records().size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(capture_.records()[i].level, c.level);
      EXPECT_EQ(capture_.records()[i].message, c.messages[i]);
      EXPECT_EQ(capture_.records()[i].logger_name, "varnholt.cli");
      // Compares two truth values: details must be empty exactly when the case expects none.
      EXPECT_EQ(capture_.records()[i].details.empty(), !c.details) << c.messages[i];
    }
  }
}

TEST_F(HandleErrorsTest, RateLimitDurations) {
  // The same borders as for get_time_txt(), seen here through the complete message: 59 seconds
  // give 0:59 and 60 give 01:00.
  const std::pair<int, const char*> cases[] = {{59, "0:59"},     {60, "01:00"},       {61, "01:01"},
                                               {3599, "59:59"}, {3600, "01:00:00"}, {3661, "01:01:01"}};
  for (const auto& [seconds, text] : cases) {
    capture_.clear();
    run_throwing(system_error(EDAMErrorCode::RATE_LIMIT_REACHED, seconds));
    ASSERT_EQ(capture_.records().size(), 1u);
    EXPECT_EQ(capture_.records()[0].message, std::string("Rate limit reached. Restart program in ") + text + ".");
  }
}

TEST_F(HandleErrorsTest, QuietModeKeepsOnlyCriticalRecords) {
  set_log_level(LogLevel::CRITICAL);
  // An unexpected failure is logged at ERROR, below the level set here, so it leaves no record,
  // yet the exit code still reports it.
  EXPECT_EQ(run_throwing(std::runtime_error("unexpected")), 1);
  EXPECT_TRUE(capture_.records().empty());
  EXPECT_EQ(run_throwing(ProgramTerminatedError("stop")), 1);
  ASSERT_EQ(capture_.records().size(), 1u);
  EXPECT_EQ(capture_.records()[0].message, "stop");
}

}  // namespace
}  // namespace varnholt
