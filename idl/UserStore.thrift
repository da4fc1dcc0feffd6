include "Types.thrift"
include "Errors.thrift"
namespace cpp evernote.edam

const i16 EDAM_VERSION_MAJOR = 1
const i16 EDAM_VERSION_MINOR = 28

// Parameters of the newer long-session login; every field is optional.
struct AuthenticationParameters {
  1: optional string usernameOrEmail,
  2: optional string password,
  3: optional string ssoLoginToken,
  4: optional string consumerKey,
  5: optional string consumerSecret,
  6: optional string deviceIdentifier,
  7: optional string deviceDescription,
  8: optional bool supportsTwoFactor,
  9: optional bool supportsBusinessOnlyAccounts
}

struct AuthenticationResult {
  1: optional Types.Timestamp currentTime,
  2: optional string authenticationToken,
  3: optional Types.Timestamp expiration,
  6: optional string noteStoreUrl,
  7: optional string webApiUrlPrefix,
  8: optional bool secondFactorRequired,
  9: optional string secondFactorDeliveryHint
}

service UserStore {
  bool checkVersion(1: string clientName, 2: i16 edamVersionMajor, 3: i16 edamVersionMinor),

  AuthenticationResult authenticateLongSessionV2(1: AuthenticationParameters authParams)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException),

  AuthenticationResult completeTwoFactorAuthentication(1: string authenticationToken,
      2: string oneTimeCode, 3: string deviceIdentifier, 4: string deviceDescription)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException),

  Types.User getUser(1: string authenticationToken)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException),

  string getNAPAccessToken(1: string authenticationToken)
    throws (1: Errors.EDAMUserException userException, 2: Errors.EDAMSystemException systemException)
}
