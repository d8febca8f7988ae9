#include "websocket/detail/WSURLUtilities.hpp"

#include <gtest/gtest.h>

// The host link's URL: explicit port, no path.
TEST(WSURLUtilitiesTest, ComponentsOfTheHostURL) {
  const auto c = WSURLGetComponents("ws://localhost:28196");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scheme, "ws");
  EXPECT_EQ(c->host, "localhost");
  EXPECT_EQ(c->hostForHeader, "localhost");
  EXPECT_EQ(c->explicitPort, 28196);
  EXPECT_EQ(c->port, 28196);
  EXPECT_EQ(c->resourceName, "/");
  EXPECT_FALSE(c->user);
  EXPECT_FALSE(c->password);
}

// Without an explicit port the scheme's default applies, but only for connecting.
TEST(WSURLUtilitiesTest, PortDefaultsByScheme) {
  EXPECT_EQ(WSURLGetComponents("ws://h")->port, 80);
  EXPECT_EQ(WSURLGetComponents("http://h")->port, 80);
  EXPECT_EQ(WSURLGetComponents("wss://h")->port, 443);
  EXPECT_EQ(WSURLGetComponents("HTTPS://h")->port, 443);
  EXPECT_FALSE(WSURLGetComponents("wss://h")->explicitPort);
  EXPECT_EQ(WSURLGetComponents("wss://h:80")->port, 80);
  EXPECT_EQ(WSURLGetComponents("ws://h:/")->port, 80); // empty port: the default (RFC 3986 3.2.3)
  EXPECT_FALSE(WSURLGetComponents("ws://h:/")->explicitPort);
}

// RFC 6455 section 4.1: path and query, "/" for an empty path, never the fragment.
TEST(WSURLUtilitiesTest, ResourceNameIsPathAndQuery) {
  EXPECT_EQ(WSURLGetComponents("ws://h/")->resourceName, "/");
  EXPECT_EQ(WSURLGetComponents("ws://h/a/b")->resourceName, "/a/b");
  EXPECT_EQ(WSURLGetComponents("ws://h/a?x=1&y=%20")->resourceName, "/a?x=1&y=%20");
  EXPECT_EQ(WSURLGetComponents("ws://h?x")->resourceName, "/?x");
  EXPECT_EQ(WSURLGetComponents("ws://h/a?")->resourceName, "/a?");
  EXPECT_EQ(WSURLGetComponents("ws://h/a#frag")->resourceName, "/a");
  EXPECT_EQ(WSURLGetComponents("ws://h/a%2Fb")->resourceName, "/a%2Fb"); // stays encoded on the wire
}

// An IPv6 literal is resolved without brackets and written with them.
TEST(WSURLUtilitiesTest, IPv6LiteralKeepsBracketsOnlyInHeaders) {
  const auto c = WSURLGetComponents("ws://[::1]:9000/x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->hostForHeader, "[::1]");
  EXPECT_EQ(WSURLOrigin("ws://[::1]:9000/x"), "http://[::1]:9000");
}

TEST(WSURLUtilitiesTest, UserAndPasswordArePercentDecoded) {
  const auto c = WSURLGetComponents("ws://jane%20doe:p%3Ass@h/");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "jane doe");
  EXPECT_EQ(c->password, "p:ss");
  EXPECT_EQ(c->host, "h");
  EXPECT_FALSE(WSURLGetComponents("ws://jane@h")->password);
}

