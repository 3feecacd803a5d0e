#pragma once
// A small blocking HTTP client over libcurl: TLS verified, gzip and deflate accepted. Each request has
// one deadline for the whole exchange, and the body (after decoding) and the headers are capped.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brelvox {

struct HttpResponse {
  long status = 0;          // 0 when no response arrived
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string error;        // transport failure text, empty when a response arrived
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

class HttpClient {
 public:
  static constexpr size_t kDefaultMaxBodyBytes = size_t{8} << 20;
  static constexpr size_t kMaxHeaderBytes = size_t{256} << 10;

  // A body longer than maxBodyBytes once decoded ends the request with an error saying so.
  explicit HttpClient(long timeoutMs = 15000, size_t maxBodyBytes = kDefaultMaxBodyBytes)
      : timeoutMs_(timeoutMs), maxBodyBytes_(maxBodyBytes) {}

  HttpResponse get(const std::string& url, const std::vector<std::string>& headers = {}) const;
  HttpResponse request(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers = {}) const;

  // POSTs the fields as an application/x-www-form-urlencoded body.
  HttpResponse postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::vector<std::string>& headers = {}) const;

  static std::string urlEncode(const std::string& text);
  // "a=1&b=x%20y": every name and value URL-encoded.
  static std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);
  // The header line "Authorization: Basic " + Base64 of user ":" password.
  static std::string basicAuthorization(const std::string& user, const std::string& password);

 private:
  long timeoutMs_;
  size_t maxBodyBytes_;
};

}  // namespace brelvox
