#include "platform/http/HttpServer.h"

#include <gtest/gtest.h>

#include "platform/json/Json.h"
#include "support/WebTestClient.h"

namespace brelvox {
namespace {

using test::rawGet;
using test::rawHttp;

// Answers with what the handler saw, so routing and request parsing can be read back.
HttpHandler echo(std::string tag) {
  // The tag is captured by value because the handler outlives this call. An absent pathInfo is
  // written as JSON null, which keeps it apart from an empty string, and a missing b shows as "-".
  return [tag](const HttpServerRequest& request, HttpServerResponse& response) {
    Json seen = {{"mount", tag},
                 {"method", request.method},
                 {"path", request.path},
                 {"pathInfo", request.pathInfo ? Json(*request.pathInfo) : Json()},
                 {"peer", request.peerAddress},
                 {"body", request.body},
                 {"a", request.parameterValues("a")},
                 {"b", request.parameter("b").value_or("-")},
                 {"tags", request.headerValues("x-tag")}};
    response.setContentType("application/json");
    response.write(seen.dump());
  };
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.mount("/api/*", echo("api"), 1024);
    server.mount("/exact", echo("exact"));
    server.mount("/*", echo("default"));
    server.start();
    port = server.port();
  }
  Json get(const std::string& target) { return Json::parse(rawGet(port, target).body); }

  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  int port = 0;
};

TEST_F(HttpServerTest, RoutesToTheLongestMountWithThePathBelowIt) {
  struct Case {
    const char* target;
    const char* mount;
    Json pathInfo;
  };
  const Case cases[] = {
      {"/api", "api", nullptr},           {"/api/", "api", "/"},
      {"/api/next/", "api", "/next/"},    {"/api/next?x=1", "api", "/next"},
      {"/apix", "default", "/apix"},      {"/", "default", "/"},
      {"/exact", "exact", nullptr},       {"/exact/x", "default", "/exact/x"},
      {"/a%20b/c", "default", "/a b/c"},
  };
  for (const auto& c : cases) {
    Json seen = get(c.target);
    EXPECT_EQ(seen["mount"], c.mount) << c.target;
    EXPECT_EQ(seen["pathInfo"], c.pathInfo) << c.target;
  }
}

TEST_F(HttpServerTest, RequestKeepsRepeatedQueryValuesRepeatedHeadersPeerAndBody) {
  // Both values of a and both X-Tag headers have to survive in order, and in the query a plus sign
  // becomes a space and %21 an exclamation mark.
  auto reply = rawHttp(port, "POST", "/api/x?a=1&a=2&b=x+y%21", {"X-Tag: one", "X-Tag: two"}, "hello body");
  ASSERT_EQ(reply.status, 200);
  Json seen = Json::parse(reply.body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["a"], Json({"1", "2"}));
  EXPECT_EQ(seen["b"], "x y!");
  EXPECT_EQ(seen["tags"], Json({"one", "two"}));
  EXPECT_EQ(seen["peer"], "127.0.0.1");
  EXPECT_EQ(seen["body"], "hello body");
}

TEST(HttpServerResponses, CarryStatusTypeHeadersRedirectsAndStreamedBodies) {
  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  server.mount("/plain", [](const HttpServerRequest&, HttpServerResponse& r) {
    r.setStatus(201);
    r.setContentType("text/plain");
    // The character set is given separately from the type, and the two are joined into one
    // Content-Type header, as checked below.
    r.setCharacterEncoding("iso-8859-1");
    // addHeader keeps earlier values of the same name, so two headers are expected in the reply.
    r.addHeader("X-Multi", "1");
    r.addHeader("X-Multi", "2");
    r.setHeader("Cache-Control", "no-cache");
    r.write("small");
  });
  server.mount("/moved", [](const HttpServerRequest&, HttpServerResponse& r) { r.sendRedirect("/disk2.png"); });
  server.mount("/big", [](const HttpServerRequest&, HttpServerResponse& r) {
    // Writes 300 blocks of 1024 bytes, each filled with one letter that cycles through the
    // alphabet, so that a lost or displaced block changes the letter found at a given offset.
    for (int i = 0; i < 300; ++i) r.write(std::string(1024, static_cast<char>('a' + i % 26)));
  });
  server.start();

  auto plain = rawGet(server.port(), "/plain");
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(plain.header("content-type"), "text/plain;charset=iso-8859-1");
  EXPECT_EQ(plain.headerCount("x-multi"), 2u);
  EXPECT_EQ(plain.header("cache-control"), "no-cache");
  // The short body gets a length, while the large one below is sent in chunks because the handler
  // never states its size.
  EXPECT_EQ(plain.header("content-length"), "5");
  EXPECT_EQ(plain.body, "small");

  auto moved = rawGet(server.port(), "/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/disk2.png");

  auto big = rawGet(server.port(), "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.header("transfer-encoding"), "chunked");
  ASSERT_EQ(big.body.size(), 300u * 1024u);
  // Block 27 begins at this offset, and 27 % 26 is 1, which gives 'b'.
  EXPECT_EQ(big.body[1024 * 27], 'b');
}

TEST(HttpServerFilters, RunInOrderBeforeTheHandlerAndMayAnswerThemselves) {
  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  std::vector<std::string> order;
  // The filters and the handler run while the test thread waits for its reply, so the list they
  // share is guarded.
  std::mutex orderMutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(orderMutex);
    order.push_back(std::move(what));
  };
  server.addFilter([&](const HttpServerRequest&, HttpServerResponse& r, const std::function<void()>& next) {
    note("first");
    // The header is added before next(), so it is already on the response when a later filter or
    // the handler answers. It therefore has to show up on the 403 too.
    r.addHeader("Server", "Zephlink 1.0");
    next();
  });
  server.addFilter([&](const HttpServerRequest& q, HttpServerResponse& r, const std::function<void()>& next) {
    note("second");
    if (q.path == "/closed") {
      r.sendError(403);
      // Returning without calling next() ends the chain here, and the handler does not run.
      return;
    }
    next();
  });
  server.mount("/*", [&](const HttpServerRequest&, HttpServerResponse& r) {
    note("handler");
    r.write("ok");
  });
  server.start();

  auto open = rawGet(server.port(), "/open");
  EXPECT_EQ(open.body, "ok");
  // A count of one shows that the filter's Server header is the only one in the reply.
  EXPECT_EQ(open.headerCount("server"), 1u);
  EXPECT_EQ(open.header("server"), "Zephlink 1.0");
  auto closed = rawGet(server.port(), "/closed");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.header("server"), "Zephlink 1.0");
  // The first three entries come from /open; /closed adds only two because the second filter
  // answers it.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "handler", "first", "second"}));
}

