/*
 * Turns the text of an account token into its fields, describes its expiry for people, and
 * translates service errors into login errors. Parsing goes from splitting at colons, through a
 * check that the needed keys are present, to strict number conversion; a failure in any of these
 * steps ends in InvalidTokenError. The error half looks up an error code and parameter in one
 * fixed table and throws only for a known pair.
 */
#include "varnholt/service/token_util.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "Errors_types.h"

namespace varnholt {
namespace {

using evernote::edam::EDAMErrorCode;

// The latest instant a calendar date can hold (9999-12-31T23:59:59.999Z).
constexpr std::int64_t MAX_TIMESTAMP_MS = 253402300799999;

[[noreturn]] void invalid(const std::string& reason) {
  throw InvalidTokenError("Invalid token format (" + reason + ")");
}

// Never quotes the value: it is part of the token.
std::int64_t parse_integer(std::string_view text, int base, const char* key) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars accepts no leading space, plus sign or "0x" and reports overflow as an error. The
  // end check refuses trailing characters, so "1fz" fails in base 16 instead of reading as 31.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    invalid(fmt::format("invalid {} number in '{}'", base == 16 ? "hexadecimal" : "decimal", key));
  }
  return value;
}

UtcTime parse_timestamp(std::string_view text, const char* key) {
  const std::int64_t ms = parse_integer(text, 16, key);
  // A minus sign does parse, so negative values are refused here. The upper bound keeps the year
  // within the four digits that utc_date_time prints.
  if (ms < 0 || ms > MAX_TIMESTAMP_MS) invalid(fmt::format("timestamp out of range in '{}'", key));
  return UtcTime(std::chrono::milliseconds(ms));
}

// Splits "S=s1:U=2a" into S and U. Only the first '=' of a field separates, so a value may contain
// more of them; a repeated key keeps its last value. Empty text or a trailing colon leaves an
// empty piece, which is refused. Errors give the field's position, counted from 1, and not its
// content.
std::map<std::string, std::string> split_fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  for (int position = 1;; ++position) {
    const std::size_t colon = std::min(text.find(':', start), text.size());
    const std::string_view piece(text.data() + start, colon - start);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) invalid(fmt::format("field {} has no '='", position));
    fields[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    if (colon == text.size()) return fields;
    start = colon + 1;
  }
}

std::string amount_text(double count, const char* unit, bool plural) {
  return fmt::format("{} {}{}", static_cast<long long>(count), unit, plural ? "s" : "");
}

// Rounds half to even, the default floating-point rounding mode.
double round_even(double value) { return std::nearbyint(value); }

// "%Y-%m-%d %H:%M:%S" in UTC by calendar arithmetic on whole days: formatting through
// the system clock would convert to nanoseconds, which overflow after the year 2262.
std::string utc_date_time(UtcTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(time - day));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

EvernoteToken EvernoteToken::from_string(const std::string& text) {
  const auto fields = split_fields(text);
  std::vector<std::string> missing;
  for (const char* key : {"A", "C", "E", "S", "U"}) {
    if (!fields.contains(key)) missing.push_back(fmt::format("'{}'", key));
  }
  // Absent keys are named together, as in {'C', 'E'}. After this check the at() calls below cannot
  // throw.
  if (!missing.empty()) invalid(fmt::format("Token keys missing: {{{}}}", fmt::join(missing, ", ")));

  EvernoteToken token;
  token.shard = fields.at("S");
  token.user_id = parse_integer(fields.at("U"), 16, "U");
  token.expiration = parse_timestamp(fields.at("E"), "E");
  token.creation = parse_timestamp(fields.at("C"), "C");
  token.agent = fields.at("A");
  // The first character is dropped and the rest read as decimal, so "s12" gives 12. substr(1) on
  // an empty shard would throw std::out_of_range; starting at 0 instead passes empty text to
  // parse_integer, which reports it as an invalid token, as it does for a lone "s".
  token.shard_id = parse_integer(std::string_view(token.shard).substr(token.shard.empty() ? 0 : 1), 10, "S");
  token.raw = text;
  return token;
}

