// `varnholt init-db` and `varnholt reauth` end to end against the fake service: the
// browser login with a scripted browser, the password login with and without two-factor
// codes (on a pseudo-terminal where a question is asked), and the token checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fake_service/fake_service_process.h"
#include "../support/local_ports.h"
#include "../support/storage_fixtures.h"
#include "run_command.h"
#include "varnholt/common/config.h"
#include "varnholt/storage/note_storage.h"

namespace varnholt {
namespace {

using fake::FakeServiceConfig;
using fake::FakeServiceProcess;
using testing::CommandOptions;
using testing::CommandResult;
using testing::TempDir;
using testing::free_port;
using testing::port_is_free;
using testing::log_lines;
using testing::run_varnholt;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// Consumer key and secret joined by a colon, as --api-data takes them. The fake service checks
// signatures made with this secret, so the pair has to match what it knows.
const std::string API_DATA = "varnholt-test:varnholt-test-secret";
// Must stay equal to the part of API_DATA after the colon; otherwise the searches for a leaked
// secret would look for the wrong text and pass without proving anything.
const std::string CONSUMER_SECRET = "varnholt-test-secret";
// Compared byte for byte with what the browser received, after an accepted login and after a
// declined one.
const std::string CALLBACK_PAGE =
    "<html><head><title>OAuth Callback</title></head><body>You can close this tab now...</body></html>";

// A file that does not exist reads as an empty string. The destructor of the fixture and the
// polling loop of the interrupt test rely on that instead of checking for the file first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
Lines split_lines(const std::string& text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Opens the database afresh on every call, so it sees what the last command stored. Values come
// back as text, which is why numbers are compared as strings such as "0".
std::map<std::string, std::string> settings_of(const std::filesystem::path& database) {
  SqliteStorage storage(database);
  std::map<std::string, std::string> values;
  for (const char* name :
       {"DB_VERSION", "USN", "auth_token", "user", "backend", "last_connection_tasks", "note_history"}) {
    values[name] = storage.config().get_config_value(name);
  }
  return values;
}

// The fake service on loopback, the environment that points the program at it, and a
// folder with a scripted browser in place of xdg-open.
class LoginTest : public ::testing::Test {
 protected:
  // The port has to be chosen before write_browser runs, because the script contains it as plain
  // text, and the bin folder has to exist before the script is written into it.
  explicit LoginTest(FakeServiceConfig config = {}) : service(config) {
    oauth_port = free_port();
    std::filesystem::create_directory(dir / "bin");
    write_browser("");
  }

  // The browser: first asks the callback server for its page icon, then follows the
  // authorization URL (with redirects) and keeps running, as a browser does.
  void write_browser(const std::string& extra) {
    // The script records its process id first, then its argument count and first argument. The
    // extra text comes after these records and before the requests, so "exit 0" there gives a
    // browser that was started but never calls back. The closing exec keeps the recorded process
    // id valid, since sleep replaces the shell instead of becoming its child.
    const auto browser = dir / "bin" / "xdg-open";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
    // second call truncates the file and replaces the earlier browser.
    std::ofstream(browser) << "#!/bin/sh\n"
                           << "echo $$ > '" << (dir / "browser.pid").string() << "'\n"
                           << "printf '%s\\n' \"$#\" \"$1\" > '" << (dir / "browser.args").string() << "'\n"
                           << extra
                           << "curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" << oauth_port
                           << "/favicon.ico' > '" << (dir / "icon.status").string() << "'\n"
                           << "curl -s -L -o '" << (dir / "page.html").string() << "' -w '%{http_code}' \"$1\" > '"
                           << (dir / "page.status").string() << "'\n"
                           << "exec sleep 60\n";
    // A file created by ofstream has no execute permission, and without it the script could not be
    // started as a command.
    chmod(browser.c_str(), 0755);
  }

  // The scripted browser outlives the program it was started by, so it is ended here. The body
  // runs before the members are destroyed, so the folder with the process id is still there. The
  // file is empty or absent when no browser was started, and stoi stops at the newline that echo
  // wrote.
  ~LoginTest() override {
    const std::string pid = read_file(dir / "browser.pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  }

  // The environment shared by the runs through run_varnholt. The bin folder comes first in PATH so
  // that xdg-open resolves to the script, and the old PATH follows because the script itself needs
  // curl and sleep. Extra variables are appended after these two.
  CommandOptions env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    CommandOptions options;
    options.set_env = {{"VARNHOLT_SERVICE_URL", service.url()},
                       {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}};
    options.set_env.insert(options.set_env.end(), extra.begin(), extra.end());
    // Removed so that a value set around the test run cannot reach the program.
    options.unset_env = {"INSIDE_DOCKER_CONTAINER"};
    options.timeout = std::chrono::seconds(60);
    return options;
  }

  // The position of the API data matters: the test with a wrong secret overwrites element 4, so
  // new arguments belong after it.
  std::vector<std::string> oauth_init_db_args() const {
    return {"init-db", "-d", database.string(), "--api-data", API_DATA, "--oauth-port", std::to_string(oauth_port),
            "--oauth-host", "127.0.0.1"};
  }

  // Adds up the requests of both login ways, browser and password, since the service started or
  // its record was cleared. Zero therefore means that no login step was sent. Checking a given
  // token is not counted, so a run with --token can reach the service and still leave this at 0.
  std::size_t login_calls() {
    std::size_t count = 0;
    for (const char* op : {"oauth_request_token", "oauth_authorize", "oauth_access_token", "authenticateLongSessionV2",
                           "completeTwoFactorAuthentication"}) {
      count += service.requests_for(op).size();
    }
    return count;
  }

  // Members are initialised in this order, and the database path is built from dir, so dir has to
  // stay above it.
  FakeServiceProcess service;
  TempDir dir;
  std::filesystem::path database = dir / "account.db";
  int oauth_port = 0;
};

// The complete browser path: the program prints the URL and starts the script, the script follows
// the service's redirect to the callback server, and the program then fetches the token and
// creates the database. Later checks read the files the script left and the requests the service
// recorded.
TEST_F(LoginTest, BrowserLoginInitialisesTheDatabase) {
  std::vector<std::string> args = oauth_init_db_args();
  // These options belong to the program and not to init-db, so they go in front of the subcommand.
  // The verbose log gives the secret checks below the most text to search.
  args.insert(args.begin(), {"-v", "--log", (dir / "run.log").string()});
  const CommandResult result = run_varnholt(args, env({{"VARNHOLT_ALLOW_NON_TTY_AUTH", "TRUE"}}));
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;

  const Lines out = split_lines(result.stdout_text);
  // An assertion, because the elements are indexed below. It also proves that log lines do not mix
  // into standard output.
  ASSERT_EQ(out.size(), 3u) << result.stdout_text;
  EXPECT_EQ(out[0], "Opening authorization page...");
  EXPECT_EQ(out[1], "If it didn't open automatically, please copy this URL into your browser:");
  EXPECT_THAT(out[2], ::testing::StartsWith(service.url() + "/OAuth.action?oauth_token="));
  // Started directly with the URL as its one argument; the login did not wait for it.
  EXPECT_EQ(read_file(dir / "browser.args"), "1\n" + out[2] + "\n");
  // The icon request reaches the callback server before the real callback. It must be answered
  // with 404 and must not end the wait, or the page request after it would fail.
  EXPECT_EQ(read_file(dir / "icon.status"), "404");
  EXPECT_EQ(read_file(dir / "page.status"), "200");
  EXPECT_EQ(read_file(dir / "page.html"), CALLBACK_PAGE);

  const Lines log = log_lines(result.stderr_text);
  EXPECT_THAT(log, Contains("INFO: Logging in to Evernote..."));
  EXPECT_THAT(log, Contains("INFO: Using OAuth authentication..."));
  EXPECT_THAT(log, Contains("INFO: Authorizing auth token, evernote backend..."));
  EXPECT_THAT(log, Contains("INFO: Successfully authenticated as testuser!"));
  // MatchesRegex has to match the whole line, so the brackets and the final full stop are escaped.
  // The date and time differ from run to run and are matched by their characters alone.
  EXPECT_THAT(log, Contains(::testing::MatchesRegex(
                       "INFO: Current login expires at [0-9-]+ [0-9:]+ \\(364 days left\\)\\.")));
  EXPECT_THAT(log, Contains("INFO: Successfully initialized database for testuser!"));

  const auto settings = settings_of(database);
  // Compared with the constant of the program, so a new database version needs no change here.
  EXPECT_EQ(settings.at("DB_VERSION"), std::to_string(config::CURRENT_DB_VERSION));
  EXPECT_EQ(settings.at("note_history"), "on");
  EXPECT_EQ(settings.at("USN"), "0");
  EXPECT_EQ(settings.at("user"), "testuser");
  EXPECT_EQ(settings.at("backend"), "evernote");
  EXPECT_EQ(settings.at("last_connection_tasks"), "0");
  EXPECT_FALSE(settings.at("auth_token").empty());
  // The issued token is known only after the run, so it is read from the database and then
  // searched for in both output streams and in the log file.
  for (const std::string& text : {result.stdout_text, result.stderr_text, read_file(dir / "run.log")}) {
    EXPECT_THAT(text, Not(HasSubstr(CONSUMER_SECRET)));
    EXPECT_THAT(text, Not(HasSubstr(settings.at("auth_token"))));
  }
  // The database holds the login token, so only its owner may read or write it. The mask drops the
  // file type: a mode of 0100600 becomes 0600.
  struct stat info {};
  ASSERT_EQ(stat(database.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Both signed calls passed the service's own signature check.
  for (const char* op : {"oauth_request_token", "oauth_access_token"}) {
    const auto calls = service.requests_for(op);
    ASSERT_EQ(calls.size(), 1u) << op;
    EXPECT_EQ(calls[0].method, "POST") << op;
    // The default is the failing value, so a request recorded without this entry fails the check
    // instead of passing it.
    EXPECT_EQ(calls[0].args.value("signature_valid", false), true) << op;
    EXPECT_EQ(calls[0].status, 200) << op;
  }
  // The callback address sent to the service is built from --oauth-host and --oauth-port. It has
  // to name the port the callback server listens on, or the redirect would miss it.
  EXPECT_EQ(service.requests_for("oauth_request_token")[0].args.value("oauth_callback", ""),
            "http://127.0.0.1:" + std::to_string(oauth_port) + "/oauth_callback");
}

// The refusal arrives through the same callback as an approval, so the browser still gets the
// closing page, but the program stops before it asks for an access token.
TEST_F(LoginTest, DeclinedAuthorizationCreatesNoDatabase) {
  // Set before the run, because the scripted browser follows the authorization URL as soon as it
  // is started.
  service.control("POST", "/__control/login", {{"oauth_decline", true}});
  const CommandResult result = run_varnholt(oauth_init_db_args(), env({{"VARNHOLT_ALLOW_NON_TTY_AUTH", "1"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(log_lines(result.stderr_text), Contains("CRITICAL: Authorization declined!"));
  EXPECT_EQ(read_file(dir / "page.html"), CALLBACK_PAGE);
  EXPECT_TRUE(service.requests_for("oauth_access_token").empty());
  EXPECT_FALSE(std::filesystem::exists(database));
}

TEST_F(LoginTest, BrowserLoginWithoutTerminalNeedsPermission) {
  // Setting the variable is not enough: "1" and "TRUE" are accepted in other tests, while "2" and
  // an empty value count as no permission.
  for (const char* value : {"2", ""}) {
    const CommandResult result = run_varnholt(oauth_init_db_args(), env({{"VARNHOLT_ALLOW_NON_TTY_AUTH", value}}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(log_lines(result.stderr_text),
                Contains("CRITICAL: OAuth requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 to allow non-tty "
                         "OAuth."))
        << value;
  }
  // Checked after both runs, so it proves for both values that the refusal comes before the first
  // login request.
  EXPECT_EQ(login_calls(), 0u);
}

TEST_F(LoginTest, WrongConsumerSecretIsRefusedAndNeverShown) {
  const std::string wrong_secret = "not-the-secret-at-all";
  std::vector<std::string> args = oauth_init_db_args();
  // The key stays right and the secret alone is wrong, so the request is sent and fails at the
  // signature. The index must be used before the insert below shifts the elements.
  args[4] = "varnholt-test:" + wrong_secret;
  args.insert(args.begin(), {"-v", "--log", (dir / "run.log").string()});
  const CommandResult result = run_varnholt(args, env({{"VARNHOLT_ALLOW_NON_TTY_AUTH", "1"}}));
  EXPECT_EQ(result.exit_status, 1);
  const auto calls = service.requests_for("oauth_request_token");
  ASSERT_EQ(calls.size(), 1u);
  // Here the default is true, the failing value for this test, so a missing entry cannot pass as a
  // rejected signature.
  EXPECT_EQ(calls[0].args.value("signature_valid", true), false);
  // The user learns the HTTP status, while the checks below make sure that the message does not
  // carry the secret used for signing.
  EXPECT_THAT(result.stderr_text, HasSubstr("HTTP 401"));
  for (const std::string& text : {result.stdout_text, result.stderr_text, read_file(dir / "run.log")}) {
    EXPECT_THAT(text, Not(HasSubstr(wrong_secret)));
  }
  EXPECT_FALSE(std::filesystem::exists(database));
}

// Ctrl+C while the login waits for the browser ends the program as an interruption,
// after the callback server was shut down.
TEST_F(LoginTest, InterruptWhileWaitingStopsTheServer) {
  write_browser("exit 0\n");  // a browser that never comes back
  const auto out_path = dir / "out.txt";
  const auto log_path = dir / "run.log";
  // Forked by hand because the signal has to be sent while the program is still running, whereas
  // run_varnholt hands back a finished result.
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VARNHOLT_SERVICE_URL", service.url().c_str(), 1);
    setenv("VARNHOLT_ALLOW_NON_TTY_AUTH", "1", 1);
    setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    // Standard output goes to a file that the parent can poll. Output to a regular file is
    // normally held in a buffer, so the poll also depends on the program flushing its lines before
    // it waits.
    freopen(out_path.c_str(), "w", stdout);
    freopen("/dev/null", "w", stderr);
    // Kept in a variable so that the text behind c_str() still exists when execl reads it.
    const std::string port = std::to_string(oauth_port);
    execl(VARNHOLT_BIN, VARNHOLT_BIN, "-v", "--log", log_path.c_str(), "init-db", "-d", database.c_str(),
          "--api-data", API_DATA.c_str(), "--oauth-port", port.c_str(), "--oauth-host", "127.0.0.1", nullptr);
    // Reached when execl fails. Without it the child would go on with the parent's half of the
    // test, where pid is 0 and kill would signal the whole process group.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The third line is the URL, the last one printed before the wait, so three lines mean that the
  // login has started. Until the child has created the file it reads as empty and the loop goes
  // on, for 30 seconds at most.
  while (split_lines(read_file(out_path)).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(split_lines(read_file(out_path)).size(), 3u);
  // Proves that the callback server is listening at this moment; without it, the later check for a
  // free port would pass even if the server had never started.
  EXPECT_FALSE(port_is_free(oauth_port));
  kill(pid, SIGINT);
  int status = 0;
  // The child must have ended before its log and the port are examined, otherwise the checks below
  // would race with its shutdown.
  waitpid(pid, &status, 0);
  // The program has to die from the signal itself. An ordinary exit with status 130 would not
  // satisfy WIFSIGNALED, and a calling shell could not tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_THAT(read_file(log_path), HasSubstr("OAuth callback server stopped."));
  EXPECT_TRUE(port_is_free(oauth_port));
  EXPECT_FALSE(std::filesystem::exists(database));
}

// --- password login -------------------------------------------------------------------

std::vector<std::string> china_args(const std::filesystem::path& database, std::vector<std::string> extra) {
  // Base arguments for a password login, which the china backend selects without a further option.
  // The caller's extra arguments go last and decide which credentials are missing.
  std::vector<std::string> args{"init-db", "-d", database.string(), "--backend", "china", "--api-data", API_DATA};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST_F(LoginTest, PasswordLoginWithoutTerminal) {
  const CommandResult incomplete = run_varnholt(china_args(database, {"--user", "testuser"}), env());
  EXPECT_EQ(incomplete.exit_status, 1);
  EXPECT_THAT(log_lines(incomplete.stderr_text), Contains("CRITICAL: --user and --password are required!"));
  // Has to stand before the second run, because the count covers the whole test and that run does
  // log in.
  EXPECT_EQ(login_calls(), 0u);

  const CommandResult done =
      run_varnholt(china_args(database, {"--user", "testuser", "--password", "test-password"}), env());
  ASSERT_EQ(done.exit_status, 0) << done.stderr_text;
  EXPECT_THAT(log_lines(done.stderr_text), Contains("INFO: Using password authentication..."));
  EXPECT_EQ(settings_of(database).at("backend"), "china");
  EXPECT_EQ(settings_of(database).at("user"), "testuser");

  // One request means that an account without two-factor login is finished after the first call.
  const auto calls = service.requests_for("authenticateLongSessionV2");
  ASSERT_EQ(calls.size(), 1u);
  // The vector calls stays alive to the end of the test, so this reference into it remains valid.
  // at() throws on a missing entry, so the two empty texts below must really have been sent as
  // empty and not left out.
  const nlohmann::json& args = calls[0].args;
  EXPECT_EQ(args.at("usernameOrEmail"), "testuser");
  EXPECT_EQ(args.at("consumerKey"), "varnholt-test");
  EXPECT_EQ(args.at("ssoLoginToken"), "");
  EXPECT_EQ(args.at("deviceIdentifier"), "");
  EXPECT_THAT(args.at("deviceDescription").get<std::string>(), ::testing::StartsWith("varnholt"));
  EXPECT_EQ(args.at("supportsTwoFactor"), true);
  EXPECT_EQ(args.at("supportsBusinessOnlyAccounts"), true);
}

TEST_F(LoginTest, PasswordLoginFailuresHaveTheirMessages) {
  // The password of this user is right and just disabled, so the third case cannot be mistaken for
  // a wrong password.
  service.control("POST", "/__control/users", {{"username", "googler"}, {"password", "x"}, {"password_disabled", true}});
  // The expected lines must follow one another in the log. The third case has two, where the
  // second carries no level of its own.
  const struct {
    std::string user;
    std::string password;
    Lines expected;
  } cases[] = {
      {"nobody", "test-password", {"CRITICAL: Username not found!"}},
      {"testuser", "wrong", {"CRITICAL: Invalid password!"}},
      {"googler",
       "x",
       {"CRITICAL: Password login disabled. Password reset required!",
        "Most probably, you log in to Evernote with Google or Apple account."}},
  };
  for (const auto& c : cases) {
    const CommandResult result =
        run_varnholt(china_args(database, {"--user", c.user, "--password", c.password}), env());
    EXPECT_EQ(result.exit_status, 1) << c.user;
    const Lines log = log_lines(result.stderr_text);
    auto first = std::find(log.begin(), log.end(), c.expected[0]);
    ASSERT_NE(first, log.end()) << result.stderr_text;
    // The slice is cut at the end of the log, so a missing second line gives a failed comparison
    // and no read past the end. With one line left and two expected, min(1, 2) = 1 line is
    // compared with 2.
    EXPECT_EQ(Lines(first, first + std::min<std::ptrdiff_t>(log.end() - first, c.expected.size())), c.expected);
    EXPECT_FALSE(std::filesystem::exists(database));
  }
}

TEST_F(LoginTest, TwoFactorWithoutTerminalNeedsAProvider) {
  // The password step succeeds for this account, and the service then asks for a code.
  service.control("POST", "/__control/users/testuser", {{"two_factor", true}});
  const CommandResult result = run_varnholt(
      china_args(database, {"--user", "testuser", "--password", "test-password"}),
      env({{"VARNHOLT_ALLOW_NON_TTY_AUTH", "1"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(log_lines(result.stderr_text),
              Contains("CRITICAL: Two-factor authentication requires user input! Set VARNHOLT_ALLOW_NON_TTY_AUTH=1 and "
                       "provide an OTA provider."));
  EXPECT_TRUE(service.requests_for("completeTwoFactorAuthentication").empty());
}

// The program on a pseudo-terminal; each question (a text that ends with ": ") gets the
// next answer. Returns the whole screen and the exit status.
struct TerminalRun {
  std::string screen;
  // Stays -1 until the child has been waited for. Afterwards it is the exit status, or 128 plus
  // the signal number.
  int exit_status = -1;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& service_url,
                            const std::vector<std::string>& answers) {
  int master = -1;
  // The child gets the slave side as standard input, output and error, so prompts and log lines
  // arrive mixed on the one master descriptor. The null arguments leave out the device name and
  // keep default terminal settings.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("VARNHOLT_SERVICE_URL", service_url.c_str(), 1);
    // execv wants pointers to non-const char but does not change the texts, which allows the
    // casts. The strings belong to args and outlive the call, and the list must end with a null
    // pointer.
    std::vector<char*> argv{const_cast<char*>(VARNHOLT_BIN)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VARNHOLT_BIN, argv.data());
    // If execv fails, the child must not return into the test framework and run the remaining
    // tests a second time.
    _exit(127);
  }
  TerminalRun run;
  std::size_t answered = 0;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    // On Linux, reading the master fails with an error once the child has closed its side, so a
    // negative result is the normal end here, just like 0.
    if (n <= 0) break;
    run.screen.append(buffer, static_cast<std::size_t>(n));
    // The test looks at the collected screen and not at the last piece read, so a prompt that
    // arrives in two reads is still recognised when its final ": " comes in. Once the answers are
    // used up, further questions get none.
    if (answered < answers.size() && run.screen.ends_with(": ")) {
      (void)!write(master, answers[answered].data(), answers[answered].size());
      (void)!write(master, "\n", 1);
      ++answered;
    }
  }
  int status = 0;
  // The loop has ended by now, so the wait does not block a child that still has output to
  // deliver. The master is closed afterwards, because closing it earlier would hang up the
  // terminal.
  waitpid(pid, &status, 0);
  close(master);
  // A death by signal is mapped as shells do it: SIGINT, signal 2, gives 130.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST_F(LoginTest, TerminalAsksOnlyWhatIsMissingAndHidesThePassword) {
  service.control("POST", "/__control/users/testuser", {{"two_factor", true}});
  const auto log_path = dir / "run.log";
  std::vector<std::string> args = china_args(database, {"--user", "testuser"});
  args.insert(args.begin(), {"-v", "--log", log_path.string()});
  // Answers are handed out in the order of the questions: the name is on the command line, so the
  // first goes to the password and the second to the code.
  const TerminalRun run = run_on_terminal(args, service.url(), {"test-password", "123456"});
  ASSERT_EQ(run.exit_status, 0) << run.screen;
  EXPECT_THAT(run.screen, Not(HasSubstr("Username or Email")));
  EXPECT_THAT(run.screen, HasSubstr("Password: "));
  // The text in brackets is the delivery hint of the service; the next test empties it and expects
  // the prompt without brackets.
  EXPECT_THAT(run.screen, HasSubstr("Enter one-time code (+** *** ***42): "));
  EXPECT_THAT(run.screen, HasSubstr("Successfully initialized database for testuser!"));

  // No secret of the login reaches the terminal or the log file.
  const std::string token = settings_of(database).at("auth_token");
  const std::string log = read_file(log_path);
  EXPECT_THAT(log, HasSubstr("Successfully initialized database for testuser!"));
  // The password was typed at the terminal, so finding it on the screen would mean that echo was
  // left on while it was entered.
  for (const std::string& secret : {std::string("test-password"), CONSUMER_SECRET, token}) {
    EXPECT_THAT(run.screen, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(log, Not(HasSubstr("123456")));  // the code was typed visibly, but is never logged
  const auto completions = service.requests_for("completeTwoFactorAuthentication");
  ASSERT_EQ(completions.size(), 1u);
  // The second step describes the device just as the first one does, with an empty identifier and
  // the program's name.
  EXPECT_EQ(completions[0].args.at("deviceIdentifier"), "");
  EXPECT_THAT(completions[0].args.at("deviceDescription").get<std::string>(), ::testing::StartsWith("varnholt"));
}

// The reverse of the test before: the password is given and the name is asked for.
TEST_F(LoginTest, TerminalTwoFactorWithEmptyHintAndWrongCode) {
  service.control("POST", "/__control/users/testuser", {{"two_factor", true}});
  // With an empty hint the prompt must lose the brackets too and read "Enter one-time code: ".
  service.control("POST", "/__control/login", {{"delivery_hint", ""}});
  const TerminalRun run = run_on_terminal(china_args(database, {"--password", "test-password"}), service.url(),
                                          {"testuser", "000000"});
  EXPECT_EQ(run.exit_status, 1) << run.screen;
  // The terminal echoes typed text, so the answer appears right behind its prompt. This also shows
  // that each answer reached the intended question.
  EXPECT_THAT(run.screen, HasSubstr("Username or Email: testuser"));
  EXPECT_THAT(run.screen, HasSubstr("Enter one-time code: 000000"));
  EXPECT_THAT(run.screen, HasSubstr("Invalid one-time code!"));
  EXPECT_FALSE(std::filesystem::exists(database));
}

// --- the token checks of init-db and reauth ---------------------------------------------

TEST_F(LoginTest, GivenTokenNeedsNoLogin) {
  const CommandResult result =
      run_varnholt({"init-db", "-d", database.string(), "--token", service.token()}, env());
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_THAT(log_lines(result.stderr_text), Not(Contains("INFO: Logging in to Evernote...")));
  // The user name still ends up in the database, so it was learned from the token and not from a
  // login.
  EXPECT_EQ(login_calls(), 0u);
  EXPECT_EQ(settings_of(database).at("user"), "testuser");
}

// A token given on the command line shows in the process list: it can also come from
// VARNHOLT_TOKEN or, with "--token -", from standard input.
TEST_F(LoginTest, TokenComesFromTheEnvironmentOrStandardInput) {
  CommandOptions from_stdin = env();
  // The blanks and the Windows line end around the token must be removed, or the service would not
  // accept it.
  from_stdin.stdin_text = "  " + service.token() + "\r\n";
  const CommandResult piped = run_varnholt({"init-db", "-d", database.string(), "--token", "-"}, from_stdin);
  ASSERT_EQ(piped.exit_status, 0) << piped.stderr_text;
  EXPECT_EQ(settings_of(database).at("user"), "testuser");

  // The second user has to exist before a token can be issued in that name.
  service.control("POST", "/__control/users", {{"username", "intruder"}});
  const CommandResult from_env =
      run_varnholt({"sync", "-d", database.string()}, env({{"VARNHOLT_TOKEN", service.token("intruder")}}));
  EXPECT_EQ(from_env.exit_status, 1);  // the token of another user is refused
  EXPECT_NE(from_env.stderr_text.find("Current user of this database is testuser, not intruder!"), std::string::npos)
      << from_env.stderr_text;
  // Without this, init-db would refuse because the file already exists, as it was not given
  // --force.
  std::filesystem::remove(database);
  const CommandResult env_init =
      run_varnholt({"init-db", "-d", database.string()}, env({{"VARNHOLT_TOKEN", service.token()}}));
  ASSERT_EQ(env_init.exit_status, 0) << env_init.stderr_text;
  // The count spans the whole test so far: neither of the two init-db runs nor the refused sync
  // started a login.
  EXPECT_EQ(login_calls(), 0u);

  CommandOptions empty = env();
  // A lone newline leaves nothing after trimming. That counts as wrong usage with status 2, unlike
  // the status 1 of a refused token above.
  empty.stdin_text = "\n";
  const CommandResult nothing = run_varnholt({"sync", "-d", database.string(), "--token", "-"}, empty);
  EXPECT_EQ(nothing.exit_status, 2);
  EXPECT_NE(nothing.stderr_text.find("'-' reads the token from standard input, which held none"), std::string::npos)
      << nothing.stderr_text;
}

TEST_F(LoginTest, ExistingDatabaseWithoutForceMakesNoNetworkCall) {
  // Plain text instead of a real database, so an attempt to open, convert or overwrite the file
  // would show as a changed content or another message.
  std::ofstream(database) << "not touched";
  // Empties the record so that the check below covers this run alone. It looks at requests of
  // every kind, which is stricter than login_calls().
  service.clear_requests();
  const CommandResult result = run_varnholt(oauth_init_db_args(), env({{"VARNHOLT_ALLOW_NON_TTY_AUTH", "1"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(log_lines(result.stderr_text),
              Contains("CRITICAL: Database already exists. Use --force option to overwrite existing database file."));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(read_file(database), "not touched");
}

TEST_F(LoginTest, ForceWithRejectedTokenKeepsTheOldFile) {
  ASSERT_EQ(run_varnholt({"init-db", "-d", database.string(), "--token", service.token()}, env()).exit_status, 0);
  // The full content is kept, so the comparisons below notice a changed byte and not just a
  // deleted file.
  const std::string before = read_file(database);
  const std::string revoked = service.token();
  service.revoke_token(revoked);
  const std::string expired = service.token("", -60);
  // Two tokens the service turns down for different reasons. With --force the old file may be
  // replaced, but the token has to be accepted first, so a failed run leaves it as it was.
  for (const std::string& token : {revoked, expired}) {
    const CommandResult result =
        run_varnholt({"init-db", "-d", database.string(), "--force", "--token", token}, env());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.stderr_text, HasSubstr("CRITICAL"));
    EXPECT_THAT(result.stderr_text, Not(HasSubstr(token)));
    EXPECT_EQ(read_file(database), before);
  }
  // A text that does not have the form of a token gets its own message, and the old database
  // survives this failure too.
  const CommandResult malformed =
      run_varnholt({"init-db", "-d", database.string(), "--force", "--token", "S=s1:U=zz"}, env());
  EXPECT_EQ(malformed.exit_status, 1);
  EXPECT_THAT(malformed.stderr_text, HasSubstr("Invalid token format ("));
  EXPECT_EQ(read_file(database), before);
}

TEST_F(LoginTest, ReauthReplacesOnlyATokenOfTheSameUser) {
  ASSERT_EQ(run_varnholt({"init-db", "-d", database.string(), "--token", service.token()}, env()).exit_status, 0);
  const std::string original = settings_of(database).at("auth_token");

  service.control("POST", "/__control/users", {{"username", "other"}, {"password", "pw"}});
  // This token is valid for its own user, so the refusal comes from comparing that user with the
  // one stored in the database.
  const CommandResult foreign =
      run_varnholt({"reauth", "-d", database.string(), "--token", service.token("other")}, env());
  EXPECT_EQ(foreign.exit_status, 1);
  EXPECT_THAT(log_lines(foreign.stderr_text),
              Contains("CRITICAL: Current user of this database is testuser, not other! Each user must use a "
                       "different database file."));
  // Checked before the successful run below, which replaces the stored token on purpose.
  EXPECT_EQ(settings_of(database).at("auth_token"), original);

  const std::string fresh = service.token();
  const CommandResult same = run_varnholt({"reauth", "-d", database.string(), "--token", fresh}, env());
  ASSERT_EQ(same.exit_status, 0) << same.stderr_text;
  EXPECT_THAT(log_lines(same.stderr_text), Contains("INFO: Successfully refreshed auth token for testuser!"));
  // The token is stored exactly as given, and the user entry stays the same.
  EXPECT_EQ(settings_of(database).at("auth_token"), fresh);
  EXPECT_EQ(settings_of(database).at("user"), "testuser");
}

TEST_F(LoginTest, ReauthLogsInWithTheStoredBackend) {
  // Sets up a database whose stored backend is china.
  ASSERT_EQ(run_varnholt(china_args(database, {"--user", "testuser", "--password", "test-password"}), env())
                .exit_status,
            0);
  const std::string original = settings_of(database).at("auth_token");
  // No --backend is passed, so the password login and the china line in the log can come only from
  // the setting stored by init-db.
  const CommandResult result = run_varnholt(
      {"reauth", "-d", database.string(), "--user", "testuser", "--password", "test-password", "--api-data", API_DATA},
      env());
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_THAT(log_lines(result.stderr_text), Contains("INFO: Using password authentication..."));
  EXPECT_THAT(log_lines(result.stderr_text), Contains("INFO: Authorizing auth token, china backend..."));
  // The login produced a new token, and it replaced the old one in the same file.
  EXPECT_NE(settings_of(database).at("auth_token"), original);

  // "x" is no usable token either, yet the message is about the file, so the database is looked
  // for before the token is examined.
  const CommandResult missing = run_varnholt({"reauth", "-d", (dir / "none.db").string(), "--token", "x"}, env());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(log_lines(missing.stderr_text),
              Contains("CRITICAL: Database file " + (dir / "none.db").string() +
                       " does not exist. Initialize database first!"));
}

}  // namespace
}  // namespace varnholt
