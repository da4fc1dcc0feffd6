/*
 * Runs the callback server, and the wait built on it, over real loopback sockets with an httplib
 * client in the browser's place. The server is either driven directly, with a second thread inside
 * run, or through wait_for_callback, which gets a function that plays or starts the browser. Each
 * test takes its port from free_port, and most check at the end with port_is_free that the
 * listener is gone, be it after success, an exception or a stop request.
 */
#include "varnholt/service/oauth_callback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "varnholt/common/command_context.h"
#include "varnholt/service/network_errors.h"
#include "../support/local_ports.h"
#include "../support/scoped_env.h"

namespace varnholt {
namespace {

using testing::free_port;
using testing::port_is_free;
using testing::ScopedEnv;

TEST(StoppableHTTPServer, RecordsOnlyACallbackWithQuery) {
  const int port = free_port();
  StoppableHTTPServer server("127.0.0.1", port);
  std::thread serving([&server] { server.run(); });
  httplib::Client browser("127.0.0.1", port);

  // The bare /oauth_callback lacks a query and /oauth_callbackX only shares the prefix, so both
  // count as foreign paths.
  for (const char* path : {"/favicon.ico", "/oauth_callback", "/oauth_callbackX?a=1", "/"}) {
    const auto result = browser.Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_EQ(result->body, "") << path;
  }
  const auto post = browser.Post("/oauth_callback?oauth_token=a", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
  // Still empty after five refused requests, so the value checked further down can only come from
  // the real callback.
  EXPECT_EQ(server.callback_response(), "");

  const auto callback = browser.Get("/oauth_callback?oauth_token=a%2Bb&oauth_verifier=v");
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->status, 200);
  EXPECT_EQ(callback->body, OAUTH_CALLBACK_PAGE);
  EXPECT_EQ(callback->get_header_value("Connection"), "close");
  // The target is kept as it was sent: %2B is not decoded to a plus sign, which leaves decoding to
  // whoever parses the query.
  EXPECT_EQ(server.callback_response(), "/oauth_callback?oauth_token=a%2Bb&oauth_verifier=v");

  // The serving thread is told to stop before it is joined, and the port is checked only once that
  // thread has ended.
  server.shutdown();
  serving.join();
  EXPECT_TRUE(port_is_free(port));
}

TEST(StoppableHTTPServer, TakenPortFailsAndShutdownWorksBeforeRun) {
  const int port = free_port();
  StoppableHTTPServer first("127.0.0.1", port);
  // The first server has not run yet, so the constructor itself must claim the port and report a
  // taken one.
  EXPECT_THROW(StoppableHTTPServer("127.0.0.1", port), NetworkError);
  first.shutdown();
  first.run();  // returns at once: the server was shut down before it ran
  SUCCEED();
}

// An OAuth client that never reaches the network in these tests.
EvernoteOAuthClient offline_client() { return EvernoteOAuthClient("evernote", "k", "s"); }

TEST(WaitForCallback, IconRequestsDoNotEndTheWait) {
  const int port = free_port();
  EvernoteOAuthClient client = offline_client();
  EvernoteOAuthCallbackHandler handler(client, "127.0.0.1", port);
  std::thread browser;
  const std::string response = handler.wait_for_callback([&] {
    // A thread of its own lets the function return at once, so the real callback arrives while
    // wait_for_callback is waiting.
    browser = std::thread([port] {
      httplib::Client client("127.0.0.1", port);
      const auto icon = client.Get("/favicon.ico");
      EXPECT_TRUE(icon && icon->status == 404);
      // Gives a wait that ended at the icon request time to return, which would show as a
      // different response.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto done = client.Get("/oauth_callback?oauth_token=t&oauth_verifier=v");
      EXPECT_TRUE(done && done->status == 200 && done->body == OAUTH_CALLBACK_PAGE);
    });
  });
  browser.join();
  EXPECT_EQ(response, "/oauth_callback?oauth_token=t&oauth_verifier=v");
  EXPECT_TRUE(port_is_free(port));
}

TEST(WaitForCallback, InsideAContainerBindsAllInterfaces) {
  const ScopedEnv docker("INSIDE_DOCKER_CONTAINER", "");
  const int port = free_port();
  EvernoteOAuthClient client = offline_client();
  // A host that is not this machine: binding it would fail, 0.0.0.0 does not.
  EvernoteOAuthCallbackHandler handler(client, "192.0.2.1", port);
  // The request is made inside the function and gets its answer there, so the server must already
  // be serving while the function runs.
  const std::string response = handler.wait_for_callback([port] {
    httplib::Client browser("127.0.0.1", port);
    const auto done = browser.Get("/oauth_callback?oauth_token=t");
    EXPECT_TRUE(done && done->status == 200);
  });
  EXPECT_EQ(response, "/oauth_callback?oauth_token=t");
}

TEST(WaitForCallback, FailureWhileListeningStillStopsTheServer) {
  const int port = free_port();
  EvernoteOAuthClient client = offline_client();
  EvernoteOAuthCallbackHandler handler(client, "127.0.0.1", port);
  EXPECT_THROW(handler.wait_for_callback([] { throw std::runtime_error("browser launch failed"); }),
               std::runtime_error);
  EXPECT_TRUE(port_is_free(port));
}

TEST(WaitForCallback, StopRequestEndsTheWaitAndStopsTheServer) {
  const int port = free_port();
  EvernoteOAuthClient client = offline_client();
  EvernoteOAuthCallbackHandler handler(client, "127.0.0.1", port);
  std::stop_source source;
  CommandContext context;
  context.stop = source.get_token();
  // The token reaches wait_for_callback through this scope and not as an argument, so the scope
  // has to outlive the call.
  const CommandScope scope(context);
  std::thread canceller;
  EXPECT_THROW(handler.wait_for_callback([&] {
    // Shows that the port was really held, without which the final check would prove nothing.
    EXPECT_FALSE(port_is_free(port));
    canceller = std::thread([&source] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      source.request_stop();
    });
  }),
               StopRequestedError);
  canceller.join();
  EXPECT_TRUE(port_is_free(port));
}

}  // namespace
}  // namespace varnholt