std::string EvernoteToken::expiration_human() const {
  return expiration_human(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

// Picks the largest unit that fits. Days are cut down, so 1.9 days reads "1 day" and never
// overstates; smaller units are rounded half to even, so 9000 seconds (2.5 hours) reads "2 hours"
// and 5400 seconds (1.5) also reads "2 hours". An expiration equal to `now` counts as "left".
std::string EvernoteToken::expiration_human(UtcTime now) const {
  const std::string date = utc_date_time(expiration);
  const double difference = std::chrono::duration<double>(expiration - now).count();
  const char* direction = difference < 0 ? "ago" : "left";
  const double seconds = std::fabs(difference);

  std::string amount;
  if (seconds >= 86400) {
    const double days = std::floor(seconds / 86400);
    amount = amount_text(days, "day", days > 1);
  } else if (seconds >= 3600) {
    const double hours = round_even(seconds / 3600);
    amount = amount_text(hours, "hour", hours > 1);
  } else if (seconds >= 60) {
    const double minutes = round_even(seconds / 60);
    amount = amount_text(minutes, "minute", minutes > 1);
  } else {
    const double whole = round_even(seconds);
    // Unlike the larger units this one can be zero, which takes the plural: "0 seconds".
    amount = amount_text(whole, "second", whole != 1);
  }
  return fmt::format("{} ({} {})", date, amount, direction);
}

namespace {

struct AuthMessage {
  std::string text;
  AuthFailure failure;
};

// Looks for an exact match of both code and parameter, since one parameter can mean different
// things: "password" is a wrong password under INVALID_AUTH but a disabled login under
// AUTH_EXPIRED. The result is null for an unknown pair, else it points into the static table and
// stays valid after the call.
const AuthMessage* auth_error_message(EDAMErrorCode::type code, const std::string& parameter) {
  using enum AuthFailure;
  static const std::map<std::pair<EDAMErrorCode::type, std::string>, AuthMessage> MESSAGES = {
      {{EDAMErrorCode::BAD_DATA_FORMAT, "authenticationToken"}, {"Wrong token format!", TOKEN_REJECTED}},
      {{EDAMErrorCode::INVALID_AUTH, "username"}, {"Username not found!", LOGIN_REFUSED}},
      {{EDAMErrorCode::INVALID_AUTH, "password"}, {"Invalid password!", LOGIN_REFUSED}},
      {{EDAMErrorCode::INVALID_AUTH, "oneTimeCode"}, {"Invalid one-time code!", LOGIN_REFUSED}},
      {{EDAMErrorCode::INVALID_AUTH, "authenticationToken"}, {"Invalid authentication token!", TOKEN_REJECTED}},
      {{EDAMErrorCode::AUTH_EXPIRED, "authenticationToken"},
       {"Authentication token expired or revoked! Run 'varnholt reauth' to log in again.", TOKEN_REJECTED}},
      {{EDAMErrorCode::AUTH_EXPIRED, "password"},
       {"Password login disabled. Password reset required!\n"
        "Most probably, you log in to Evernote with Google or Apple account.",
        LOGIN_REFUSED}},
  };
  const auto found = MESSAGES.find({code, parameter});
  return found == MESSAGES.end() ? nullptr : &found->second;
}

// Returns normally for an unknown pair, so a caller must still deal with the service's exception
// afterwards.
void raise_if_known(EDAMErrorCode::type code, const std::string& parameter) {
  if (const AuthMessage* message = auth_error_message(code, parameter)) {
    throw EvernoteAuthError(message->text, message->failure);
  }
}

}  // namespace

void raise_auth_error(const evernote::edam::EDAMUserException& error) {
  raise_if_known(error.errorCode, error.__isset.parameter ? error.parameter : std::string());
}

// Here the message takes the parameter's place in the lookup, so it matches only when its whole
// text is a table key such as "authenticationToken".
void raise_auth_error(const evernote::edam::EDAMSystemException& error) {
  raise_if_known(error.errorCode, error.__isset.message ? error.message : std::string());
}

}  // namespace varnholt
