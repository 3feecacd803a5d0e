/*
 * Answers requests for the web files, which come from Qt's resource system, and for the current
 * cover, which is encoded to PNG on demand. A request passes the method check, then the cover's
 * fixed name, then the path checks, and only then is a file opened. The encoded cover is shared
 * between requests under artworkMutex_.
 */
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include "app/Application.h"
#include "app/web/WebServer.h"
#include "platform/Log.h"

namespace brelvox {

// On true the response is already complete, so the caller must return without writing to it.
bool refuseUnlessGetOrHead(const HttpServerRequest& request, HttpServerResponse& response) {
  if (request.method == "GET" || request.method == "HEAD") return false;
  response.setHeader("Allow", "GET, HEAD");
  response.sendError(405);
  return true;
}

std::string WebServer::StaticResourceServlet::contentTypeFor(const std::string& target) {
  // The server's own table goes first. The suffixes below match by exact case, so "/a.PNG" unknown
  // to the table becomes application/octet-stream.
  std::string known = HttpServer::knownMimeType(target);
  if (!known.empty()) return known;
  if (target.ends_with(".html")) return "text/html";
  if (target.ends_with(".css")) return "text/css";
  if (target.ends_with(".js")) return "application/javascript";
  if (target.ends_with(".png")) return "image/png";
  if (target.ends_with(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void WebServer::StaticResourceServlet::doGet(const HttpServerRequest& request, HttpServerResponse& response) {
  if (refuseUnlessGetOrHead(request, response)) return;
  std::string target = request.pathInfo.value_or("/");
  if (target.empty() || target == "/") target = "/index.html";
  log::err("Get Request: " + target);

  if (target == "/artwork.png") {
    sendArtwork(response);
    return;
  }
  // This refuses two adjacent dots anywhere, so "/a..b.js" gets a 403 as well.
  if (target.find("..") != std::string::npos || http::hasDotDot(request.rawPath)) {
    response.sendError(403);
    return;
  }
  // Stored files have no paths below them; "/index.html/" is no file.
  if (target.back() == '/') {
    response.sendError(404);
    return;
  }
  // "/index.html" becomes ":/index.html", the form Qt uses for resources.
  QString resource = QStringLiteral(":") + QString::fromStdString(target);
  QFile file(resource);
  if (!QFileInfo(resource).isFile() || !file.open(QIODevice::ReadOnly)) {
    response.sendError(404);
    return;
  }
  response.setContentType(contentTypeFor(target));
  char block[8192];
  qint64 n;
  while ((n = file.read(block, sizeof block)) > 0) response.write(std::string_view(block, static_cast<size_t>(n)));
}

void WebServer::StaticResourceServlet::sendArtwork(HttpServerResponse& response) {
  Artwork art = server_.servedArtwork();
  std::string png;
  if (art) {
    // Held while encoding, so parallel requests for a new cover wait and then share one result.
    std::lock_guard lock(artworkMutex_);
    // The player hands out the same image while the cover is unchanged, so it is encoded once.
    if (art != encodedArtwork_) {
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      // A failed save is remembered as an empty string: the same image is not tried again and each
      // request for it is redirected.
      encodedPng_ = art->save(&buffer, "PNG") ? bytes.toStdString() : std::string();
      encodedArtwork_ = art;
    }
    png = encodedPng_;
  }
  if (png.empty()) {
    response.sendRedirect("/disk2.png");
    return;
  }
  response.setContentType("image/png");
  // Every cover has the same URL, so a cached copy would keep showing the previous one.
  response.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  response.write(png);
}

}  // namespace brelvox
