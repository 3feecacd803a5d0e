#pragma once
// The unit of exchange of the messaging library: a JSON object whose routing metadata sits in the
// object under "__zephlink" and whose other keys are payload. Every message carries a 10-letter
// "msgId". A message is used by one thread at a time; to hand it to several threads, copy it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json/Json.h"
#include "zephlink/util/JSONTools.h"

namespace zephlink {

using brelvox::Json;

class ZephlinkChannel;
class ZephlinkSession;

class ZephlinkMessage {
 public:
  static constexpr const char* kMetaKey = "__zephlink";

  // {"__zephlink": {"msgId": <new id>}}
  ZephlinkMessage();
  // Parses text as one JSON object; throws when it is not one or its "__zephlink" is no object.
  explicit ZephlinkMessage(const std::string& text);
  explicit ZephlinkMessage(const char* text) : ZephlinkMessage(std::string(text)) {}
  // An independent deep copy of object (a message's JSON included); keeps its "msgId".
  explicit ZephlinkMessage(const Json& object);

  ZephlinkMessage(const ZephlinkMessage&) = default;
  ZephlinkMessage(ZephlinkMessage&&) = default;
  ZephlinkMessage& operator=(const ZephlinkMessage&) = default;
  ZephlinkMessage& operator=(ZephlinkMessage&&) = default;
  virtual ~ZephlinkMessage() = default;

  // The whole object, metadata included.
  Json& json() { return object_; }
  const Json& json() const { return object_; }
  Json& operator[](const std::string& key) { return object_[key]; }
  bool contains(const std::string& key) const { return object_.contains(key); }
  // The compact JSON text that senders write.
  std::string toString() const;

  // The metadata object, created (with a new "msgId") when missing; throws when it is no object.
  Json& getZephlinkMeta();
  // The metadata for reading; an empty object when there is none.
  const Json& meta() const;

  std::optional<std::string> getMsgId() const { return metaText("msgId"); }
  std::optional<std::string> getChannel() const { return metaText("channel"); }
  std::optional<std::string> getSourceId() const { return metaText("srcId"); }
  std::optional<std::string> getTargetId() const { return metaText("dstId"); }
  std::optional<std::string> getType() const { return metaText("type"); }
  std::string getRequest() const { return metaText("request").value_or(""); }
  std::string getResponse() const { return metaText("response").value_or(""); }
  bool isType(const std::string& type) const;
  bool canBeLogged() const;
  bool optMetaField(const std::string& key) const;
  bool hasMetaField(const std::string& key) const;
  // The meta value under key, or nullptr when absent or JSON null.
  const Json* findMeta(const std::string& key) const;

  void setChannel(const std::optional<std::string>& name);
  void setChannel(const ZephlinkChannel* channel);
  void setSourceId(const std::optional<std::string>& id);
  void setTargetId(const std::optional<std::string>& id);
  void setType(const std::optional<std::string>& type);
  void setChannelIfNull(const std::optional<std::string>& name);
  void setSourceIdIfNull(const std::optional<std::string>& id);
  void setSource(const ZephlinkSession* session);
  void setRequest(const std::optional<std::string>& name);
  void setResponse(const std::optional<std::string>& name, const ZephlinkMessage& request);
  void setRef(const ZephlinkMessage& other);

  void setMetaField(const std::string& key, bool value);
  void setMetaField(const std::string& key, int32_t value);
  void setMetaField(const std::string& key, int64_t value);
  void setMetaField(const std::string& key, const char* value) { setMetaField(key, Json(value)); }
  void setMetaField(const std::string& key, const std::string& value) { setMetaField(key, Json(value)); }
  // A number that is not finite is refused (std::invalid_argument).
  void setMetaField(const std::string& key, const Json& value);
  // nullopt removes the key.
  void setMetaField(const std::string& key, const std::optional<Json>& value);
  void removeMetaField(const std::string& key);
  void appendMetaArray(const std::string& key, const Json& value);
  void mergeZephlinkMeta(const Json& object);

  // The channel named by the message, found or created through the registry; none without a name.
  std::shared_ptr<ZephlinkChannel> getZephlinkChannel() const;
  // A copy addressed to session ("dstId" = its connection id); this message is not changed.
  ZephlinkMessage forTarget(const ZephlinkSession& session) const;
  // The payload: every top-level key but "__zephlink".
  Json toCleanJSONObject() const;
  // The empty path gives the payload; a path that finds nothing, or costs more than budget holds,
  // gives the path text itself.
  Json getPathValue(const std::string& path) const;
  Json getPathValue(const std::string& path, JSONTools::PathBudget& budget) const;

  static std::string generateMessageId();

 private:
  std::optional<std::string> metaText(const char* key) const;
  void setOrRemove(const std::string& key, const std::optional<std::string>& value);

  Json object_;
};

// The one generator behind message ids and connection keys: under the given lock it sleeps 1 ms, seeds
// a generator with the millisecond clock and draws 10 letters from a-z and A-Z, so two ids of one
// generator never share a seed. Peers see these ids, so the pace of about one a millisecond stays.
std::string generateLetterKey(std::mutex& lock);

}  // namespace zephlink