TEST(HttpServerFailures, AFailingHandlerAnswers500AndUnmountedPathsAnswer404) {
  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  server.mount("/fail", [](const HttpServerRequest&, HttpServerResponse& r) {
    // The status can still become 500 only if these seven bytes have not been sent yet, so a short
    // body has to be held back until the handler is done.
    r.write("partial");
    throw std::runtime_error("handler broke");
  });
  server.mount("/ok", [](const HttpServerRequest&, HttpServerResponse& r) { r.write("fine"); });
  server.start();
  EXPECT_EQ(rawGet(server.port(), "/fail").status, 500);
  EXPECT_EQ(rawGet(server.port(), "/nothing").status, 404);
  EXPECT_EQ(rawGet(server.port(), "/ok").body, "fine");
  // A decoded NUL would cut the path short in C strings further down; it is refused.
  EXPECT_EQ(rawGet(server.port(), "/ok%00.png").status, 400);
}

TEST(HttpServerLifecycle, StartsAndStopsRepeatedlyOnTheSamePort) {
  HttpServer server{HttpServerOptions{"127.0.0.1", 0}};
  server.mount("/*", [](const HttpServerRequest&, HttpServerResponse& r) { r.write("up"); });
  server.start();
  // The options ask for port 0, yet after each restart the same number is expected, so the server
  // has to keep the port it was first given instead of asking for a new one.
  int port = server.port();
  ASSERT_GT(port, 0);
  server.start();  // already started: nothing happens
  EXPECT_EQ(server.port(), port);
  for (int i = 0; i < 3; ++i) {
    server.stop();
    EXPECT_FALSE(server.isRunning());
    // Status 0 is what the client reports when nobody answers.
    EXPECT_EQ(rawGet(port, "/").status, 0);
    server.start();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(rawGet(port, "/").body, "up");
  }
  server.stop();
  server.stop();  // already stopped: nothing happens
}

TEST(HttpServerLifecycle, StartingOnAPortInUseFailsWithAnError) {
  HttpServer first{HttpServerOptions{"127.0.0.1", 0}};
  first.start();
  // Takes the port the first server is holding, so the failure has to come from start() and not
  // from the constructor.
  HttpServer second{HttpServerOptions{"127.0.0.1", first.port()}};
  EXPECT_THROW(second.start(), HttpServerError);
  EXPECT_FALSE(second.isRunning());
}

TEST(HttpServerMime, KnowsCommonSuffixesAndNothingElse) {
  // A name without a suffix and one with an unknown suffix both give an empty string, not a
  // default type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"}, {"/a.css", "text/css"},   {"/a.png", "image/png"},
      {"/notes.txt", "text/plain"}, {"/audtool", ""},         {"/a.unknownsuffix", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(HttpServer::knownMimeType(name), type) << name;
}

TEST(HttpPaths, DecodingAndDotDotDetection) {
  // Escapes that are not two hex digits stay as they are, so %zz and the cut-off %4 pass through,
  // while %2F turns into a slash. A plus sign becomes a space only when the second argument asks
  // for it.
  EXPECT_EQ(http::percentDecode("/a%20b%2Fc%zz%4"), "/a b/c%zz%4");
  EXPECT_EQ(http::percentDecode("a+b", true), "a b");
  EXPECT_EQ(http::percentDecode("a+b"), "a+b");
  // Two dots in a row count wherever they stand, even inside a name such as x..y, and also when
  // one or both are escaped. %252e has to be decoded twice before it shows a dot: first to %2e,
  // then to the dot itself.
  for (const char* bad : {"/a/../index.html", "/%2e%2e/x", "/%2E%2e/x", "/..%2fetc", "/.%2e/x", "/%252e%252e/x",
                          "/a/..", "/x..y"})
    EXPECT_TRUE(http::hasDotDot(bad)) << bad;
  for (const char* good : {"/index.html", "/a.b/c", "/%2e/x", "/"}) EXPECT_FALSE(http::hasDotDot(good)) << good;
  // Gives five pairs in their original order, with the repeated x kept twice. %2B decodes to a
  // real plus sign and not to a space, and a name without an equals sign gets an empty value, just
  // like one with nothing after it.
  auto query = http::parseQuery("code=a%2Bb&empty=&flag&x=1&x=2");
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"code", "a+b"}));
  EXPECT_EQ(query[2], (std::pair<std::string, std::string>{"flag", ""}));
}

}  // namespace
}  // namespace brelvox
