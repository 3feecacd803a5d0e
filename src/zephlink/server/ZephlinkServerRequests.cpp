// The server's answers to the requests a relay client sends over its websocket. Every answer goes
// back on the same connection through send; none is routed through a channel.
#include "platform/json/Json.h"
#include "zephlink/BLOBManager.h"
#include "zephlink/server/ZephlinkServerWebsocket.h"

namespace zephlink {

namespace json = brelvox::json;

namespace {

ZephlinkMessage responseTo(const ZephlinkMessage& request, const std::string& name) {
  ZephlinkMessage response;
  response.setResponse(name, request);
  return response;
}

std::optional<std::string> metaText(const ZephlinkMessage& message, const char* key) {
  const Json* value = message.findMeta(key);
  if (!value) return std::nullopt;
  return json::readString(*value);
}

std::optional<Json> metaValue(const ZephlinkMessage& message, const char* key) {
  const Json* value = message.findMeta(key);
  return value ? std::optional<Json>(*value) : std::nullopt;
}

bool hasAll(const ZephlinkMessage& message, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (!message.findMeta(key)) return false;
  return true;
}

}  // namespace

void ZephlinkServerWebsocket::sendError(const ZephlinkMessage& request, const std::string& text) {
  ZephlinkMessage error;
  error.setChannel(request.getChannel());
  error.setType(std::string("error"));
  error.setRef(request);
  // For the member that asked, which may stand behind this connection.
  error.setTargetId(request.getSourceId());
  error["text"] = text;
  send(std::move(error));
}

void ZephlinkServerWebsocket::subscribe(const ZephlinkMessage& request) {
  auto name = request.getChannel();
  if (!name) return;
  if (!isMemberOf(*name) && ZephlinkChannel::channelsWithMember(this).size() >= kMaxChannelsPerSession) {
    sendError(request, channelCapText());
    return;
  }
  std::string refusal;
  auto target = ZephlinkChannel::getChannelFor(caller(), name, refusal);
  if (!target) {
    sendError(request, refusal);
    return;
  }
  addChannel(target->getName());
  auto response = responseTo(request, "subscribe");
  response.setChannel(target.get());
  response.setMetaField("channelProperties", Json(*target->getProperties()));
  response.setMetaField("channelBlobs", target->getBlobs());
  send(std::move(response));
}

void ZephlinkServerWebsocket::handleRequest(const ZephlinkMessage& request) {
  const std::string name = request.getRequest();
  auto channel = getDefaultChannel();

  if (name == "subscribe") {
    subscribe(request);
  } else if (name == "unsubscribe") {
    removeChannel(request.getChannel());
    send(responseTo(request, name));
  } else if (name == "becomeCollector") {
    auto response = responseTo(request, name);
    response.setMetaField("collector", becomeCollector());
    send(std::move(response));
  } else if (name == "dropCollector") {
    auto response = responseTo(request, name);
    response.setMetaField("collector", dropCollector());
    send(std::move(response));
  } else if (name == "setChannelProperty") {
    auto response = responseTo(request, name);
    auto key = metaText(request, "key");
    auto value = metaValue(request, "value");
    if (!key) {
      response.setMetaField("error", "key cannot be null");
    } else if (!channel) {
      response.setMetaField("error", "no default channel");
    } else if (auto refused = channel->setProperty(*key, value, caller())) {
      response.setMetaField("key", *key);
      response.setMetaField("error", *refused);
    } else {
      response.setMetaField("key", *key);
      response.setMetaField("value", value);
    }
    send(std::move(response));
  } else if (name == "getChannelProperty") {
    auto response = responseTo(request, name);
    auto key = metaText(request, "key");
    if (!key) {
      response.setMetaField("error", "key cannot be null");
    } else {
      response.setMetaField("key", *key);
      if (channel) response.setMetaField("value", channel->getProperty(*key));
    }
    send(std::move(response));
  } else if (name == "getSessionProperties") {
    auto response = responseTo(request, "getProperties");
    response.setMetaField("properties", Json(*properties_.snapshot()));
    send(std::move(response));
  } else if (name == "getChannelProperties") {
    auto response = responseTo(request, name);
    response.setMetaField("properties", channel ? Json(*channel->getProperties()) : Json::object());
    send(std::move(response));
  } else if (name == "members") {
    auto target = ZephlinkChannel::findChannel(request.getChannel().value_or(""));
    if (!target || !target->hasMember(this)) return;
    auto response = responseTo(request, name);
    response.setMetaField("members", target->membersAsJSONArray());
    send(std::move(response));
  } else if (name == "getMemberProperties") {
    // What a join burst withheld, one member at a time, for a member of the same channel.
    auto target = ZephlinkChannel::findChannel(request.getChannel().value_or(""));
    auto id = metaText(request, "id");
    if (!target || !target->hasMember(this) || !id) return;
    auto response = responseTo(request, name);
    response.setChannel(target.get());
    response.setMetaField("id", *id);
    auto properties = target->memberProperties(*id);
    response.setMetaField("properties", properties ? *properties : Json());
    send(std::move(response));
  } else if (name == "upstream") {
    auto target = ZephlinkChannel::findChannel(request.getChannel().value_or(""));
    if (!target || !target->hasMember(this) || !request.contains("uri")) return;
    // This server opens no links to addresses its clients name.
    auto response = responseTo(request, name);
    response.setMetaField("error", "upstream links are not supported");
    send(std::move(response));
  } else if (name == "blob") {
    if (hasAll(request, {"i", "of", "data", "name"}))
      BLOBManager::handleBlobData(self(), request);
    else if (request.findMeta("name"))
      BLOBManager::fetchBlob(self(), request);
  } else if (name == "blobInfo") {
    std::string blobName = metaText(request, "name").value_or("");
    std::string context = metaText(request, "context").value_or("");
    auto response = responseTo(request, name);
    response.setMetaField("name", blobName);
    response.setMetaField("context", context);
    if (auto file = BLOBManager::resolveBlob(context, blobName))
      response.mergeZephlinkMeta(file->toJSONObject());
    else
      response.setMetaField("exists", false);
    send(std::move(response));
  } else {
    sendError(request, "Uknown request type \"" + name + "\"");
  }
}

}  // namespace zephlink
