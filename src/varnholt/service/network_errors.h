#pragma once
// Failures of the network layer below the service's own exceptions. The retry
// policy retries exactly HttpProtocolError and ConnectionError.

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

class NetworkError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// The response cannot be read as HTTP (bad or missing status line, connection closed
// before or during the response, incomplete body).
class HttpProtocolError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// Connection refused, reset or aborted, broken pipe; also a transport that cannot be created.
class ConnectionError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// No connection could be set up: refused, or reset during the TLS handshake. Retried like
// any ConnectionError, but only while the service has been unreachable for less than the
// command's patience (reachability.h): a dead service ends a command in seconds or minutes.
class ConnectFailedError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

class NetworkTimeoutError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// The service's host cannot be reached at all: its name does not resolve or the
// connection is not set up within the connect time-out. "Cannot reach <host:port>: ...".
class ServiceUnreachableError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

class HostResolutionError : public ServiceUnreachableError {
 public:
  using ServiceUnreachableError::ServiceUnreachableError;
};

// A proxy is set but cannot be used as given. Never answered by going around the proxy.
class ProxySettingError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// Certificate verification or TLS handshake failed; the message is the TLS library's.
class SslError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// The server's certificate did not verify against the chosen trust store (unknown or
// untrusted issuer, expired, wrong host name). A caller may offer another trust store.
class CertificateVerifyError : public SslError {
 public:
  using SslError::SslError;
};

// The server answered, but not with something the program can read: a length beyond
// the reply, a reply or event above its size cap, an HTML page, random bytes.
class InvalidReplyError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

}  // namespace varnholt
