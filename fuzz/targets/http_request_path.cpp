// The request line's path and query as the web server splits and decodes them. A path that passes
// the dot-dot check must not climb above its root once decoded.
#include "FuzzInput.h"
#include "platform/http/HttpServerRequest.h"

using namespace brelvox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  size_t question = text.find('?');
  std::string_view rawPath = text.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : text.substr(question + 1);

  HttpServerRequest request;
  request.rawPath = rawPath;
  request.path = http::percentDecode(rawPath);
  request.queryString = query;
  for (const auto& [name, value] : http::parseQuery(query)) request.parameterValues(name);
  request.parameterMap();
  if (!http::hasDotDot(rawPath)) {
    std::string decoded = request.path;
    for (int round = 0; round < 4; ++round) {
      if (decoded.find("..") != std::string::npos) std::abort();
      decoded = http::percentDecode(decoded);
    }
  }
  return 0;
}
