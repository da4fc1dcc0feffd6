// The control API of the fake service (JSON over /__control/...): tests read
// the request log and the account, arm faults, mint tokens and change the
// account while a client syncs against it.
#pragma once

namespace httplib {
class Server;
}

namespace varnholt::fake {

class FakeService;

void install_control_routes(httplib::Server& server, FakeService& service);

}  // namespace varnholt::fake
