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

class NetworkTimeoutError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

class HostResolutionError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// Certificate verification or TLS handshake failed; the message is the TLS library's.
class SslError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

}  // namespace varnholt
