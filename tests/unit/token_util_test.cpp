/*
 * Checks how token strings are parsed, how their expiry is worded and how service errors become
 * authentication errors. The token tests build their input from shared field helpers with a fixed
 * expiry, so times and day counts can be compared exactly. The error tests pass a code and a
 * parameter name through one template that builds either Thrift exception, hands it to
 * raise_auth_error and returns the resulting message, or nothing when no authentication error was
 * raised.
 */
#include "varnholt/service/token_util.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "Errors_types.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using evernote::edam::EDAMErrorCode;

// 2026-01-02 03:04:05.678 UTC in milliseconds, as hexadecimal.
constexpr std::int64_t EXPIRY_MS = 1767323045678;
// A recognisable value, so that the tests can search error messages for it.
const std::string SECRET_PART = "P=hidden-signature-value";

std::string token_text(const std::string& fields) { return fields + ":" + SECRET_PART; }

// Times are written in hexadecimal, and creation lies one second before expiry.
std::string valid_fields() { return fmt::format("S=s12:U=1a2b:E={:x}:C={:x}:A=agent-x:V=2", EXPIRY_MS, EXPIRY_MS - 1000); }

TEST(EvernoteToken, ParsesTheFiveKeysAndKeepsTheText) {
  const std::string text = token_text(valid_fields());
  const EvernoteToken token = EvernoteToken::from_string(text);
  EXPECT_EQ(token.shard, "s12");
  EXPECT_EQ(token.shard_id, 12);
  // The user id is read as hexadecimal, so 1a2b is 6699, while the digits after the s in the shard
  // are decimal.
  EXPECT_EQ(token.user_id, 0x1a2b);
  EXPECT_EQ(token.expiration.time_since_epoch(), std::chrono::milliseconds(EXPIRY_MS));
  EXPECT_EQ(token.creation.time_since_epoch(), std::chrono::milliseconds(EXPIRY_MS - 1000));
  EXPECT_EQ(token.agent, "agent-x");
  EXPECT_EQ(token.raw, text);
  EXPECT_EQ(token.str(), text);
}

TEST(EvernoteToken, LaterEqualsSignsBelongToTheValueAndRepeatedKeysOverwrite) {
  // valid_fields already holds A=agent-x, so A occurs three times and the last one wins. Its field
  // "A=x=y" is split at the first equals sign, which leaves "x=y".
  const EvernoteToken token = EvernoteToken::from_string(valid_fields() + ":A=first:A=x=y");
  EXPECT_EQ(token.agent, "x=y");
}

TEST(EvernoteToken, InvalidTokensNameTheReasonButNeverTheToken) {
  // Missing keys are expected in alphabetical order. A trailing colon and an empty text both yield
  // an empty field, which has no equals sign. In the last row the secret itself is the malformed
  // field, so a message that quoted the field would reveal it.
  const std::pair<std::string, std::string> cases[] = {
      {token_text("S=s1:U=1:C=1:A=a"), "Token keys missing: {'E'}"},
      {token_text("U=1:A=a"), "Token keys missing: {'C', 'E', 'S'}"},
      {token_text("S=s1:U=xyz:E=1:C=1:A=a"), "invalid hexadecimal number in 'U'"},
      {token_text("S=s1:U=1:E=1g:C=1:A=a"), "invalid hexadecimal number in 'E'"},
      {token_text("S=s:U=1:E=1:C=1:A=a"), "invalid decimal number in 'S'"},
      {token_text("S=sx1:U=1:E=1:C=1:A=a"), "invalid decimal number in 'S'"},
      {valid_fields() + ":" + SECRET_PART + ":", "has no '='"},
      {"", "has no '='"},
      {valid_fields() + ":" + SECRET_PART + ":hidden-signature-value", "has no '='"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      EvernoteToken::from_string(text);
      // Prints the expected reason and not the text, which holds the secret part.
      ADD_FAILURE() << "accepted: case " << reason;
    } catch (const InvalidTokenError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("Invalid token format (")) << message;
      EXPECT_TRUE(message.ends_with(")")) << message;
      EXPECT_NE(message.find(reason), std::string::npos) << message;
      EXPECT_EQ(message.find("hidden-signature-value"), std::string::npos) << message;
    }
  }
}

// Halves go to the even neighbour for minutes and hours: 90 s is 1.5 and gives 2, 150 s is 2.5 and
// gives 2, and 210 min is 3.5 and gives 4. Days are cut instead: 47 h is almost two days but gives
// 1.
TEST(EvernoteToken, ExpirationHumanRoundsHalfToEven) {
  EvernoteToken token = EvernoteToken::from_string(token_text(valid_fields()));
  const UtcTime expiry = token.expiration;
  const std::string date = "2026-01-02 03:04:05";
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {0ms, "(0 seconds left)"},
      {std::chrono::milliseconds(-45s), "(45 seconds ago)"},
      {std::chrono::milliseconds(1s), "(1 second left)"},
      {std::chrono::milliseconds(90s), "(2 minutes left)"},
      {std::chrono::milliseconds(150s), "(2 minutes left)"},
      {std::chrono::milliseconds(61s), "(1 minute left)"},
      {std::chrono::milliseconds(90min), "(2 hours left)"},
      {std::chrono::milliseconds(150min), "(2 hours left)"},
      {std::chrono::milliseconds(210min), "(4 hours left)"},
      {std::chrono::milliseconds(60min), "(1 hour left)"},
      {std::chrono::milliseconds(-25h), "(1 day ago)"},
      {std::chrono::milliseconds(47h), "(1 day left)"},
      {std::chrono::milliseconds(74h), "(3 days left)"},
  };
  for (const auto& [ahead, amount] : cases) {
    // The argument is the current time, so a positive offset puts it before the expiry ("left")
    // and a negative one after it ("ago").
    EXPECT_EQ(token.expiration_human(expiry - ahead), date + " " + amount) << ahead.count();
  }
}

