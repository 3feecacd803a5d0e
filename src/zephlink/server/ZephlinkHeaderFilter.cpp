#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

void ZephlinkServer::HeaderAddingFilter::doFilter(const brelvox::HttpServerRequest&,
                                                  brelvox::HttpServerResponse& response,
                                                  const std::function<void()>& chain) {
  response.addHeader("Server", kServerName);
  chain();
}

}  // namespace zephlink
