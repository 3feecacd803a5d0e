#include "platform/net/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <QByteArray>

#include <curl/curl.h>

namespace brelvox {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  // Requests may start on several threads; the others wait here until the first has finished the
  // global setup.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks fill, with the caps they keep. curl hands the body over decoded.
struct Reception {
  HttpResponse& response;
  size_t maxBodyBytes;
  size_t headerBytes = 0;
  std::string refusal;
};

// Returning less than was handed over ends the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  auto& into = *static_cast<Reception*>(target);
  const size_t n = size * count;
  if (n > into.maxBodyBytes - std::min(into.maxBodyBytes, into.response.body.size())) {
    into.refusal = "the answer is longer than " + std::to_string(into.maxBodyBytes) + " bytes";
    return 0;
  }
  into.response.body.append(data, n);
  return n;
}

size_t appendHeader(char* data, size_t size, size_t count, void* target) {
  auto& into = *static_cast<Reception*>(target);
  into.headerBytes += size * count;
  if (into.headerBytes > HttpClient::kMaxHeaderBytes) {
    into.refusal = "the answer's headers are longer than " + std::to_string(HttpClient::kMaxHeaderBytes) + " bytes";
    return 0;
  }
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    into.response.headers.emplace(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, const std::vector<std::string>& headers) const {
  return request("GET", url, {}, headers);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& url, const std::string& body,
                                 const std::vector<std::string>& headers) const {
  initCurlOnce();
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    response.error = "cannot create HTTP client";
    return response;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, &curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs_, 10000L));
  Reception reception{response, maxBodyBytes_, 0, {}};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reception);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &appendHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reception);
  // An announced length over the cap is refused before any of the body comes.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes_));
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_FILESIZE_EXCEEDED)
    reception.refusal = "the answer is longer than " + std::to_string(maxBodyBytes_) + " bytes";
  if (code != CURLE_OK) {
    response.error = reception.refusal.empty() ? curl_easy_strerror(code) : reception.refusal;
    response.body.clear();
    response.headers.clear();
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

HttpResponse HttpClient::postForm(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::vector<std::string>& headers) const {
  std::vector<std::string> all = headers;
  all.push_back("Content-Type: application/x-www-form-urlencoded");
  return request("POST", url, formEncode(fields), all);
}

std::string HttpClient::formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += urlEncode(name) + '=' + urlEncode(value);
  }
  return body;
}

std::string HttpClient::basicAuthorization(const std::string& user, const std::string& password) {
  // User "a" with password "b" encodes "a:b" as "YTpi". The receiver splits at the first colon, so
  // the user name cannot contain one.
  return "Authorization: Basic " + QByteArray::fromStdString(user + ":" + password).toBase64().toStdString();
}

std::string HttpClient::urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would break both isalnum and the table
  // index. A space (0x20) becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace brelvox
