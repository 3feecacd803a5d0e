#include "zephlink/server/ZephlinkHttpApi.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "zephlink/BLOBManager.h"
#include "zephlink/ZephlinkPropertyChangeMessage.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

namespace fs = std::filesystem;
namespace json = brelvox::json;

namespace {

// A "+" in the path stands for a blank, as in a query.
std::vector<std::string> tokensOf(std::string path) {
  for (auto& c : path)
    if (c == '+') c = ' ';
  return ZephlinkServer::pathTokens(path);
}

std::string defaultSource() { return "api-" + ZephlinkChannel::getHostname().value_or("null"); }

std::string readBody(const brelvox::HttpServerRequest& request) {
  std::string text;
  for (char c : request.body)
    if (c != '\n' && c != '\r') text += c;
  size_t first = text.find_first_not_of(" \t\f\v");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\f\v");
  return text.substr(first, last - first + 1);
}

void setAnswerHeaders(brelvox::HttpServerResponse& response) {
  response.setContentType("text/javascript");
  response.setStatus(200);
  response.setCharacterEncoding("iso-8859-1");
}

void writeAnswer(brelvox::HttpServerResponse& response, const Json& answer) {
  response.write(answer.dump(-1, ' ', true, Json::error_handler_t::replace));
}

// Blobs are whatever members uploaded: on the relay's own origin they must never run as a page.
void confineBlob(const std::string& contentType, brelvox::HttpServerResponse& response) {
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Content-Security-Policy",
                     "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self' data:; style-src 'unsafe-inline'");
  if (BLOBManager::isActiveContentType(contentType)) response.setHeader("Content-Disposition", "attachment");
}

// Streams the file as the response body; false when it cannot be read.
bool streamFile(const fs::path& file, const std::string& name, brelvox::HttpServerResponse& response) {
  std::string contentType = BLOBManager::getContentTypeFor(name);
  response.setContentType(contentType);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*in) return false;
  confineBlob(contentType, response);
  response.setStatus(200);
  response.setCharacterEncoding("iso-8859-1");
  // Read as the client takes it: a slow reader holds its connection and the open file, no thread.
  response.stream([in](char* into, size_t room) -> std::ptrdiff_t {
    in->read(into, static_cast<std::streamsize>(room));
    if (in->bad()) return -1;
    return static_cast<std::ptrdiff_t>(in->gcount());
  });
  return true;
}

std::optional<std::string> firstValue(const brelvox::HttpServerRequest& request, const std::string& name) {
  return request.parameter(name);
}

}  // namespace

ApiServlet::ApiServlet() {
  properties_.put("description", Json("Virtual Session for API GET/POST messages"));
}

void ApiServlet::setClock(brelvox::Clock clock) {
  std::lock_guard lock(clockMutex_);
  clock_ = clock ? std::move(clock) : brelvox::systemClock();
}

int64_t ApiServlet::now() const {
  brelvox::Clock clock;
  {
    std::lock_guard lock(clockMutex_);
    clock = clock_;
  }
  return clock();
}

brelvox::HttpHandler ApiServlet::handler() {
  return [this](const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response) {
    if (request.method == "GET")
      doGet(request, response);
    else if (request.method == "POST")
      doPost(request, response);
    else {
      response.setHeader("Allow", "GET, POST");
      response.sendError(405);
    }
  };
}

// ---- GET ----

void ApiServlet::doGet(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response) {
  setAnswerHeaders(response);
  std::string path = request.pathInfo.value_or("");
  for (auto& c : path)
    if (c == '+') c = ' ';
  auto tokens = tokensOf(path);
  Json answer = Json::object();
  bool streamed = false;
  try {
    if (path.rfind("/channel/", 0) == 0) {
      channelGet(tokens, request, response, answer, streamed);
    } else if (path.rfind("/blob/", 0) == 0) {
      answer = blobGet(tokens, response, streamed);
    } else if (path == "/channels/") {
      answer = channelsPage(firstValue(request, "from"));
    } else if (path == "/channels/stats/") {
      int64_t members = 0, rx = 0, tx = 0;
      auto channels = ZephlinkChannel::getChannels();
      for (const auto& c : channels) {
        members += c->memberCount();
        rx += c->getMessagesRxPerSecond();
        tx += c->getMessagesTxPerSecond();
      }
      answer = Json{{"channels", channels.size()}, {"members", members}, {"msgRxPerSecond", rx}, {"msgTxPerSecond", tx}};
    } else if (path == "/upstream/") {
      // This server opens no links to addresses its callers name.
      answer = Json{{"error", "upstream links are not supported"}};
    }
  } catch (const std::exception& e) {
    ZephlinkServer::logError("doGET API", e);
  }
  if (!streamed) writeAnswer(response, answer);
}

