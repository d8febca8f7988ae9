#include "deck/DeckMqttConfig.hpp"

#include "deck/DeckConfig.hpp"
#include "deck/DeckMqttBridge.hpp"
#include "support/TempDir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace deck;
using testsupport::TempDir;

// Each refused [mqtt] table, with the line and the reason reported.
TEST(DeckMqttConfigTest, TableIsCheckedFieldByField) {
  const std::pair<const char*, const char*> refused[] = {
      {"[mqtt]\nprefix = \"a\"\n", "deck.toml:1: mqtt needs a broker"},
      {"[mqtt]\nbroker = \"tcp://hub\"\n", "deck.toml:2: the broker must be mqtt://"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\nport = 1\n", "deck.toml:3: unknown field \"port\" in mqtt"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\nprefix = \"a/#\"\n",
       "deck.toml:3: mqtt.prefix: the prefix must not"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\ndiscovery = \"yes\"\n",
       "deck.toml:3: mqtt.discovery must be true or false"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\nkeepalive = \"1s\"\n", "deck.toml:3: mqtt.keepalive must be"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\nusername = \"u\"\npassword = \"p\"\npassword_file = \"f\"\n",
       "deck.toml:1: mqtt has both password and password_file"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\npassword = \"p\"\n",
       "deck.toml:1: mqtt has a password but no username"},
      {"[mqtt]\nbroker = \"mqtts://hub\"\ncert_file = \"c\"\n",
       "deck.toml:1: mqtt needs both cert_file and key_file"},
      {"[mqtt]\nbroker = \"mqtt://hub\"\ninsecure = true\n", "deck.toml:1: mqtt has TLS settings but"},
      {"mqtt = 1\n", "deck.toml:1: mqtt must be a table"},
  };
  for (auto& [text, message] : refused) {
    auto result = DeckParseConfig(text, "deck.toml");
    ASSERT_TRUE(std::holds_alternative<DeckConfigError>(result)) << text;
    EXPECT_TRUE(std::get<DeckConfigError>(result).description().starts_with(message))
        << std::get<DeckConfigError>(result).description();
  }
  auto result = DeckParseConfig(
      "[keys.R1C1]\npress = \"x\"\n[mqtt]\nbroker = \"mqtts://hub.lan\"\nusername = \"deck\"\n"
      "password_file = \"~/pw\"\nprefix = \"home/desk\"\ndiscovery = false\n"
      "keepalive = \"30s\"\n",
      "deck.toml");
  ASSERT_TRUE(std::holds_alternative<DeckConfig>(result)) << std::get<DeckConfigError>(result).description();
  auto& config = std::get<DeckConfig>(result);
  ASSERT_TRUE(config.mqtt);
  EXPECT_EQ(config.mqtt->broker, (DeckMqttBroker{true, "hub.lan", 8883}));
  EXPECT_EQ(config.mqtt->passwordFile, "~/pw");
  EXPECT_EQ(config.mqtt->prefix, "home/desk");
  EXPECT_FALSE(config.mqtt->discovery);
  EXPECT_EQ(config.mqtt->keepalive, std::chrono::seconds(30));
  EXPECT_EQ(config.keys.size(), 1u);
}

// A password or a client key others can read is refused, wherever it is written, and never
// shown: as the bridge prepares its settings, at start, on reload and for the remote command line.
TEST(DeckMqttConfigTest, SecretsOthersCanReadAreRefused) {
  TempDir home;
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(home.file(name)) << text;
    ::chmod(home.file(name).c_str(), mode);
    return home.file(name);
  };
  DeckMqttConfig fromFile;
  fromFile.passwordFile = "~/pw";
  DeckMqttConfig inlined;
  inlined.password = "s3cret-inline";
  DeckMqttConfig certificate;
  certificate.broker.tls = true;
  certificate.prefix = "p";
  certificate.certFile = "~/cert.pem";
  certificate.keyFile = "~/key.pem";
  DeckMqttConfig missingKey = certificate;
  missingKey.keyFile = "~/none.pem";
  const std::string key = "-----BEGIN PRIVATE KEY-----\ns3cret-key\n";
  const struct {
    const DeckMqttConfig& config;
    std::string file, text;
    mode_t mode;
    bool accepted;
    std::optional<std::string> password;
  } cases[] = {
      {fromFile, "pw", "s3cret\n", 0600, true, "s3cret"},
      {fromFile, "pw", "s3cret\r\nsecond line\n", 0400, true, "s3cret"},
      {fromFile, "pw", "s3cret\n", 0640, false, {}},
      {fromFile, "pw", "s3cret\n", 0604, false, {}},
      {fromFile, "pw", "\n", 0600, false, {}},
      {inlined, "deck.toml", "", 0600, true, "s3cret-inline"},
      {inlined, "deck.toml", "", 0644, false, {}},
      {certificate, "key.pem", key, 0600, true, {}},
      {certificate, "key.pem", key, 0400, true, {}},
      {certificate, "key.pem", key, 0640, false, {}},
      {certificate, "key.pem", key, 0604, false, {}},
      {certificate, "key.pem", key, 0620, false, {}},
      {missingKey, "key.pem", key, 0600, false, {}},
  };
  for (auto& c : cases) {
    const std::string path = write(c.file, c.text, c.mode);
    auto prepared = DeckMqttPrepare(c.config, home.file("deck.toml"), home.path());
    const std::string what = c.file + " " + (std::ostringstream() << std::oct << c.mode).str();
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<DeckMqttBridgeSettings>(prepared))
          << what << ": " << std::get<std::string>(prepared);
      auto& settings = std::get<DeckMqttBridgeSettings>(prepared);
      EXPECT_EQ(settings.password, c.password) << what;
      if (!c.config.keyFile.empty()) {
        EXPECT_EQ(settings.config.keyFile, path) << what;
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(prepared)) << what;
    const auto& problem = std::get<std::string>(prepared);
    const std::string named = &c.config == &missingKey ? home.file("none.pem") : path;
    EXPECT_NE(problem.find(named), std::string::npos) << problem;
    EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
  }
}

} // namespace