TEST(WSURLUtilitiesTest, NonURLsGiveNothing) {
  for (const char* text :
       {"", "localhost:80", "/path", "ws:", "ws:///x", "ws://h:65536", "ws://h:12ab", "ws://h h"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(WSURLGetComponents(text));
    EXPECT_EQ(WSURLOrigin(text), "");
    EXPECT_FALSE(WSBasicAuthorizationHeaderFromURL(text));
  }
  EXPECT_EQ(WSURLGetComponents("ws://h:65535")->port, 65535);
}

TEST(WSURLUtilitiesTest, RequiresSSLOnlyForWssAndHttps) {
  EXPECT_TRUE(WSURLRequiresSSL("wss://h"));
  EXPECT_TRUE(WSURLRequiresSSL("WSS://h"));
  EXPECT_TRUE(WSURLRequiresSSL("https://h/x"));
  EXPECT_FALSE(WSURLRequiresSSL("ws://h"));
  EXPECT_FALSE(WSURLRequiresSSL("http://h"));
  EXPECT_FALSE(WSURLRequiresSSL("ftp://h"));
  EXPECT_FALSE(WSURLRequiresSSL("not a url"));
}

// The Origin rows: ws/wss map to http/https; the default port of the mapped scheme is left out,
// any other explicit port is kept; path, query, user and password never appear.
TEST(WSURLUtilitiesTest, OriginFollowsTheSchemeAndPortRules) {
  EXPECT_EQ(WSURLOrigin("ws://localhost:80"), "http://localhost");
  EXPECT_EQ(WSURLOrigin("ws://localhost:443"), "http://localhost:443");
  EXPECT_EQ(WSURLOrigin("wss://localhost:443"), "https://localhost");
  EXPECT_EQ(WSURLOrigin("wss://localhost:80"), "https://localhost:80");
  EXPECT_EQ(WSURLOrigin("ws://localhost"), "http://localhost");
  EXPECT_EQ(WSURLOrigin("wss://localhost"), "https://localhost");
  EXPECT_EQ(WSURLOrigin("ws://localhost:28196"), "http://localhost:28196");
  EXPECT_EQ(WSURLOrigin("WS://Example.COM:8080/p?q#f"), "http://Example.COM:8080");
  EXPECT_EQ(WSURLOrigin("ws://u:p@h/"), "http://h");
  EXPECT_EQ(WSURLOrigin("ftp://h:21"), "ftp://h:21");
  EXPECT_EQ(WSURLOrigin("http://h:80"), "http://h");
  EXPECT_EQ(WSURLOrigin("https://h:443"), "https://h");
}

// RFC 7617 Basic credentials; a URL with neither part sends none.
TEST(WSURLUtilitiesTest, BasicAuthorizationFromUserInformation) {
  EXPECT_FALSE(WSBasicAuthorizationHeaderFromURL("ws://h/"));
  EXPECT_FALSE(WSBasicAuthorizationHeaderFromURL("ws://@h/"));
  EXPECT_EQ(WSBasicAuthorizationHeaderFromURL("ws://Aladdin:open%20sesame@h/"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Only one of the two: the missing one is empty.
  EXPECT_EQ(WSBasicAuthorizationHeaderFromURL("ws://user@h/"), "Basic dXNlcjo=");
  EXPECT_EQ(WSBasicAuthorizationHeaderFromURL("ws://:pw@h/"), "Basic OnB3");
  // UTF-8 bytes of the decoded text.
  EXPECT_EQ(WSBasicAuthorizationHeaderFromURL("ws://%C3%A9:x@h/"), "Basic w6k6eA==");
}

// Passwords never reach a log line; the rest of the URL, the user name included, stays.
TEST(WSURLUtilitiesTest, URLForLogMasksThePassword) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://user:secret@pac.example/p.pac", "http://user:********@pac.example/p.pac"},
      {"https://u:p%40ss@h:8443/a?b#c", "https://u:********@h:8443/a?b#c"},
      {"http://user:pa:ss@h/", "http://user:********@h/"},
      {"http://us%3Aer:p@ss@h/", "http://us%3Aer:********@h/"},
      {"user:secret@proxy:3128", "user:********@proxy:3128"},
      {"socks5://:secret@127.0.0.1:1080", "socks5://:********@127.0.0.1:1080"},
      {"ws://localhost:28196", "ws://localhost:28196"},
      {"http://onlyuser@h/", "http://onlyuser@h/"},
      {"http://h/path?x=a:b@c", "http://h/path?x=a:b@c"},
      {"file:///etc/proxy.pac", "file:///etc/proxy.pac"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WSURLForLog(c.url), c.logged) << c.url;
}
