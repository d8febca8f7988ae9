// The WebSocket client end to end over TLS and through every kind of proxy, against real
// servers on loopback: a python3-websockets echo server with TLS (certificates made by openssl
// during the test), tinyproxy, microsocks, a scripted HTTP proxy for the odd answers, and PAC
// files served from disk and over HTTP. The proxy configuration is the environment, as in use.
#include "websocket/WSProxyConnect.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/RunLoop.hpp"
#include "support/LogCapture.hpp"
#include "websocket/WSURLRequest.hpp"
#include "websocket/WSWebSocket.hpp"
#include "websocket/proxy/ProxyTestServers.hpp"
#include "websocket/security/WSURLRequestPinning.hpp"

namespace {

using namespace wstest;
using namespace std::chrono_literals;

struct Outcome {
  bool opened = false;
  std::string echoed;
  std::optional<WSError> error;
};

class Recorder : public WSWebSocketDelegate {
public:
  void webSocketDidOpen(WSWebSocket& socket) override {
    outcome.opened = true;
    socket.sendString("hello through", nullptr);
  }
  void webSocketDidReceiveMessageWithString(WSWebSocket& socket, const std::string& string) override {
    outcome.echoed = string;
    done = true;
    socket.close();
  }
  void webSocketDidFail(WSWebSocket&, const WSError& error) override {
    outcome.error = error;
    done = true;
  }
  void webSocketDidClose(WSWebSocket&, std::int64_t, const std::optional<std::string>&, bool) override {
    done = true;
  }
  Outcome outcome;
  bool done = false; // touched on the main thread only (the delegate queue)
};

class WSSecureProxiedConnectionTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    testsupport::TestLog("WebSocket"); // before anything logs
    pki = new TestPKI();
    setenv("SSL_CERT_FILE", pki->file("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
  }

  std::uint16_t StartServer(const std::string& certificate = "") {
    std::vector<std::string> args;
    if (!certificate.empty()) args = {pki->file(certificate + "-chain.pem"), pki->file(certificate + ".key")};
    servers.push_back(std::make_unique<ScriptServer>("websocket_echo_server.py", args));
    return servers.back()->port();
  }
  std::uint16_t StartScriptedProxy(const std::string& mode) {
    servers.push_back(std::make_unique<ScriptServer>("scripted_proxy.py", std::vector<std::string>{mode}));
    return servers.back()->port();
  }

  // Opens `url` with the main queue as delegate queue, serves the main loop until the outcome is known.
  Outcome Connect(WSURLRequest request, bool allowsUntrusted = false) {
    auto recorder = std::make_shared<Recorder>();
    auto socket = WSWebSocket::initWithURLRequest(request, std::nullopt, allowsUntrusted);
    socket->setDelegate(recorder);
    socket->open();
    platform::RunLoop::main().runUntil([&] { return recorder->done; }, 25s);
    EXPECT_TRUE(recorder->done) << "no outcome for " << request.url;
    return recorder->outcome;
  }
  Outcome Connect(const std::string& url, bool allowsUntrusted = false) {
    WSURLRequest request(url);
    request.timeoutInterval = 20;
    return Connect(request, allowsUntrusted);
  }
  static void ExpectEcho(const Outcome& o) {
    EXPECT_TRUE(o.opened);
    EXPECT_EQ(o.echoed, "hello through");
    EXPECT_FALSE(o.error) << o.error->localizedDescription;
  }
  static void ExpectProxyRefusal(const Outcome& o, int status) {
    EXPECT_FALSE(o.opened);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->domain, "WSWebSocketErrorDomain");
    EXPECT_EQ(o.error->code, 2132);
    EXPECT_EQ(o.error->httpResponseStatusCode, status);
    EXPECT_EQ(o.error->localizedDescription,
              "Received bad response code from proxy server: " + std::to_string(status) + ".");
  }
  static std::string WS(std::uint16_t port) { return "ws://localhost:" + std::to_string(port) + "/"; }
  static std::string WSS(std::uint16_t port) { return "wss://localhost:" + std::to_string(port) + "/"; }
  static void UseProxy(const char* variable, const std::string& value) {
    setenv(variable, value.c_str(), 1);
    setenv("no_proxy", "<-loopback>", 1); // send loopback traffic through the proxy too
  }

  static constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                                    "auto_proxy", "AUTO_PROXY"};
  static TestPKI* pki;
  TempDir dir;
  std::vector<std::unique_ptr<ScriptServer>> servers;
};