void ApiServlet::channelGet(const std::vector<std::string>& tokens, const brelvox::HttpServerRequest& request,
                            brelvox::HttpServerResponse& response, Json& answer, bool& streamed) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != "channel" || i + 1 >= tokens.size()) continue;
    std::string refusal;
    auto channel = ZephlinkChannel::getChannelFor(request.peerAddress, tokens[++i], refusal);
    if (!channel) {
      answer = Json{{"error", refusal}};
      return;
    }
    answer = channel->toJSONObject();
    if (i + 1 >= tokens.size()) continue;
    const std::string command = tokens[++i];
    bool argument = i + 1 < tokens.size();
    if (command == "removeProperty") {
      if (argument) {
        channel->removeProperty(self(), tokens[++i]);
        answer = channel->toJSONObject();
      }
    } else if (command == "properties") {
      answer = *channel->getProperties();
    } else if (command == "members") {
      answer = channel->membersAsJSONObject();
    } else if (command == "setProperty") {
      ZephlinkPropertyChangeMessage change;
      change.chargeTo(request.peerAddress);
      for (const auto& [name, values] : request.parameterMap())
        change.addUpdate(*channel, name, channel->getProperty(name), convertParameter(values.front()));
      if (auto refused = change.processUpdates(self()); !refused.empty()) answer["error"] = refused.front();
    } else if (command == "transmit") {
      transmit(channel, request);
    } else if (command == "blob" && argument) {
      std::string name = tokens[++i];
      auto folder = isPlainName(name) ? channel->getBlobFolder() : std::nullopt;
      response.setContentType(BLOBManager::getContentTypeFor(name));
      if (folder && streamFile(fs::path(*folder) / name, name, response)) {
        streamed = true;
        return;
      }
      response.setContentType("text/javascript");
    }
  }
}

Json ApiServlet::blobGet(const std::vector<std::string>& tokens, brelvox::HttpServerResponse& response, bool& streamed) {
  auto root = BLOBManager::getBlobRoot();
  if (!root) return Json::object();
  fs::path current = *root;
  std::string last = tokens.empty() ? "blob" : tokens.back();
  std::error_code ec;
  for (size_t i = 1; i < tokens.size() && fs::is_directory(current, ec); ++i) {
    if (!isPlainName(tokens[i]) || tokens[i].find(':') != std::string::npos) return Json::object();
    current /= tokens[i];
  }
  if (fs::is_regular_file(current, ec)) {
    if (streamFile(current, last, response)) streamed = true;
    else response.setContentType("text/javascript");
    return Json::object();
  }
  if (!fs::is_directory(current, ec)) return Json::object();
  std::optional<std::string> context;
  if (tokens.size() > 1) context = last;
  Json views = Json::array();
  for (const auto& entry : fs::directory_iterator(current, ec))
    views.push_back(BLOBFile(current.string(), context, entry.path().filename().string()).toJSONObject());
  return Json{{last, std::move(views)}};
}

Json ApiServlet::convertParameter(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (isNumber(text)) return std::strtod(text.c_str(), nullptr);
  return text;
}

bool ApiServlet::isNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

void ApiServlet::transmit(const ZephlinkChannelPtr& channel, const brelvox::HttpServerRequest& request) {
  ++rx_;
  ZephlinkMessage message;
  message.setChannel(channel.get());
  for (const auto& [name, values] : request.parameterMap()) {
    const std::string& value = values.front();
    if (name == "srcId") {
      continue;  // the API speaks for itself, never for a member its caller names
    } else if (name == "dstId") {
      message.setTargetId(value);
    } else if (name == "type") {
      message.setType(value);
    } else if (name == "idleDestruct") {
      size_t used = 0;
      int64_t seconds = std::stoll(value, &used, 10);
      if (used != value.size()) throw std::invalid_argument("idleDestruct is no decimal integer: " + value);
      message.setMetaField("idleDestruct", seconds);
    } else if (name.rfind("where_", 0) == 0) {
      Json& meta = message.getZephlinkMeta();
      if (!meta.contains("where") || !meta["where"].is_object()) meta["where"] = Json::object();
      meta["where"][name.substr(6)] = convertParameter(value);
    } else {
      message[name] = convertParameter(value);
    }
  }
  message.setSourceId(defaultSource());
  handleAPIMessage(request.peerAddress, message);
}

// ---- POST ----

