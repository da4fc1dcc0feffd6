/*
 * Runs the service binary as a child process inside a fresh temporary folder and drives it over
 * HTTP. The constructor calls start(), which builds the command line, spawns the child and waits
 * for a port file to appear; the base URL is formed from that port. The account, token, fault and
 * request methods all pass through control(), which turns a failed connection or a status other
 * than 200 into an exception. stop() ends and reaps the child before it removes the folder, and
 * serves both the destructor and a constructor that fails halfway.
 */
#include "fake_service_process.h"

#include "test_certs.h"

#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of environ to the program; the child gets this process's
// environment through it.
extern char** environ;

namespace varnholt::fake {

namespace {

// A file that cannot be opened gives an empty string, not an error, so log() can also be called
// before the child has created its log.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
// afterwards it holds the name of the folder that was created.
FakeServiceProcess::FakeServiceProcess(FakeServiceConfig config) : _config(std::move(config)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnholt-fake-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder for the fake service");
  _dir = pattern;
  // The destructor does not run for an object whose constructor throws, so the child and the
  // folder have to be cleared away here before the exception goes on.
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

FakeServiceProcess::~FakeServiceProcess() { stop(); }

std::string FakeServiceProcess::log() const { return read_file(_dir + "/service.log"); }

void FakeServiceProcess::start() {
  const AccountSize& s = _config.size;
  // The first element doubles as argv[0] and as the path given to posix_spawn, which does not
  // search PATH.
  std::vector<std::string> args = {VARNHOLT_FAKE_SERVICE_BIN,
                                   "--port-file", _dir + "/port",
                                   "--seed", std::to_string(_config.seed),
                                   "--user", _config.user,
                                   "--password", _config.password,
                                   "--consumer-key", _config.consumer_key,
                                   "--consumer-secret", _config.consumer_secret,
                                   "--notebooks", std::to_string(s.notebooks),
                                   "--notes", std::to_string(s.notes),
                                   "--attachments-per-note", std::to_string(s.attachments_per_note),
                                   "--attachment-bytes", std::to_string(s.attachment_bytes),
                                   "--tags", std::to_string(s.tags),
                                   "--linked-notebooks", std::to_string(s.linked_notebooks),
                                   "--linked-notes", std::to_string(s.linked_notes),
                                   "--trash", std::to_string(s.trash),
                                   "--tasks", std::to_string(s.tasks)};
  args.push_back("--exit-with-parent");
  if (_config.two_factor) args.push_back("--two-factor");
  // The CA file is the same one for all three TLS modes; only the certificate and key pair handed
  // to the child differs.
  if (_config.tls != Tls::none) {
    TestCertFiles certs = make_test_certs(_dir);
    _ca_file = certs.ca;
    std::string cert = certs.server_cert, key = certs.server_key;
    if (_config.tls == Tls::untrusted) cert = certs.untrusted_cert, key = certs.untrusted_key;
    if (_config.tls == Tls::wrong_host) cert = certs.wrong_host_cert, key = certs.wrong_host_key;
    args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
  }
  args.insert(args.end(), _config.extra_args.begin(), _config.extra_args.end());

  // argv points into the strings of args, so args must not be changed from here until the child is
  // spawned. The closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_path = _dir + "/service.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they were added: stdout is opened on the log
  // first, then stderr is made a copy of it, so both streams end up in one file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn returns the error number itself and does not promise a usable pid on failure.
  // Resetting _pid to -1 keeps stop() from signalling some unrelated process.
  int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    _pid = -1;
    throw std::runtime_error(std::string("cannot start ") + VARNHOLT_FAKE_SERVICE_BIN);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string port_path = _dir + "/port";
  // The port file is the sign that the child is ready. It is looked for every 5 ms, for up to 60
  // seconds.
  while (!std::filesystem::exists(port_path)) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
    // second answer also reaps the child, so _pid is cleared because the number may be reused. The
    // log goes into the message now, since the constructor deletes the folder next.
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      throw std::runtime_error("the fake service exited early:\n" + log());
    }
    // _pid stays set here, so the stop() call in the constructor still ends the slow child.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake service did not start:\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  _port = std::stoi(read_file(port_path));
  _url = std::string(_config.tls == Tls::none ? "http" : "https") + "://127.0.0.1:" + std::to_string(_port);
}

// Can be called again without effect: the first run leaves _pid at -1 and _dir empty, and both
// parts test for that.
void FakeServiceProcess::stop() {
  if (_pid > 0) {
    kill(_pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The child has 5 seconds to leave after SIGTERM. After that SIGKILL is sent, and the blocking
    // waitpid collects it so that no zombie remains.
    while (waitpid(_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _pid = -1;
  }
  if (!_dir.empty()) {
    // The error_code overload reports a failed removal without throwing, which matters because
    // stop() runs in a destructor and inside a catch block.
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
    _dir.clear();
  }
}

nlohmann::json FakeServiceProcess::control(const std::string& method, const std::string& path,
                                           const nlohmann::json& body) {
  httplib::Client client(_url);
  // Control calls have to work in the untrusted and wrong_host modes too, so this client does not
  // verify the certificate.
  if (_config.tls != Tls::none) client.enable_server_certificate_verification(false);
  client.set_read_timeout(60, 0);
  // A method other than GET or DELETE is sent as POST, and only POST carries the body.
  httplib::Result result = method == "GET"      ? client.Get(path)
                           : method == "DELETE" ? client.Delete(path)
                                                : client.Post(path, body.dump(), "application/json");
  // An empty result means that no HTTP reply arrived at all; an error status from the service is
  // handled separately below.
  if (!result) throw std::runtime_error("control call " + method + " " + path + " failed: " + httplib::to_string(result.error()));
  if (result->status != 200) {
    throw std::runtime_error("control call " + method + " " + path + " answered " + std::to_string(result->status) +
                             ": " + result->body);
  }
  return nlohmann::json::parse(result->body);
}

std::string FakeServiceProcess::token(const std::string& user, int64_t expires_in_seconds, const std::string& shard) {
  // The lifetime is always sent, while an empty user or shard is left out of the body, which
  // leaves that choice to the service.
  nlohmann::json body = {{"expires_in_seconds", expires_in_seconds}};
  if (!user.empty()) body["user"] = user;
  if (!shard.empty()) body["shard"] = shard;
  return control("POST", "/__control/token", body)["token"].get<std::string>();
}

void FakeServiceProcess::revoke_token(const std::string& token) { control("POST", "/__control/revoke", {{"token", token}}); }

void FakeServiceProcess::inject_fault(const Fault& fault) { control("POST", "/__control/faults", nlohmann::json(fault)); }

void FakeServiceProcess::clear_faults() { control("DELETE", "/__control/faults"); }

std::vector<RecordedRequest> FakeServiceProcess::requests(uint64_t since) {
  return control("GET", "/__control/requests?since=" + std::to_string(since)).get<std::vector<RecordedRequest>>();
}

std::vector<RecordedRequest> FakeServiceProcess::requests_for(const std::string& operation) {
  std::vector<RecordedRequest> out;
  // requests() returns a fresh copy of the list, so its elements can be moved out. Their order is
  // kept.
  for (auto& r : requests()) {
    if (r.operation == operation) out.push_back(std::move(r));
  }
  return out;
}

void FakeServiceProcess::clear_requests() { control("DELETE", "/__control/requests"); }

nlohmann::json FakeServiceProcess::account(const std::string& user, bool with_content) {
  std::string query = std::string("?content=") + (with_content ? "1" : "0");
  if (!user.empty()) query += "&user=" + user;
  return control("GET", "/__control/account" + query);
}

nlohmann::json FakeServiceProcess::add_note(const nlohmann::json& fields) { return control("POST", "/__control/notes", fields); }

nlohmann::json FakeServiceProcess::update_note(const std::string& guid, const nlohmann::json& fields) {
  return control("POST", "/__control/notes/" + guid, fields);
}

void FakeServiceProcess::expunge_note(const std::string& guid) { control("DELETE", "/__control/notes/" + guid); }

nlohmann::json FakeServiceProcess::add_notebook(const std::string& name, const std::string& stack) {
  return control("POST", "/__control/notebooks", {{"name", name}, {"stack", stack}});
}

nlohmann::json FakeServiceProcess::update_notebook(const std::string& guid, const nlohmann::json& fields) {
  return control("POST", "/__control/notebooks/" + guid, fields);
}

void FakeServiceProcess::expunge_notebook(const std::string& guid, const std::string& notes_mode) {
  control("DELETE", "/__control/notebooks/" + guid + "?notes=" + notes_mode);
}

nlohmann::json FakeServiceProcess::add_linked_notebook(const nlohmann::json& fields) {
  return control("POST", "/__control/linked-notebooks", fields);
}

void FakeServiceProcess::expunge_linked_notebook(const std::string& guid) {
  control("DELETE", "/__control/linked-notebooks/" + guid);
}

void FakeServiceProcess::unshare_linked_notebook(const std::string& guid) {
  control("POST", "/__control/linked-notebooks/" + guid + "/unshare");
}

void FakeServiceProcess::advance_update_count(int count) { control("POST", "/__control/advance", {{"count", count}}); }

}  // namespace varnholt::fake