TestPKI* WSSecureProxiedConnectionTest::pki = nullptr;

// ---- TLS direct ----

// A trusted chain for the right host opens and carries messages.
TEST_F(WSSecureProxiedConnectionTest, WssTrustedChainOpens) {
  ExpectEcho(Connect(WSS(StartServer("server"))));
}

// An untrusted chain fails with the TLS layer's clear description.
TEST_F(WSSecureProxiedConnectionTest, WssUntrustedChainFails) {
  const Outcome o = Connect(WSS(StartServer("untrusted")));
  EXPECT_FALSE(o.opened);
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error->localizedDescription.find("certificate verify failed"), std::string::npos)
      << o.error->localizedDescription;
}

// A trusted certificate for another host name fails.
TEST_F(WSSecureProxiedConnectionTest, WssWrongHostNameFails) {
  const Outcome o = Connect(WSS(StartServer("wronghost")));
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error->localizedDescription.find("hostname mismatch"), std::string::npos)
      << o.error->localizedDescription;
}

// With validation off (untrusted certificates allowed) the untrusted chain opens.
TEST_F(WSSecureProxiedConnectionTest, WssValidationOffOpens) {
  ExpectEcho(Connect(WSS(StartServer("untrusted")), /*allowsUntrusted=*/true));
}

// Pinning the chain's CA accepts the server, even one the trust store does not know.
TEST_F(WSSecureProxiedConnectionTest, WssPinningAccepts) {
  WSURLRequest request(WSS(StartServer("untrusted")));
  request.timeoutInterval = 20;
  setWS_SSLPinnedCertificates(request, std::vector<WSCertificateData>{pki->der("otherca")});
  ExpectEcho(Connect(request));
}

// Pinning a certificate the chain lacks refuses the server as "Invalid server certificate.".
TEST_F(WSSecureProxiedConnectionTest, WssPinningRefuses) {
  WSURLRequest request(WSS(StartServer("server")));
  request.timeoutInterval = 20;
  setWS_SSLPinnedCertificates(request, std::vector<WSCertificateData>{pki->der("ca"), pki->der("otherca")});
  const Outcome o = Connect(request);
  EXPECT_FALSE(o.opened);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, "NSURLErrorDomain");
  EXPECT_EQ(o.error->code, -1205);
  EXPECT_EQ(o.error->localizedDescription, "Invalid server certificate.");
}

// Pinning only narrows trust: a server whose chain carries the pinned CA but does not verify up
// to it for this host (a forged self-signed leaf in front of the real CA, an expired leaf, a
// leaf for another name) is refused; a proper chain to a pinned intermediate opens.
TEST_F(WSSecureProxiedConnectionTest, WssPinningRequiresAVerifiedChain) {
  for (const char* chain : {"forged", "expired", "wronghost"}) {
    WSURLRequest request(WSS(StartServer(chain)));
    request.timeoutInterval = 20;
    setWS_SSLPinnedCertificates(request, std::vector<WSCertificateData>{pki->der("ca")});
    const Outcome o = Connect(request);
    EXPECT_FALSE(o.opened) << chain;
    ASSERT_TRUE(o.error) << chain;
    EXPECT_EQ(o.error->code, -1205) << chain;
  }
  WSURLRequest request(WSS(StartServer("interleaf")));
  request.timeoutInterval = 20;
  setWS_SSLPinnedCertificates(request, std::vector<WSCertificateData>{pki->der("inter")});
  ExpectEcho(Connect(request));
}

// ---- HTTP proxies ----

// ws and wss through tinyproxy's CONNECT tunnel; for wss the TLS peer is the target.
TEST_F(WSSecureProxiedConnectionTest, WsAndWssThroughTinyproxy) {
  TinyProxy proxy(dir);
  const std::uint16_t plain = StartServer(), secure = StartServer("server");
  UseProxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ExpectEcho(Connect(WS(plain)));
  ExpectEcho(Connect(WSS(secure)));
}

