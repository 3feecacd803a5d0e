#pragma once
// A message of type "propertyChange": channel and session property changes in meta "updates", each
// {"type": "channel" | "session", "id", "key", "old", "new"}. processUpdates applies them and tells
// every affected channel once, with a copy holding only what concerns it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zephlink/ZephlinkMessage.h"

namespace zephlink {

class ZephlinkPropertyChangeMessage : public ZephlinkMessage {
 public:
  ZephlinkPropertyChangeMessage();
  // A new message (new id) with the received message's "srcId" and "updates" array.
  explicit ZephlinkPropertyChangeMessage(const ZephlinkMessage& received);

  ZephlinkPropertyChangeMessage& addUpdate(const ZephlinkChannel& channel, const std::string& key,
                                           const std::optional<Json>& oldValue, const std::optional<Json>& newValue);
  ZephlinkPropertyChangeMessage& addUpdate(const ZephlinkSession& session, const std::string& key,
                                           const std::optional<Json>& oldValue, const std::optional<Json>& newValue);

  // Applies every update on behalf of session (may be null), then broadcasts to each affected channel.
  // Returns the changes refused by a cap (PropertyLimits); session, when given, is told of each in
  // an error message.
  std::vector<std::string> processUpdates(const std::shared_ptr<ZephlinkSession>& session);
  ZephlinkPropertyChangeMessage forChannel(const ZephlinkChannel& channel) const;
  // The message that asked for these changes, which a refusal names in "ref".
  void setAnswered(const ZephlinkMessage& asking) { answered_ = asking.getMsgId(); }
  // The address that channel changes count against; else the session's given to processUpdates.
  void chargeTo(const std::optional<std::string>& address) { chargedTo_ = address; }

 private:
  // The error message that tells the sender of this change why update was refused.
  ZephlinkMessage refusalFor(const Json& update, const std::string& text) const;
  void append(const char* type, const std::optional<std::string>& id, const std::string& key,
              const std::optional<Json>& oldValue, const std::optional<Json>& newValue);

  std::optional<std::string> answered_;
  std::optional<std::string> chargedTo_;
};

}  // namespace zephlink
