/*
 * Checks artwork loading, image scaling and the helpers that run programs and read streams, using
 * real sockets and real child processes. The download cases start an HTTP server on a loopback
 * port, ask for artwork through its URLs and compare its request count with the number of calls,
 * which tells a kept image from a fresh download. The remaining cases need no server and look only
 * at results, printed messages and open handles.
 */
#include <atomic>
#include <thread>

#include <QBuffer>
#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "platform/images/Images.h"
#include "platform/system/Process.h"
#include "support/TestImages.h"

namespace brelvox {
namespace {

using ::testing::HasSubstr;

// Serves one fixed HTTP response to every connection on a loopback port, counting requests.
class OneResponseServer {
 public:
  // Everything up to listen runs in the constructor, so a client can connect as soon as the object
  // exists, even before the thread reaches accept.
  explicit OneResponseServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left at zero for bind, so the kernel picked a free one; it has to be read back
    // before url() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting the listening socket down makes accept fail, which ends the loop. A connection
        // that gets in after stop_ is set is closed without an answer or a count.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // The request is read but not looked at, so every path gets the same response.
        char buf[4096];
        [[maybe_unused]] auto got = ::recv(c, buf, sizeof buf, 0);
        // Counted before the answer goes out, so a caller that has its response already finds its
        // request in the count.
        ++requests;
        [[maybe_unused]] auto sent = ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The flag is set before the shutdown wakes the thread, and the join comes last: destroying a
  // std::thread that is still joinable ends the program.
  ~OneResponseServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> requests{0};

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The length is taken from the body in bytes, and "Connection: close" matches the server, which
// closes after one response.
std::string httpResponse(const QByteArray& body, const char* type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body.toStdString();
}

// The handles themselves are compared, so an equal picture downloaded again would not pass. The 40
// by 20 source comes back as 256 by 256, stretched without regard to its proportions.
TEST(ImageCache, AnAddressIsFetchedOnceAndTheSameImageReturned) {
  OneResponseServer server(httpResponse(test::pngBytes(40, 20), "image/png"));
  testing::internal::CaptureStderr();
  Artwork first = getCachedImage(server.url("/cover.png"), "256x256");
  Artwork second = getCachedImage(server.url("/cover.png"), "256x256");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Downloading " + server.url("/cover.png") + " ..."));
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->size(), QSize(256, 256));
  EXPECT_EQ(server.requests, 1);
}

// A cover per song would otherwise stay for the rest of the run.
TEST(ImageCache, OnlyTheLatestDownloadsAreKept) {
  OneResponseServer server(httpResponse(test::pngBytes(40, 20), "image/png"));
  std::vector<Artwork> fetched;
  // The bound is inclusive, so one image more than the cache keeps is fetched. With a limit of 3
  // the paths would be /0 to /3, and /0 would be the one dropped.
  for (size_t i = 0; i <= kKeptDownloads; ++i) fetched.push_back(getCachedImage(server.url("/" + std::to_string(i)), "256x256"));
  EXPECT_EQ(server.requests, static_cast<int>(kKeptDownloads) + 1);
  // The newest image must come from the cache, so the count stays as it was.
  EXPECT_EQ(getCachedImage(server.url("/" + std::to_string(kKeptDownloads)), "256x256"), fetched.back());
  EXPECT_EQ(server.requests, static_cast<int>(kKeptDownloads) + 1);
  // The oldest was dropped, so asking again costs one more request and gives a different image.
  EXPECT_NE(getCachedImage(server.url("/0"), "256x256"), fetched.front());
  EXPECT_EQ(server.requests, static_cast<int>(kKeptDownloads) + 2);
}

// Two calls make two requests: a failed decode leaves no entry behind that would answer the second
// call.
TEST(ImageCache, SomethingThatIsNoImageIsNotKeptSoTheNextCallTriesAgain) {
  OneResponseServer server(httpResponse("<html>not an image</html>", "text/html"));
  EXPECT_FALSE(getCachedImage(server.url("/x"), "256x256"));
  EXPECT_FALSE(getCachedImage(server.url("/x"), "256x256"));
  EXPECT_EQ(server.requests, 2);
}

TEST(ImageCache, OtherSchemesAndRelativePathsGiveNothingAndPrintNothing) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(getCachedImage("ftp://127.0.0.1/cover.png", "256x256"));
  EXPECT_FALSE(getCachedImage("disk2.png", "256x256"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The leading slash is what marks a stored resource; the same name without it gives nothing in the
// case above. The second call returns the handle of the first.
TEST(ImageCache, StoredResourcesAreReadByPath) {
  testing::internal::CaptureStderr();
  Artwork disk = getCachedImage("/disk2.png", "256x256");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "READING /disk2.png ...");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->size(), QSize(256, 256));
  EXPECT_EQ(getCachedImage("/disk2.png", "256x256"), disk);
  EXPECT_FALSE(getCachedImage("/missing.png", "256x256"));
}

TEST(ResizeImage, StretchesToASizeOrScalesByAFactor) {
  QImage source(100, 50, QImage::Format_RGB32);
  source.fill(Qt::blue);
  // A size may be width by height or a single factor: 0.5 turns 100 by 50 into 50 by 25. Fractions
  // of a pixel are cut off, not rounded, so 33.9 gives 33.
  const std::pair<const char*, QSize> cases[] = {
      {"256x256", {256, 256}}, {"0.5", {50, 25}}, {"33.9x10.2", {33, 10}}};
  for (auto [size, expected] : cases) {
    QImage scaled = resizeImage(source, size);
    EXPECT_EQ(scaled.size(), expected) << size;
    // The source format has no alpha channel, so the scaling has to convert it.
    EXPECT_TRUE(scaled.hasAlphaChannel());
  }
  EXPECT_TRUE(resizeImage(source, "big").isNull());
}

// An empty text means the program ran and printed nothing; no value at all means it could not be
// started.
TEST(Process, ShellExecGivesOutputEmptyTextOrNothing) {
  EXPECT_EQ(shellExec({"/bin/echo", "box1"}), std::optional<std::string>("box1\n"));
  EXPECT_EQ(shellExec({"/bin/true"}), std::optional<std::string>(""));
  EXPECT_EQ(shellExec({"/nonexistent/program"}), std::nullopt);
}

// A tool must not hold this program's sockets open (a listening port outlives the program in a hung
// child otherwise), nor wait for input that never comes.
TEST(Process, AChildHoldsNoDescriptorOfTheCallerAndReadsNothing) {
  const int held = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a library might open one
  ASSERT_GE(held, 0);
  // The shell looks up the descriptor number under its own process id. cat returns only when its
  // input ends, so reaching "done" shows that the child's input is empty.
  const std::string script = "test -e /proc/$$/fd/" + std::to_string(held) + " && echo held; cat; echo done";
  EXPECT_EQ(shellExec({"/bin/sh", "-c", script}), std::optional<std::string>("done\n"));
  ::close(held);
}

// The stream is closed by the read, and a device that was never opened gives the same empty text
// as one without data.
TEST(Process, ReadStreamToStringReadsAllAndClosesOrGivesEmptyText) {
  QByteArray data("héllo\nworld");
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  EXPECT_EQ(readStreamToString(buffer), "héllo\nworld");
  EXPECT_FALSE(buffer.isOpen());
  QBuffer empty;
  empty.open(QIODevice::ReadOnly);
  EXPECT_EQ(readStreamToString(empty), "");
  QBuffer closed;
  EXPECT_EQ(readStreamToString(closed), "");
}

}  // namespace
}  // namespace brelvox