// Credentials in the proxy URL (percent-decoded) are sent to a proxy that requires them, and
// never reach the log; without them the proxy refuses with 407.
TEST_F(WSSecureProxiedConnectionTest, ProxyCredentialsAreSentAndNeverLogged) {
  TinyProxy proxy(dir, 0, "bob s3cret");
  const std::uint16_t plain = StartServer(), secure = StartServer("server");
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  const auto mark = testsupport::TestLog().mark();
  UseProxy("http_proxy", "http://bob:s%33cret@" + address);
  setenv("https_proxy", ("bob:s%33cret@" + address).c_str(), 1);
  ExpectEcho(Connect(WS(plain)));
  ExpectEcho(Connect(WSS(secure)));
  const auto& log = testsupport::TestLog();
  EXPECT_EQ(log.count("Proxy-Authorization: Basic ********", mark), 2) << log.since(mark);
  for (const char* secret : {"s3cret", "s%33cret", "Ym9iOnMzY3JldA=="})
    EXPECT_EQ(log.count(secret, mark), 0) << secret << "\n" << log.since(mark);
  UseProxy("http_proxy", "http://" + address);
  ExpectProxyRefusal(Connect(WS(plain)), 407);
}

// A proxy that forbids the port refuses with its status.
TEST_F(WSSecureProxiedConnectionTest, TinyproxyRefusalReports403) {
  TinyProxy proxy(dir, /*connectPortOnly=*/1);
  UseProxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  ExpectProxyRefusal(Connect(WS(StartServer())), 403);
}

// A 200 answer split over several reads opens the tunnel.
TEST_F(WSSecureProxiedConnectionTest, SplitProxyAnswerIsAccepted) {
  UseProxy("https_proxy", "http://127.0.0.1:" + std::to_string(StartScriptedProxy("split")));
  ExpectEcho(Connect(WSS(StartServer("server"))));
}

// 407 and 299 refuse the tunnel with their status.
TEST_F(WSSecureProxiedConnectionTest, Proxy407And299Refuse) {
  const std::uint16_t target = StartServer();
  UseProxy("http_proxy", "127.0.0.1:" + std::to_string(StartScriptedProxy("407")));
  ExpectProxyRefusal(Connect(WS(target)), 407);
  UseProxy("http_proxy", "127.0.0.1:" + std::to_string(StartScriptedProxy("299")));
  ExpectProxyRefusal(Connect(WS(target)), 299);
}

// A proxy that never answers: the connect time-out fires.
TEST_F(WSSecureProxiedConnectionTest, SilentProxyHitsConnectTimeout) {
  UseProxy("http_proxy", "127.0.0.1:" + std::to_string(StartScriptedProxy("silent")));
  WSURLRequest request(WS(StartServer()));
  request.timeoutInterval = 1;
  const Outcome o = Connect(request);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, "NSURLErrorDomain");
  EXPECT_EQ(o.error->code, -1001);
  EXPECT_EQ(o.error->localizedDescription, "Timed out connecting to server.");
}

// A proxy is configured but the target is localhost: the connection goes direct.
TEST_F(WSSecureProxiedConnectionTest, LocalhostBypassesConfiguredProxy) {
  setenv("http_proxy", ("127.0.0.1:" + std::to_string(FreePort())).c_str(), 1); // nothing listens there
  ExpectEcho(Connect(WS(StartServer())));
}

