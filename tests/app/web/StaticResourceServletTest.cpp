/*
 * Sends raw HTTP requests to a running web server and compares the replies with the files built
 * into the program. Covered are the page at the root, images, refused and missing paths, methods,
 * content types and the artwork address. Artwork comes from the player or from the last stamp, so
 * those tests set covers on the fake player or stamp them before they ask. One case calls the
 * servlet directly, with a sink in memory, for a request no address can produce.
 */
#include <QFile>
#include <QImage>

#include "WebServerFixture.h"

namespace brelvox::test {
namespace {

using StaticResourceServletTest = WebServerFixture;

// Reads a file from Qt's resources inside the program, and gives an empty text when it cannot be
// opened.
std::string storedFile(const char* path) {
  QFile file(QString(":") + path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// Keeps the status and the body of a reply in memory. Whole bodies and chunks are added to the
// same text, so a test need not know which way the servlet sent it; headers are dropped.
class MemorySink : public HttpResponseSink {
 public:
  void sendHead(int s, const Headers&, std::optional<size_t>) override { status = s; }
  void sendBody(std::string_view bytes) override { body.append(bytes); }
  void sendChunk(std::string_view bytes) override { body.append(bytes); }
  void endChunks() override {}
  int status = 0;
  std::string body;
};

TEST_F(StaticResourceServletTest, TheRootAndAnAbsentPathServeTheWebRemotePage) {
  const std::string page = storedFile("/index.html");
  // A missing resource reads as empty, and then an empty reply would compare as equal below.
  ASSERT_FALSE(page.empty());
  for (const char* target : {"/", "/index.html", "/?rnd=1"}) {
    auto reply = rawGet(port, target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("content-type"), "text/html") << target;
    EXPECT_EQ(reply.body, page) << target;
  }
  // No path info at all: only reachable by calling the servlet the way a context root would.
  HttpServerRequest request;
  // Only the method is set and the path stays at its default.
  request.method = "GET";
  MemorySink sink;
  HttpServerResponse response(sink);
  WebServer::StaticResourceServlet(server).doGet(request, response);
  // The response is finished before the sink is read.
  response.finish();
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body, page);
}

TEST_F(StaticResourceServletTest, ServesStoredImagesWithTheirTypes) {
  auto reply = rawGet(port, "/play.png");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "image/png");
  EXPECT_EQ(reply.body, storedFile("/play.png"));
  EXPECT_EQ(rawGet(port, "/disk2.png").body.size(), storedFile("/disk2.png").size());
}

TEST_F(StaticResourceServletTest, EverySpellingOfDotDotIsForbiddenAndMissingFilesAreNotFound) {
  // The dots are refused plain, encoded in either letter case, half encoded and encoded twice:
  // %252e becomes %2e after one decoding and a dot after two. The last target shows that two dots
  // inside a file name are refused as well, not only a whole ".." step.
  for (const char* target : {"/a/../index.html", "/%2e%2e/index.html", "/%2E%2e/index.html", "/..%2findex.html",
                             "/.%2e/index.html", "/a/%252e%252e/index.html", "/index.html/..", "/..",
                             "/x..y.png"})
    EXPECT_EQ(rawGet(port, target).status, 403) << target;
  // Stored names are matched by case, and a slash after an existing file makes it another, missing
  // path.
  for (const char* target : {"/nothing-here.png", "/missing/", "/INDEX.HTML", "//index.html/x", "/index.html/",
                             "/play.png/"})
    EXPECT_EQ(rawGet(port, target).status, 404) << target;
}

TEST_F(StaticResourceServletTest, HeadIsServedWithoutTheBodyAndOtherMethodsAreTold405WithAllow) {
  const std::string page = storedFile("/index.html");
  auto head = rawHttp(port, "HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/html");
  // The length is that of the page a GET would send, although no byte of it follows.
  EXPECT_EQ(head.header("content-length"), std::to_string(page.size()));
  EXPECT_EQ(head.body, "");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto reply = rawHttp(port, method, "/index.html");
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.header("allow"), "GET, HEAD") << method;
  }
}

