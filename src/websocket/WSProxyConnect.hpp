#pragma once
// Opens the TCP connection for one WebSocket opening and hands an open stream pair to its
// caller. It asks the system's proxy settings (the environment, or the PAC file they name) for
// the proxy of the target and connects directly, through a SOCKS proxy (configured on the
// streams, which run the SOCKS handshake before they report open), or through an HTTP proxy,
// with which it first opens a tunnel by an HTTP CONNECT request.
//
// Lifetime: owned by the connection while connecting; the completion is called exactly once:
// on the network thread, on the proxy write queue (a CONNECT request that could not be written),
// on the discovery queue (a PAC file was involved and the connection could not start), or on the
// caller's thread (a URL without a host).

#include "websocket/WSError.hpp"
#include "websocket/stream/WSStream.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class WSHTTPConnectResponseReader;
struct WSProxyEntry;

class WSProxyConnect : public WSStreamDelegate, public std::enable_shared_from_this<WSProxyConnect> {
public:
  /// With an error and no streams, or with no error and two open streams that have no delegate
  /// and are scheduled nowhere.
  using Completion =
      std::function<void(const std::optional<WSError>& error, std::shared_ptr<WSInputStream> input,
                         std::shared_ptr<WSOutputStream> output)>;

  explicit WSProxyConnect(std::string url);
  ~WSProxyConnect() override;

  void openNetworkStreamWithCompletion(Completion completion);

  void streamHandleEvent(WSStream& stream, WSStreamEvent event) override;

  const std::string& url() const { return _url; }

private:
  void _configureProxy();
  void _readProxySetting(const WSProxyEntry& entry);
  void _openConnection();
  bool _initializeStreams();
  void _proxyDidConnect();
  void _writeData(std::vector<std::uint8_t> data);
  void _processInputStream();
  void _didConnect();
  void _failWithError(const std::optional<WSError>& error);

  // Stream events (network thread), a failed write (write queue) and discovery (discovery queue)
  // may meet: the hand-over and the failure are serialised so the completion runs once.
  std::recursive_mutex _lock;
  Completion _completion;
  std::string _httpProxyHost;
  std::uint32_t _httpProxyPort = 0;
  // From the proxy URL ("http://user:pass@proxy:3128"); sent on CONNECT, never logged.
  std::optional<std::string> _httpProxyUsername;
  std::optional<std::string> _httpProxyPassword;
  std::unique_ptr<WSHTTPConnectResponseReader> _receivedHTTPHeaders;
  std::string _socksProxyHost;
  std::uint32_t _socksProxyPort = 0;
  std::optional<std::string> _socksProxyUsername;
  std::optional<std::string> _socksProxyPassword;
  int _socksVersion = 5;
  bool _connectionRequiresSSL;
  std::string _url;
  std::shared_ptr<WSInputStream> _inputStream;
  std::shared_ptr<WSOutputStream> _outputStream;
};
