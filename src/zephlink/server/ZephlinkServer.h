#pragma once
// Static helpers that the messaging library shares: connection keys, JSON objects kept in files, and
// the report of a failure that messaging code caught.

#include <exception>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "platform/http/HttpServer.h"
#include "platform/json/Json.h"

namespace zephlink {

using brelvox::Json;

class ZephlinkServer {
 public:
  ZephlinkServer() = delete;

  // 10 letters a-z, A-Z from the system's random source.
  static std::string generateBigAlphaKey();
  // The non-empty parts of a request path between its slashes ("/a//b/" gives a, b).
  static std::vector<std::string> pathTokens(const std::string& path);

  // Writes the object with two-space indentation and no final line break, as UTF-8, whole or not at
  // all. A failure goes to logError; the result tells the caller whether the file was written.
  static bool saveJSONObject(const std::string& file, const Json& object);
  // The object in the file; an empty object when it is missing, unreadable or holds no object.
  static Json loadJSONObject(const std::string& file);

  // Builds the report "(" + tag + ") Exception - " + the failure and hands it to the error sink. No sink
  // is set in this program, so reports are silent.
  static void logError(std::string_view sourceTag, const std::exception& failure);
  static void logError(std::string_view sourceTag, std::exception_ptr failure);
  // Where reports go; an empty function (the default) drops them.
  static void setErrorSink(std::function<void(const std::string&)> sink);

  // The relay server's response filter: stamps every response with "Server: Zephlink 1.0", then
  // passes it on along the chain.
  class HeaderAddingFilter {
   public:
    static constexpr const char* kServerName = "Zephlink 1.0";
    static void doFilter(const brelvox::HttpServerRequest& request, brelvox::HttpServerResponse& response,
                         const std::function<void()>& chain);
    static brelvox::HttpFilter filter() { return &doFilter; }
  };
};

// Whether name can be used as one entry of a folder: not empty, not "." or "..", and free of "/", "\"
// and NUL.
bool isPlainName(std::string_view name);

}  // namespace zephlink