TEST_F(StaticResourceServletTest, TheArtworkStampChangesWithEveryCoverThePlayerHandsOut) {
  auto cover = [](int width) { return std::make_shared<const QImage>(width, width, QImage::Format_RGB32); };
  // This picture is held to the end of the test, so the equal one made below is surely a different
  // object.
  Artwork first = cover(4);
  int64_t none = server.artworkStamp(nullptr);
  EXPECT_EQ(server.artworkStamp(nullptr), none) << "no cover twice is no change";
  int64_t a = server.artworkStamp(first);
  EXPECT_NE(a, none);
  EXPECT_EQ(server.artworkStamp(first), a);
  // An equal picture loaded again for the next song is another cover: the page fetches it once more.
  int64_t b = server.artworkStamp(cover(4));
  EXPECT_NE(b, a);
  // Going from a cover to none is a change too, so the page learns that the picture is gone.
  EXPECT_NE(server.artworkStamp(nullptr), b);
}

TEST_F(StaticResourceServletTest, ContentTypeComesFromTheServerTableThenTheSuffixElseOctetStream) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},   {"/a.css", "text/css"},    {"/a.js", "application/javascript"},
      {"/a.png", "image/png"},        {"/favicon.ico", "image/x-icon"}, {"/audtool", "application/octet-stream"},
      {"/a.unknownsuffix", "application/octet-stream"},
  };
  // The type comes from the path alone: a.css and a.js get theirs without a request being made.
  for (const auto& [target, type] : cases)
    EXPECT_EQ(WebServer::StaticResourceServlet::contentTypeFor(target), type) << target;
  // The table above has been checked by now; only the request for the real file is skipped.
  if (!QFile::exists(":/audtool")) GTEST_SKIP() << "this build stores no audtool";
  auto reply = rawGet(port, "/audtool");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
  EXPECT_EQ(reply.body.size(), storedFile("/audtool").size());
}

TEST_F(StaticResourceServletTest, ArtworkIsTheCurrentCoverWhateverTheQueryOrTheDefaultCoverByRedirect) {
  auto noCover = rawGet(port, "/artwork.png");
  EXPECT_EQ(noCover.status, 302);
  EXPECT_EQ(noCover.header("location"), "/disk2.png");

  QImage cover(256, 256, QImage::Format_ARGB32);
  cover.fill(QColor(200, 10, 20));
  // No cover is stamped in this test, and the one the player holds is served. The next test shows
  // that a stamped cover goes before it.
  app.player->setArtwork(std::make_shared<const QImage>(cover));
  for (const char* target : {"/artwork.png", "/artwork.png?rnd=Artist%20Title"}) {
    auto reply = rawGet(port, target);
    ASSERT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("content-type"), "image/png");
    // The address stays the same when the song changes, so a stored reply would show the previous
    // cover.
    EXPECT_EQ(reply.header("cache-control"), "no-cache, no-store, must-revalidate");
    // The reply is decoded and judged by size and colour, so the test does not depend on the exact
    // bytes of the PNG.
    QImage back = QImage::fromData(QByteArray::fromStdString(reply.body), "PNG");
    ASSERT_EQ(back.size(), QSize(256, 256));
    EXPECT_EQ(back.pixelColor(10, 10), QColor(200, 10, 20));
  }
  app.player->setArtwork(nullptr);
  EXPECT_EQ(rawGet(port, "/artwork.png").status, 302);
}

TEST_F(StaticResourceServletTest, ArtworkIsTheCoverOfTheLastStampNotWhatThePlayerHoldsSince) {
  auto solid = [](QColor colour) {
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(colour);
    return std::make_shared<const QImage>(image);
  };
  // One pixel is enough, as each cover is filled with a single colour.
  auto servedColour = [&] {
    auto reply = rawGet(port, "/artwork.png");
    return QImage::fromData(QByteArray::fromStdString(reply.body), "PNG").pixelColor(10, 10);
  };
  Artwork stamped = solid(Qt::blue);
  app.player->setArtwork(solid(Qt::red));  // the player already holds the next song's cover
  server.artworkStamp(stamped);
  EXPECT_EQ(servedColour(), QColor(Qt::blue));
  // The error record's pass stamps no cover: the disk image, whatever the player still holds.
  server.artworkStamp(nullptr);
  auto reply = rawGet(port, "/artwork.png");
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("location"), "/disk2.png");
}

}  // namespace
}  // namespace brelvox::test
