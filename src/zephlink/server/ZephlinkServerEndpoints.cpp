#include "zephlink/server/ZephlinkServerEndpoints.h"

#include <map>
#include <mutex>

#include <QFile>

#include "zephlink/BLOBManager.h"

namespace zephlink {

struct EventsWebSocketServlet::Sessions {
  mutable std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<ZephlinkServerWebsocket>> byConnection;

  std::shared_ptr<ZephlinkServerWebsocket> find(const brelvox::WebSocketSessionPtr& session) const {
    std::lock_guard lock(mutex);
    auto it = byConnection.find(session->id());
    return it == byConnection.end() ? nullptr : it->second;
  }
  std::shared_ptr<ZephlinkServerWebsocket> take(const brelvox::WebSocketSessionPtr& session) {
    std::lock_guard lock(mutex);
    auto it = byConnection.find(session->id());
    if (it == byConnection.end()) return nullptr;
    auto found = std::move(it->second);
    byConnection.erase(it);
    return found;
  }
};

EventsWebSocketServlet::EventsWebSocketServlet() : sessions_(std::make_shared<Sessions>()) {}

brelvox::WebSocketHandlers EventsWebSocketServlet::configure() {
  auto sessions = sessions_;
  brelvox::WebSocketHandlers h;
  h.onConnect = [sessions](const brelvox::WebSocketSessionPtr& connection) {
    auto session = std::make_shared<ZephlinkServerWebsocket>();
    {
      std::lock_guard lock(sessions->mutex);
      sessions->byConnection[connection->id()] = session;
    }
    session->onConnect(connection);
  };
  h.onText = [sessions](const brelvox::WebSocketSessionPtr& connection, const std::string& text) {
    if (auto session = sessions->find(connection)) session->onText(connection, text);
  };
  h.onClose = [sessions](const brelvox::WebSocketSessionPtr& connection, int status, const std::string& reason) {
    if (auto session = sessions->take(connection)) session->onClose(status, reason);
  };
  h.onError = [sessions](const brelvox::WebSocketSessionPtr& connection, const std::string& error) {
    if (auto session = sessions->find(connection)) session->onError(error);
  };
  return h;
}

std::vector<std::shared_ptr<ZephlinkServerWebsocket>> EventsWebSocketServlet::sessions() const {
  std::lock_guard lock(sessions_->mutex);
  std::vector<std::shared_ptr<ZephlinkServerWebsocket>> out;
  for (const auto& [id, session] : sessions_->byConnection) out.push_back(session);
  return out;
}

std::optional<std::string> InterfaceServlet::resolveTarget(const std::optional<std::string>& pathInfo) {
  const std::string target = pathInfo && !pathInfo->empty() ? *pathInfo : std::string("/");
  if (target.ends_with("zephlink.js")) return "/zephlink.js";
  if (target == "/") return "/index.html";
  if (target.rfind("/watch", 0) == 0) return "/watch.html";
  // The resource system would resolve dot segments and reach files outside the relay's set.
  if (target.find('\\') != std::string::npos || target.find("/./") != std::string::npos ||
      target.find("/../") != std::string::npos || target.ends_with("/.") || target.ends_with("/.."))
    return std::nullopt;
  return target;
}

void InterfaceServlet::doGet(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response) const {
  auto target = resolveTarget(request.pathInfo);
  QFile resource(QString::fromUtf8(kResourceRoot) + QString::fromStdString(target.value_or("")));
  if (!target || !resource.open(QIODevice::ReadOnly)) {
    response.setStatus(404);
    return;
  }
  QByteArray bytes = resource.readAll();
  response.setContentType(BLOBManager::getContentTypeFor(*target));
  response.setStatus(200);
  response.setCharacterEncoding("iso-8859-1");
  response.write(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

brelvox::HttpHandler InterfaceServlet::handler() const {
  return [this](const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response) {
    if (request.method == "GET")
      doGet(request, response);
    else {
      response.setHeader("Allow", "GET");
      response.sendError(405);
    }
  };
}

}  // namespace zephlink