// no_proxy naming the target sends it direct.
TEST_F(WSSecureProxiedConnectionTest, NoProxyMatchGoesDirect) {
  setenv("http_proxy", ("127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
  setenv("no_proxy", "<-loopback>, localhost", 1);
  ExpectEcho(Connect(WS(StartServer())));
}

// The connector names the target as TLS peer on a tunnel for wss, and names no peer for ws.
TEST_F(WSSecureProxiedConnectionTest, ConnectorSetsPeerNameOnlyForWssTunnels) {
  TinyProxy proxy(dir);
  const std::uint16_t target = StartServer();
  UseProxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  setenv("https_proxy", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  for (const bool secure : {true, false}) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<WSError> error;
    std::shared_ptr<WSInputStream> input;
    std::shared_ptr<WSOutputStream> output;
    auto connector = std::make_shared<WSProxyConnect>(secure ? WSS(target) : WS(target));
    connector->openNetworkStreamWithCompletion([&](const std::optional<WSError>& e,
                                                   std::shared_ptr<WSInputStream> in,
                                                   std::shared_ptr<WSOutputStream> out) {
      std::lock_guard lock(mutex);
      error = e;
      input = std::move(in);
      output = std::move(out);
      done = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return done; }));
    ASSERT_FALSE(error) << error->localizedDescription;
    const std::any peer = output->propertyForKey(WSStreamPropertySocketPeerName);
    if (secure) {
      ASSERT_TRUE(peer.has_value());
      EXPECT_EQ(std::any_cast<std::string>(peer), "localhost");
    } else {
      EXPECT_FALSE(peer.has_value());
    }
    input->close();
    output->close();
  }
}

// ---- SOCKS ----

// SOCKS5 without and with credentials, ws and wss; the proxy resolves "localhost".
TEST_F(WSSecureProxiedConnectionTest, ThroughMicrosocks) {
  MicroSocks open, guarded("carol", "pa55");
  const std::uint16_t plain = StartServer(), secure = StartServer("server");
  UseProxy("all_proxy", "socks5://127.0.0.1:" + std::to_string(open.port()));
  ExpectEcho(Connect(WS(plain)));
  ExpectEcho(Connect(WSS(secure)));
  UseProxy("all_proxy", "socks5h://carol:pa55@127.0.0.1:" + std::to_string(guarded.port()));
  ExpectEcho(Connect(WSS(secure)));
}

// Wrong SOCKS credentials fail the connection with the proxy's refusal.
TEST_F(WSSecureProxiedConnectionTest, WrongSOCKSCredentialsFail) {
  MicroSocks guarded("carol", "pa55");
  UseProxy("all_proxy", "socks5://carol:wrong@127.0.0.1:" + std::to_string(guarded.port()));
  const Outcome o = Connect(WS(StartServer()));
  EXPECT_FALSE(o.opened);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, EACCES);
  EXPECT_EQ(o.error->localizedDescription, "SOCKS5 proxy refused the user name and password");
}

// SOCKS4a from a "socks4a://" setting: the proxy resolves the target's name.
TEST_F(WSSecureProxiedConnectionTest, ThroughSOCKS4a) {
  servers.push_back(std::make_unique<ScriptServer>("socks4a_server.py"));
  UseProxy("all_proxy", "socks4a://127.0.0.1:" + std::to_string(servers.back()->port()));
  ExpectEcho(Connect(WSS(StartServer("server"))));
}

// ---- PAC ----

// A PAC file naming tinyproxy, read from disk.
TEST_F(WSSecureProxiedConnectionTest, PACFileNamesHTTPProxy) {
  TinyProxy proxy(dir);
  dir.write("proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                             std::to_string(proxy.port()) + "; DIRECT'; }");
  UseProxy("auto_proxy", "file://" + dir.file("proxy.pac"));
  ExpectEcho(Connect(WSS(StartServer("server"))));
}

// A PAC file over HTTP naming an HTTPS proxy (tunnelled like an HTTP one) and one naming SOCKS.
TEST_F(WSSecureProxiedConnectionTest, PACOverHTTPNamingHTTPSAndSOCKSProxies) {
  TinyProxy proxy(dir);
  MicroSocks socks;
  dir.write("https.pac", "function FindProxyForURL(u, h) { return 'HTTPS 127.0.0.1:" +
                             std::to_string(proxy.port()) + "'; }");
  dir.write("socks.pac", "function FindProxyForURL(u, h) { return 'SOCKS5 127.0.0.1:" +
                             std::to_string(socks.port()) + "'; }");
  ScriptServer http("http_file_server.py", {dir.path().string()});
  const std::uint16_t target = StartServer("server");
  UseProxy("auto_proxy", "http://127.0.0.1:" + std::to_string(http.port()) + "/https.pac");
  ExpectEcho(Connect(WSS(target)));
  UseProxy("auto_proxy", "http://127.0.0.1:" + std::to_string(http.port()) + "/socks.pac");
  ExpectEcho(Connect(WSS(target)));
}

// PAC scripts with a syntax error, an endless loop or a DIRECT answer: the connection goes direct.
TEST_F(WSSecureProxiedConnectionTest, BrokenOrDirectPACGoesDirect) {
  const std::uint16_t target = StartServer();
  for (const std::string& script : {std::string("function FindProxyForURL(u, h) { return 'PROXY "),
                                    std::string("function FindProxyForURL(u, h) { for (;;) {} }"),
                                    std::string("function FindProxyForURL(u, h) { return 'DIRECT'; }")}) {
    dir.write("proxy.pac", script);
    UseProxy("auto_proxy", "file://" + dir.file("proxy.pac"));
    ExpectEcho(Connect(WS(target)));
  }
}

} // namespace