void ApiServlet::doPost(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response) {
  setAnswerHeaders(response);
  Json answer = Json::object();
  std::string path = request.pathInfo.value_or("");
  auto tokens = tokensOf(path);
  try {
    bool single = path.rfind("/post/", 0) == 0;
    if (single || path.rfind("/batch/", 0) == 0) {
      std::optional<std::string> channelName;
      // An "id" in the path names nobody: what the API sends comes from the API.
      for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == "channel") channelName = tokens[++i];
        else if (tokens[i] == "id") ++i;
      }
      std::vector<ZephlinkMessage> messages;
      if (single) {
        messages.push_back(readZephlinkMessagePOST(request));
        if (channelName) messages.back().setChannel(channelName);
        messages.back().setMetaField("apiPost", true);
      } else {
        for (const auto& element : readJSONArrayPOST(request)) {
          if (!element.is_object()) continue;
          try {
            ZephlinkMessage message(element);
            message.setChannelIfNull(channelName);
            message.setMetaField("apiBatch", true);
            messages.push_back(std::move(message));
          } catch (const std::exception& e) {
            ZephlinkServer::logError("doPOST API", e);
          }
        }
      }
      for (auto& message : messages) {
        message.setSourceId(defaultSource());
        ++rx_;
        if (auto refused = handleAPIMessage(request.peerAddress, message); refused && !answer.contains("error"))
          answer["error"] = *refused;
      }
    }
  } catch (const std::exception& e) {
    ZephlinkServer::logError("doPOST API", e);
  }
  writeAnswer(response, answer);
}

ZephlinkMessage ApiServlet::readZephlinkMessagePOST(const brelvox::HttpServerRequest& request) {
  try {
    return ZephlinkMessage(readBody(request));
  } catch (const std::exception& e) {
    ZephlinkServer::logError("NADA", e);
    return ZephlinkMessage();
  }
}

Json ApiServlet::readJSONArrayPOST(const brelvox::HttpServerRequest& request) {
  auto parsed = json::parse(readBody(request));
  if (parsed && parsed->is_array()) return *parsed;
  ZephlinkServer::logError("NADA", std::invalid_argument("The body is not a JSON array"));
  return Json::array();
}

// ---- the virtual session ----

std::optional<std::string> ApiServlet::handleAPIMessage(const std::string& callerAddress, ZephlinkMessage& message) {
  std::lock_guard lock(lock_);
  std::string refusal;
  auto channel = ZephlinkChannel::getChannelFor(callerAddress, message.getChannel(), refusal);
  int64_t time = now();
  if (!channel) return refusal.empty() ? std::nullopt : std::optional(refusal);
  if (!channel->hasMember(this)) channel->addMember(self());
  channelsInUse_[channel->getName()] = {channel, time};
  channel->onMessage(self(), message);
  return std::nullopt;
}

Json ApiServlet::channelsPage(const std::optional<std::string>& from) {
  Json listed = Json::object();
  std::optional<std::string> next;
  size_t count = 0;
  size_t bytes = 0;
  for (const auto& channel : ZephlinkChannel::getChannels()) {
    if (from && channel->getName() < *from) continue;
    if (count++ == kChannelsPerPage || bytes >= kMaxChannelsPageBytes) {
      next = channel->getName();
      break;
    }
    Json status = channel->toJSONObject();
    bytes += channel->getName().size() + status.dump().size();
    listed[channel->getName()] = std::move(status);
  }
  Json answer{{"channels", std::move(listed)}};
  if (next) answer["next"] = *next;
  return answer;
}

void ApiServlet::everySecond() {
  std::lock_guard lock(lock_);
  int64_t time = now();
  for (auto it = channelsInUse_.begin(); it != channelsInUse_.end();) {
    if (time - it->second.second > kUnusedChannelMs) {
      it->second.first->removeMember(self());
      it = channelsInUse_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ApiServlet::containsConnectionId(const std::optional<std::string>& id) const {
  if (ZephlinkRemoteSession::isChild(this, id)) return true;
  return id && id == getConnectionId();
}

std::optional<std::string> ApiServlet::getConnectionId() const { return defaultSource(); }

PropertiesSnapshot ApiServlet::getProperties() {
  properties_.put("_class", Json("ApiServlet"));
  return properties_.snapshot();
}

void ApiServlet::send(ZephlinkMessage) { ++tx_; }

Json ApiServlet::toJSONObject() {
  Json status = Json::object();
  status["connectionId"] = *getConnectionId();
  Json channels = Json::array();
  auto joined = ZephlinkChannel::channelsWithMember(this);
  // It stands in every channel the API was used in: listed whole in each channel's view, the list
  // would grow with the square of the channels.
  for (size_t i = 0; i < joined.size() && i < kListedChannels; ++i) channels.push_back(joined[i]->getName());
  status["channels"] = std::move(channels);
  if (joined.size() > kListedChannels) status["channelCount"] = joined.size();
  if (rx_ >= 1) status["rx"] = rx_.load();
  if (tx_ >= 1) status["tx"] = tx_.load();
  status["properties"] = *properties_.snapshot();
  return status;
}

}  // namespace zephlink
