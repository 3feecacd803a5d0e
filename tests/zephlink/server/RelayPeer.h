#pragma once
// A relay peer driven by hand over a raw websocket, as a browser remote would be: it sends messages
// as written and keeps every message it receives, so tests can wait for the one they expect.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Wait.h"
#include "support/WebTestClient.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkMessage.h"

namespace zephlink::test {

class RelayPeer {
 public:
  // sourceAddress: the loopback address it connects from (empty: the system's choice).
  explicit RelayPeer(std::string sourceAddress = {}) : socket_(std::move(sourceAddress)) {}

  bool connect(int port, const std::string& path = "/channel/") { return socket_.connect(port, path); }

  void send(const ZephlinkMessage& message) { socket_.sendText(message.toString()); }
  void sendText(const std::string& text) { socket_.sendText(text); }

  // The handshake of a client on channel; returns the reply.
  std::optional<ZephlinkMessage> handshake(const std::string& channel, Json properties = Json::object(),
                                           const std::optional<std::string>& id = std::nullopt, bool collector = false) {
    ZephlinkMessage hello;
    hello.setType(std::string("connectionId"));
    hello.setMetaField("channel", channel);
    hello.setMetaField("properties", properties);
    hello.setMetaField("collector", collector);
    if (id) hello.setMetaField("connectionId", *id);
    send(hello);
    auto reply = next([](const ZephlinkMessage& m) { return m.isType("connectionId"); });
    if (reply) id_ = reply->findMeta("connectionId")->get<std::string>();
    return reply;
  }

  // The first message received (now or within timeoutMs) that matches; it is taken out of the inbox.
  std::optional<ZephlinkMessage> next(const std::function<bool(const ZephlinkMessage&)>& matches, int timeoutMs = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
        if (matches(*it)) {
          ZephlinkMessage found = *it;
          inbox_.erase(it);
          return found;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto text = socket_.receiveText(static_cast<int>(left.count()));
      if (!text) return std::nullopt;
      inbox_.emplace_back(*text);
    }
  }
  std::optional<ZephlinkMessage> nextOfType(const std::string& type, int timeoutMs = 3000) {
    return next([&](const ZephlinkMessage& m) { return m.getType().value_or("") == type; }, timeoutMs);
  }
  // A response to the request named.
  std::optional<ZephlinkMessage> response(const std::string& name, int timeoutMs = 3000) {
    return next([&](const ZephlinkMessage& m) { return m.isType("response") && m.getResponse() == name; }, timeoutMs);
  }
  // Whether a matching message arrives within timeoutMs (for checks that something does not come).
  bool receives(const std::function<bool(const ZephlinkMessage&)>& matches, int timeoutMs = 300) {
    return next(matches, timeoutMs).has_value();
  }

  ZephlinkMessage request(const std::string& name) {
    ZephlinkMessage request;
    request.setRequest(name);
    return request;
  }

  // The handshake answer goes out before the relay lists the newcomer: waits (for a relay in this
  // process) until the channel lists this peer.
  bool joined(const std::string& channel, int timeoutMs = 3000) const {
    return brelvox::test::waitFor([&] {
      auto found = ZephlinkChannel::findChannel(channel);
      return found && found->hasMember(id_);
    }, timeoutMs);
  }

  const std::string& id() const { return id_; }
  void close() { socket_.close(); }
  brelvox::test::WebSocketTestClient& socket() { return socket_; }

 private:
  brelvox::test::WebSocketTestClient socket_;
  std::vector<ZephlinkMessage> inbox_;
  std::string id_;
};

}  // namespace zephlink::test
