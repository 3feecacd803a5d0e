#pragma once
// The relay server's plain-HTTP entrance (mounted under the API path, "/api/*" by default): reads and
// changes channels, injects messages into them and serves blob files. It is also one virtual channel
// member standing for every HTTP caller: the channels it sends into list it as a member until it has
// not used them for kUnusedChannelMs (everySecond takes it out).
//
// Every answer is "text/javascript" in iso-8859-1 with status 200 (the host's filter names the
// server); a JSON answer is one line of compact JSON with every character beyond ASCII escaped.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/HttpServer.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkSessionBase.h"

namespace zephlink {

class ApiServlet : public ZephlinkSessionBase {
 public:
  static constexpr int64_t kUnusedChannelMs = 300000;
  static constexpr size_t kChannelsPerPage = 100;
  // A page stops once its channels' texts pass this (it holds one channel at least).
  static constexpr size_t kMaxChannelsPageBytes = 4 * 1024 * 1024;
  // Names of the channels it is in that its own status view lists.
  static constexpr size_t kListedChannels = 64;

  ApiServlet();

  void doGet(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response);
  void doPost(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response);
  // GET and POST to the two handlers; other methods get 405.
  brelvox::HttpHandler handler();

  // Delivers the message into its channel with the virtual session as sender. Returns why not when
  // the channel would pass the caps on channels made (ZephlinkChannel::getChannelFor).
  std::optional<std::string> handleAPIMessage(const std::string& callerAddress, ZephlinkMessage& message);
  // "/channels/": the channels in name order from the name given, at most kChannelsPerPage of them
  // and about kMaxChannelsPageBytes; "next" names the first channel of the next page when there is one.
  static Json channelsPage(const std::optional<std::string>& from);
  static ZephlinkMessage readZephlinkMessagePOST(const brelvox::HttpServerRequest& request);
  static Json readJSONArrayPOST(const brelvox::HttpServerRequest& request);
  // Whether text is wholly one finite floating-point number.
  static bool isNumber(const std::string& text);
  // A query value: "true" and "false" become booleans, a number a double, anything else stays text.
  static Json convertParameter(const std::string& text);
  // Leaves the channels unused for more than kUnusedChannelMs.
  void everySecond();

  void addMessageListener(std::shared_ptr<ZephlinkMessageListener>) override {}
  void removeMessageListener(const std::shared_ptr<ZephlinkMessageListener>&) override {}
  void addPropertyChangeListener(brelvox::PropertyChangeListenerPtr) override {}
  void removePropertyChangeListener(const brelvox::PropertyChangeListenerPtr&) override {}
  void firePropertyChange(const std::string&, const std::optional<Json>&, const std::optional<Json>&) override {}
  bool containsConnectionId(const std::optional<std::string>& id) const override;
  // "api-" + the channel registry's host name ("null" while none is known).
  std::optional<std::string> getConnectionId() const override;
  std::shared_ptr<ZephlinkChannel> getDefaultChannel() const override { return nullptr; }
  PropertiesSnapshot getProperties() override;
  std::optional<std::string> getRemoteIP() const override { return std::nullopt; }
  // The API is there for as long as the server runs.
  bool isConnected() const override { return true; }
  bool isRootConnection() const override { return true; }
  void send(ZephlinkMessage message) override;
  Json toJSONObject() override;

  int64_t rxCount() const { return rx_; }
  int64_t txCount() const { return tx_; }
  // Test seam: the clock behind channel use.
  void setClock(brelvox::Clock clock);

 private:
  void channelGet(const std::vector<std::string>& tokens, const brelvox::HttpServerRequest& request,
                  brelvox::HttpServerResponse& response, Json& answer, bool& streamed);
  Json blobGet(const std::vector<std::string>& tokens, brelvox::HttpServerResponse& response, bool& streamed);
  void transmit(const ZephlinkChannelPtr& channel, const brelvox::HttpServerRequest& request);
  int64_t now() const;

  std::mutex lock_;  // handleAPIMessage, everySecond and channelsInUse_
  std::map<std::string, std::pair<ZephlinkChannelPtr, int64_t>> channelsInUse_;
  std::atomic<int64_t> rx_{0};
  std::atomic<int64_t> tx_{0};
  mutable std::mutex clockMutex_;
  brelvox::Clock clock_ = brelvox::systemClock();
};

}  // namespace zephlink
