#pragma once
// A message of type "propertyChange": channel and session property changes in meta "updates", each
// {"type": "channel" | "session", "id", "key", "old", "new"}. processUpdates applies them and tells
// every affected channel once, with a copy holding only what concerns it.

#include <memory>
#include <optional>
#include <string>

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
  void processUpdates(const std::shared_ptr<ZephlinkSession>& session);
  ZephlinkPropertyChangeMessage forChannel(const ZephlinkChannel& channel) const;

 private:
  void append(const char* type, const std::optional<std::string>& id, const std::string& key,
              const std::optional<Json>& oldValue, const std::optional<Json>& newValue);
};

}  // namespace zephlink