TEST(EvernoteToken, ExpiryFarInTheFutureIsExact) {
  // Past 2262-04-11 a count of nanoseconds overflows; dates up to the year 9999 stay exact.
  const std::pair<std::int64_t, const char*> cases[] = {
      {9223372036855, "2262-04-11 23:47:16 (86296 days left)"},
      {32503680000000, "3000-01-01 00:00:00 (355744 days left)"},
      {253402300799999, "9999-12-31 23:59:59 (2912441 days left)"},
  };
  // The first value is the first whole millisecond beyond what a signed 64-bit count of
  // nanoseconds can hold (9223372036854.775807 ms). Seen from EXPIRY_MS it lies about 86296.86
  // days ahead, and the cut gives 86296.
  for (const auto& [expiry_ms, text] : cases) {
    const EvernoteToken token =
        EvernoteToken::from_string(token_text(fmt::format("S=s1:U=1:E={:x}:C={:x}:A=a", expiry_ms, EXPIRY_MS)));
    EXPECT_EQ(token.expiration.time_since_epoch(), std::chrono::milliseconds(expiry_ms));
    EXPECT_EQ(token.expiration_human(UtcTime(std::chrono::milliseconds(EXPIRY_MS))), text);
    // No current time is passed here, so only the 19 characters of date and time are compared and
    // not the amount left.
    EXPECT_TRUE(token.expiration_human().starts_with(std::string(text).substr(0, 19)));
  }
}

TEST(NotebookAuth, IsAValuePair) {
  const NotebookAuth auth{"token", "s3"};
  EXPECT_EQ(auth, (NotebookAuth{"token", "s3"}));
  // The shard takes part in the comparison, and an empty one differs from "s3".
  EXPECT_NE(auth, (NotebookAuth{"token", ""}));
}

// Declared without a general definition: an exception type without a specialization below fails to
// link.
template <typename Exception>
Exception service_error(EDAMErrorCode::type code, const std::string& parameter);

template <>
evernote::edam::EDAMUserException service_error(EDAMErrorCode::type code, const std::string& parameter) {
  evernote::edam::EDAMUserException error;
  error.__set_errorCode(code);
  error.__set_parameter(parameter);
  return error;
}

template <>
evernote::edam::EDAMSystemException service_error(EDAMErrorCode::type code, const std::string& parameter) {
  evernote::edam::EDAMSystemException error;
  error.__set_errorCode(code);
  // This exception type carries the parameter name in its message field, so raise_auth_error has
  // to look there to recognise the same cases.
  error.__set_message(parameter);
  return error;
}

// Returns the text of the EvernoteAuthError, or nullopt when raise_auth_error returns normally. An
// exception of another type is not caught and fails the test.
template <typename Exception>
std::optional<std::string> auth_message(EDAMErrorCode::type code, const std::string& parameter) {
  try {
    raise_auth_error(service_error<Exception>(code, parameter));
  } catch (const EvernoteAuthError& error) {
    return error.what();
  }
  return std::nullopt;
}

TEST(RaiseAuthError, TranslatesTheKnownCasesOfBothExceptions) {
  const std::tuple<EDAMErrorCode::type, const char*, const char*> table[] = {
      {EDAMErrorCode::BAD_DATA_FORMAT, "authenticationToken", "Wrong token format!"},
      {EDAMErrorCode::INVALID_AUTH, "username", "Username not found!"},
      {EDAMErrorCode::INVALID_AUTH, "password", "Invalid password!"},
      {EDAMErrorCode::INVALID_AUTH, "oneTimeCode", "Invalid one-time code!"},
      {EDAMErrorCode::INVALID_AUTH, "authenticationToken", "Invalid authentication token!"},
      {EDAMErrorCode::AUTH_EXPIRED, "authenticationToken",
       "Authentication token expired or revoked! Run 'varnholt reauth' to log in again."},
      {EDAMErrorCode::AUTH_EXPIRED, "password",
       "Password login disabled. Password reset required!\n"
       "Most probably, you log in to Evernote with Google or Apple account."},
  };
  // Both exception types must give the same text for the same code and name.
  for (const auto& [code, parameter, message] : table) {
    EXPECT_EQ(auth_message<evernote::edam::EDAMUserException>(code, parameter), message) << parameter;
    EXPECT_EQ(auth_message<evernote::edam::EDAMSystemException>(code, parameter), message) << parameter;
  }
}

// Code and name count together: INVALID_AUTH is translated for "password" but not for "guid", and
// BAD_DATA_FORMAT for "authenticationToken" but not for "password".
TEST(RaiseAuthError, ReturnsForOtherCombinations) {
  EXPECT_EQ(auth_message<evernote::edam::EDAMUserException>(EDAMErrorCode::PERMISSION_DENIED, "authenticationToken"),
            std::nullopt);
  EXPECT_EQ(auth_message<evernote::edam::EDAMUserException>(EDAMErrorCode::INVALID_AUTH, "guid"), std::nullopt);
  EXPECT_EQ(auth_message<evernote::edam::EDAMSystemException>(EDAMErrorCode::RATE_LIMIT_REACHED, ""), std::nullopt);
  EXPECT_EQ(auth_message<evernote::edam::EDAMUserException>(EDAMErrorCode::BAD_DATA_FORMAT, "password"), std::nullopt);
}

}  // namespace
}  // namespace varnholt
