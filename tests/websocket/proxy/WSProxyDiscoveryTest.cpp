#include "websocket/proxy/WSProxyDiscovery.hpp"

#include <gtest/gtest.h>

#include "support/LineCapture.hpp"
#include "websocket/proxy/ProxyTestServers.hpp"

namespace {

using namespace wstest;
using Lines = std::vector<std::string>;

class WSProxyDiscoveryTest : public testing::Test {
protected:
  WSProxySettings PACFile(const std::string& body) {
    dir.write("proxy.pac", body);
    WSProxySettings s;
    s.autoProxy = "file://" + dir.file("proxy.pac");
    s.noProxy = "<-loopback>";
    return s;
  }
  static std::string Script(const std::string& body) {
    return "function FindProxyForURL(url, host) { " + body + " }";
  }

  TempDir dir;
  Lines log;
  testsupport::LineCapture capture{[this](const std::string& line) { log.push_back(line); }};
};

// Nothing configured: direct, with the two log lines.
TEST_F(WSProxyDiscoveryTest, NothingConfiguredIsDirect) {
  EXPECT_EQ(WSDiscoverProxy("example.com", true, {}).type, WSProxyType::None);
  EXPECT_EQ(log, (Lines{"configureProxy", "configureProxy no proxies"}));
}

// An HTTP proxy from the environment is used and logged with host and port.
TEST_F(WSProxyDiscoveryTest, EnvironmentHTTPProxy) {
  WSProxySettings s;
  s.httpProxy = "http://proxy.example:3128";
  const auto entry = WSDiscoverProxy("example.com", false, s);
  EXPECT_EQ(entry.type, WSProxyType::HTTP);
  EXPECT_EQ(entry.host, "proxy.example");
  EXPECT_EQ(log, (Lines{"configureProxy", "Using http proxy proxy.example:3128"}));
}

// A SOCKS proxy from the environment keeps its credentials; the log line shows host and port only.
TEST_F(WSProxyDiscoveryTest, EnvironmentSOCKSProxy) {
  WSProxySettings s;
  s.httpsProxy = "socks5h://u:pw@s.example";
  const auto entry = WSDiscoverProxy("example.com", true, s);
  EXPECT_EQ(entry.type, WSProxyType::SOCKS);
  EXPECT_EQ(entry.username, "u");
  EXPECT_EQ(entry.password, "pw");
  EXPECT_EQ(log, (Lines{"configureProxy", "Using socks proxy s.example:0"}));
}

// A configured proxy is not used for localhost.
TEST_F(WSProxyDiscoveryTest, LocalhostGoesDirect) {
  WSProxySettings s;
  s.httpProxy = "proxy.example:3128";
  EXPECT_EQ(WSDiscoverProxy("localhost", false, s).type, WSProxyType::None);
  EXPECT_EQ(WSDiscoverProxy("127.0.0.1", false, s).type, WSProxyType::None);
}

// A PAC file is fetched and its first entry used; the script sees the probe URL.
TEST_F(WSProxyDiscoveryTest, PACFromFile) {
  auto s = PACFile(Script("return url == 'https://target.example' ? 'SOCKS5 s:1080; DIRECT' : 'DIRECT';"));
  const auto entry = WSDiscoverProxy("target.example", true, s);
  EXPECT_EQ(entry.type, WSProxyType::SOCKS);
  EXPECT_EQ(entry.port, 1080u);
  EXPECT_EQ(log, (Lines{"configureProxy", "WSWebSocket fetchPAC:" + *s.autoProxy, "runPACScript",
                        "Using socks proxy s:1080"}));
}

// A PAC file from an HTTP server naming an HTTPS proxy gives an HTTPS entry (used like HTTP).
TEST_F(WSProxyDiscoveryTest, PACFromHTTPNamingHTTPSProxy) {
  dir.write("proxy.pac", Script("return 'HTTPS secure.example:8443';"));
  ScriptServer server("http_file_server.py", {dir.path().string()});
  WSProxySettings s;
  s.autoProxy = "http://127.0.0.1:" + std::to_string(server.port()) + "/proxy.pac";
  const auto entry = WSDiscoverProxy("target.example", false, s);
  EXPECT_EQ(entry.type, WSProxyType::HTTPS);
  EXPECT_EQ(entry.host, "secure.example");
  EXPECT_EQ(log.back(), "Using http proxy secure.example:8443");
}

// PAC problems mean direct: syntax error, DIRECT, missing file, unusable scheme.
TEST_F(WSProxyDiscoveryTest, PACProblemsMeanDirect) {
  EXPECT_EQ(WSDiscoverProxy("t.example", false, PACFile("function FindProxyForURL(")).type,
            WSProxyType::None);
  EXPECT_EQ(log.back(), "runPACScript");
  log.clear();
  EXPECT_EQ(WSDiscoverProxy("t.example", false, PACFile(Script("return 'DIRECT';"))).type, WSProxyType::None);
  EXPECT_EQ(log.back(), "configureProxy no proxies");
  WSProxySettings missing;
  missing.autoProxy = "file://" + dir.file("none.pac");
  EXPECT_EQ(WSDiscoverProxy("t.example", false, missing).type, WSProxyType::None);
  WSProxySettings ftp;
  ftp.autoProxy = "ftp://x/proxy.pac";
  EXPECT_EQ(WSDiscoverProxy("t.example", false, ftp).type, WSProxyType::None);
}

// A PAC script that never answers is abandoned after two seconds and the connection goes direct.
TEST_F(WSProxyDiscoveryTest, EndlessPACMeansDirectWithinLimit) {
  const auto start = Clock::now();
  EXPECT_EQ(WSDiscoverProxy("t.example", false, PACFile(Script("for (;;) {}"))).type, WSProxyType::None);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

// A PAC answer that names another PAC is not followed.
TEST_F(WSProxyDiscoveryTest, ReadingAnEntryKeepsOnlyProxies) {
  WSProxyEntry pac;
  pac.type = WSProxyType::AutoConfigurationURL;
  pac.autoConfigurationURL = "file:///x";
  EXPECT_EQ(WSReadProxySetting(pac).type, WSProxyType::None);
  EXPECT_EQ(log, (Lines{"configureProxy no proxies"}));
}

// The PAC URL is logged without its password; the download still uses it.
TEST_F(WSProxyDiscoveryTest, PACURLPasswordIsMasked) {
  WSProxySettings s;
  s.autoProxy = "http://alice:s3cret@127.0.0.1:1/proxy.pac"; // nothing listens: direct
  EXPECT_EQ(WSDiscoverProxy("t.example", false, s).type, WSProxyType::None);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "WSWebSocket fetchPAC:http://alice:********@127.0.0.1:1/proxy.pac");
  for (const auto& line : log) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// A file PAC without end (/dev/zero) is refused at the download cap with a line; direct.
TEST_F(WSProxyDiscoveryTest, EndlessPACFileIsRefusedAtTheCap) {
  WSProxySettings s;
  s.autoProxy = "file:///dev/zero";
  EXPECT_EQ(WSDiscoverProxy("t.example", false, s).type, WSProxyType::None);
  EXPECT_EQ(log, (Lines{"configureProxy", "WSWebSocket fetchPAC:file:///dev/zero",
                        "PAC file file:///dev/zero refused: larger than 8388608 bytes"}));
}

} // namespace
