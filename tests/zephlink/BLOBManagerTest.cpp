/*
 * Exercises the blob store through the messages clients would send: uploads arrive in numbered
 * base64 chunks, are joined per sender, and end as files in a context or channel folder. The
 * manager is static, so the fixture points it at a fresh temporary root and a hand-moved clock
 * before each test. Replies to uploads are read straight after the call, while chunks sent by a
 * download come from another thread and have to be waited for. The later tests push against the
 * limits on folders, pending uploads and buffered bytes, and then move the clock past a limit to
 * see the sweeps give room back.
 */
#include "zephlink/BLOBManager.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSessions.h"
#include "platform/Clock.h"
#include "platform/threads/TaskRunner.h"

namespace zephlink {
namespace {

namespace fs = std::filesystem;
using test::TestSession;

// The size is passed along with the pointer, so zero bytes inside the content survive the
// encoding. For example "hello" with text/plain becomes data:text/plain;base64,aGVsbG8=.
std::string dataUrl(const std::string& bytes, const std::string& type = "application/octet-stream") {
  return "data:" + type + ";base64," +
         QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

// Each test gets its own store folder, clock, channel name and uploader, although the manager and
// the channel registry behind them are shared by the whole process.
class BLOBStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name doubles as its channel name, which keeps tests apart in the shared channel
    // registry.
    prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    test::freshChannel(prefix);
    // The store sits one level below the temporary folder, so a file that escaped the root would
    // still land where a test can find it.
    BLOBManager::init(Json{{"blobStorageRoot", (folder.path() / "blob").string()}});
    BLOBManager::setClock([this] { return time.load(); });
    sender = TestSession::make("uploader");
  }
  // Downloads run on tracked threads of their own; none may outlive the test.
  void TearDown() override { EXPECT_TRUE(brelvox::TaskRunner::shared().waitIdle(5000)); }
  // Builds one upload chunk; i counts from 1 up to of. Passing nullopt as context leaves the field
  // out altogether, so that the message's channel, if one is set, decides the folder.
  ZephlinkMessage chunk(const std::string& name, int64_t i, int64_t of, const std::string& data,
                        const std::optional<std::string>& context = std::string("photos")) {
    ZephlinkMessage m;
    m.setType(std::string("blob"));
    m.setMetaField("name", name);
    m.setMetaField("i", i);
    m.setMetaField("of", of);
    m.setMetaField("data", data);
    if (context) m.setMetaField("context", *context);
    return m;
  }
  fs::path root() const { return folder.path() / "blob"; }

  test::TempFolder folder;
  // Milliseconds that move only when a test moves them. Atomic, because the manager may ask for
  // the time from a download's thread.
  std::atomic<int64_t> time{1'000'000};
  std::string prefix;
  std::shared_ptr<TestSession> sender;
};

TEST_F(BLOBStore, TextsAreSentInChunksOf4096WithRefOnTheLast) {
  struct Case {
    size_t length;
    std::vector<size_t> pieces;
  };
  // 10000 splits into 4096 + 4096 + 1808. A text of exactly 4096 gives one piece with no empty one
  // behind it, and an empty text sends nothing at all.
  for (const auto& c : {Case{10000, {4096, 4096, 1808}}, Case{4096, {4096}}, Case{1, {1}}, Case{0, {}}}) {
    auto receiver = TestSession::make("receiver");
    ZephlinkMessage request;
    std::string text(c.length, 'x');
    BLOBManager::transmitBlobChunks(receiver, "a.txt", std::string("ctx"), text, &request);
    if (c.pieces.empty()) {
      // Nothing is expected here, so the wait has to run out its 100 ms for the check to pass.
      EXPECT_FALSE(receiver->received.waitForCount(1, 100));
      continue;
    }
    ASSERT_TRUE(receiver->received.waitForCount(c.pieces.size()));
    auto chunks = receiver->received.items();
    ASSERT_EQ(chunks.size(), c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Json& meta = chunks[i].meta();
      // Chunk numbers on the wire start at 1, while the index here starts at 0.
      EXPECT_EQ(meta["i"], i + 1);
      EXPECT_EQ(meta["of"], c.pieces.size());
      EXPECT_EQ(meta["name"], "a.txt");
      EXPECT_EQ(meta["context"], "ctx");
      EXPECT_EQ(meta["data"].get<std::string>().size(), c.pieces[i]);
      // A receiver can take the ref as the end mark: with three chunks only i = 2 has i + 1 == 3
      // and must carry it.
      EXPECT_EQ(meta.contains("ref"), i + 1 == chunks.size());
      EXPECT_FALSE(meta.contains("channel"));
      joined += meta["data"].get<std::string>();
    }
    EXPECT_EQ(joined, text);
    // The ref ties the answer to the request, whose message id it repeats.
    EXPECT_EQ(chunks.back().meta()["ref"], *request.getMsgId());
  }
}

TEST_F(BLOBStore, UploadsAreStoredPerContextWithExactBytes) {
  // The explicit length is needed because of the zero byte in the middle. The literal writes 17
  // bytes, and the 18th is its terminating zero, so the content also ends in a zero byte.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff binary", 18);
  std::string url = dataUrl(bytes, "image/png");
  // The data URL has 22 characters of header and 24 of base64, 46 in all, so the cut at 23 leaves
  // a single base64 character in the first chunk. Decoding chunk by chunk would fail; the text has
  // to be joined first.
  size_t half = url.size() / 2;
  BLOBManager::handleBlobData(sender, chunk("a.png", 1, 2, url.substr(0, half)));
  // A chunk that is not the last gets no reply; the upload is merely pending.
  EXPECT_EQ(sender->received.size(), 0u);
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 1u);
  auto last = chunk("a.png", 2, 2, url.substr(half));
  BLOBManager::handleBlobData(sender, last);

  EXPECT_EQ(test::readFile(root() / "photos" / "a.png"), bytes);
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 0u);
  ASSERT_EQ(sender->received.size(), 1u);
  auto reply = sender->received.items()[0];
  EXPECT_TRUE(reply.isType("blob"));
  // The reply refers to the chunk that completed the upload, not to the first one.
  EXPECT_EQ(reply.meta()["ref"], *last.getMsgId());
  EXPECT_EQ(reply.meta()["exists"], true);
  // The size is that of the decoded file, 18 bytes, not of the 24 base64 characters.
  EXPECT_EQ(reply.meta()["size"], 18);
  EXPECT_EQ(reply.meta()["contentType"], "image/png");
  EXPECT_EQ(reply.meta()["context"], "photos");

  // Data without a data URL header is taken as bare base64: YWJj is stored as abc.
  BLOBManager::handleBlobData(sender, chunk("plain.bin", 1, 1, QByteArray("abc").toBase64().toStdString()));
  EXPECT_EQ(test::readFile(root() / "photos" / "plain.bin"), "abc");
  auto withoutData = chunk("x.bin", 1, 1, "");
  // The field is removed rather than left empty, since a chunk with no data at all must not create
  // a file either.
  withoutData.removeMetaField("data");
  BLOBManager::handleBlobData(sender, withoutData);
  EXPECT_FALSE(fs::exists(root() / "photos" / "x.bin"));
  // Content that cannot be decoded leaves no file, and the uploader is told so with exists set to
  // false.
  BLOBManager::handleBlobData(sender, chunk("bad.bin", 1, 1, "data:x;base64,!!not base64!!"));
  EXPECT_FALSE(fs::exists(root() / "photos" / "bad.bin"));
  EXPECT_EQ(sender->received.items().back().meta()["exists"], false);
}

TEST_F(BLOBStore, ChannelUploadsGoToTheChannelFolderAndItsMembersHearOfThem) {
  auto channel = ZephlinkChannel::getChannel(prefix);
  auto member = TestSession::make("member");
  channel->addMember(member);
  // With no context in the message, the channel set on the next line picks the folder, which is
  // named "channel." plus the channel's name.
  auto m = chunk("a.png", 1, 1, dataUrl("png bytes"), std::nullopt);
  m.setChannel(prefix);
  // Only a member may put a blob into a channel.
  BLOBManager::handleBlobData(sender, m);
  ASSERT_EQ(sender->ofType("error").size(), 1u);
  EXPECT_FALSE(fs::exists(root() / ("channel." + prefix) / "a.png"));
  channel->addMember(sender);
  // Whatever arrived so far, such as the refusal, is cleared so that the counts below cover this
  // upload alone.
  member->received.clear();
  sender->received.clear();
  BLOBManager::handleBlobData(sender, m);

  EXPECT_EQ(test::readFile(root() / ("channel." + prefix) / "a.png"), "png bytes");
  ASSERT_EQ(member->ofType("blob").size(), 1u);
  auto announcement = member->ofType("blob")[0];
  EXPECT_EQ(announcement.meta()["context"], "channel." + prefix);
  EXPECT_EQ(sender->ofType("blob").size(), 1u);  // as a member it hears of it too
  auto blobs = channel->getBlobs();
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0]["name"], "a.png");

  // The context of the channel's blob folder is the channel: closed to others, open to every member,
  // who may replace what another member stored there.
  auto outsider = TestSession::make("outsider");
  // The outsider names the channel's folder directly as a context, which must not get round the
  // membership check. Both an existing name and a new one are tried.
  BLOBManager::handleBlobData(outsider, chunk("a.png", 1, 1, dataUrl("outsider bytes"), "channel." + prefix));
  ASSERT_EQ(outsider->ofType("error").size(), 1u);
  BLOBManager::handleBlobData(outsider, chunk("new.png", 1, 1, dataUrl("outsider bytes"), "channel." + prefix));
  EXPECT_FALSE(fs::exists(root() / ("channel." + prefix) / "new.png"));
  BLOBManager::handleBlobData(member, chunk("a.png", 1, 1, dataUrl("member bytes"), "channel." + prefix));
  EXPECT_EQ(test::readFile(root() / ("channel." + prefix) / "a.png"), "member bytes");
  // Replacing a file leaves the listing at one entry.
  EXPECT_EQ(channel->getBlobs().size(), 1u);

  // Neither context nor channel is given, so there is no folder to choose. This is reported by an
  // exception and not by an error message to the sender.
  auto nowhere = chunk("b.png", 1, 1, dataUrl("x"), std::nullopt);
  EXPECT_THROW(BLOBManager::handleBlobData(sender, nowhere), std::invalid_argument);
}

// Looking up, resolving, listing and starting an upload must each leave the disk untouched;
// otherwise mere questions could use up the folder limits.
TEST_F(BLOBStore, FoldersAreMadeOnlyForStoredUploadsAndAreCapped) {
  ZephlinkMessage lookup;
  lookup.setMetaField("name", "x.txt");
  lookup.setMetaField("context", "ghost");
  BLOBManager::fetchBlob(sender, lookup);
  EXPECT_FALSE(BLOBManager::resolveBlob(std::string("ghost2"), "x.txt")->exists());
  EXPECT_TRUE(ZephlinkChannel::getChannel(prefix)->getBlobs().empty());
  // Chunk 1 of 2 leaves the upload pending, and the folder is not made until there is a file to
  // put in it.
  BLOBManager::handleBlobData(sender, chunk("x.txt", 1, 2, "data:", std::string("pending")));
  for (const char* name : {"ghost", "ghost2", "pending"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
  EXPECT_FALSE(fs::exists(root() / ("channel." + prefix)));

  // The pending upload is held by the manager, not by the fixture, so it is dropped before the
  // sender goes.
  BLOBManager::dropUploadsOf(sender.get());
}

// Context folders count against the address that made them and leave room for channel folders; the
// sweep removes empty folders and unused context folders, and the count follows what is on disk.
TEST_F(BLOBStore, FoldersAreSharedPerAddressAndSweptWhenEmptyOrUnused) {
  // An empty text means that the session has had no error yet; the loops below use that as their
  // condition to go on.
  auto lastErrorText = [](const std::shared_ptr<TestSession>& s) {
    auto errors = s->ofType("error");
    return errors.empty() ? std::string() : errors.back()["text"].get<std::string>();
  };
  size_t made = 0;
  // Runs until the first refusal; the bound on made ends the loop if none comes. The refused
  // attempt is counted too, so with a cap of N the loop stops at N + 1, hence the made - 1 below.
  while (lastErrorText(sender).empty() && made <= BLOBManager::kMaxContextFolders)
    BLOBManager::handleBlobData(sender, chunk("x.txt", 1, 1, dataUrl("x"), "own" + std::to_string(made++)));
  EXPECT_EQ(made - 1, BLOBManager::kMaxContextFoldersPerAddress);
  EXPECT_NE(lastErrorText(sender).find("its address has made"), std::string::npos) << lastErrorText(sender);
  // Folders already there still take uploads.
  BLOBManager::handleBlobData(sender, chunk("y.txt", 1, 1, dataUrl("y"), std::string("own0")));
  EXPECT_TRUE(fs::exists(root() / "own0" / "y.txt"));

  // Other addresses fill what context folders may take; a channel's members still store there.
  std::shared_ptr<TestSession> other;
  // Each round is a new address that makes no more folders than its own share allows. An error can
  // therefore only come from the limit on context folders as a whole, and its text ends the loop.
  for (int a = 0; a < 64 && (!other || lastErrorText(other).find("context folders") == std::string::npos); ++a) {
    other = TestSession::make("other" + std::to_string(a));
    other->remoteIP = "127.0.1." + std::to_string(a);
    for (size_t i = 0; i < BLOBManager::kMaxContextFoldersPerAddress && lastErrorText(other).empty(); ++i)
      BLOBManager::handleBlobData(other, chunk("x.txt", 1, 1, dataUrl("x"), "c" + std::to_string(a) + "_" + std::to_string(i)));
  }
  EXPECT_NE(lastErrorText(other).find("context folders"), std::string::npos) << lastErrorText(other);
  auto channel = ZephlinkChannel::getChannel(prefix);
  channel->addMember(sender);
  BLOBManager::handleBlobData(sender, chunk("a.png", 1, 1, dataUrl("member bytes"), "channel." + prefix));
  EXPECT_TRUE(fs::exists(root() / ("channel." + prefix) / "a.png"));
  const size_t onDisk = BLOBManager::folderCount();
  // Context folders are at their limit, and the one on top is the channel's folder, which was
  // still let in.
  EXPECT_EQ(onDisk, BLOBManager::kMaxFoldersOfContexts + 1);

  // An empty folder goes once it is past its grace; folders with files stay until unused for long.
  fs::create_directory(root() / "empty");
  // Folders and files get their times from the system clock and not from the fixture's, so the
  // sweep's clock is set relative to the real time, with a minute to spare.
  const int64_t realNow = brelvox::currentTimeMillis();
  time = realNow + BLOBManager::kEmptyFolderGraceMs + 60000;
  BLOBManager::sweepFolders();
  EXPECT_FALSE(fs::exists(root() / "empty"));
  EXPECT_EQ(BLOBManager::folderCount(), onDisk);
  time = realNow + BLOBManager::kUnusedFolderMs + 60000;
  BLOBManager::sweepFolders();
  // The context folders go although they hold files; the channel's folder outlasts the same age.
  EXPECT_EQ(BLOBManager::folderCount(), 1u);
  EXPECT_TRUE(fs::exists(root() / ("channel." + prefix) / "a.png"));
  sender->received.clear();
  // This address had used up its share before the sweep, so a new folder shows that swept ones no
  // longer count against it.
  BLOBManager::handleBlobData(sender, chunk("x.txt", 1, 1, dataUrl("x"), std::string("again")));
  EXPECT_TRUE(fs::exists(root() / "again" / "x.txt")) << lastErrorText(sender);

  // A store opened again counts what is there.
  fs::create_directory(root() / "leftOver");
  BLOBManager::init(Json{{"blobStorageRoot", root().string()}});
  // The three are the channel's folder, again and leftOver, the last of which the manager never
  // made itself.
  EXPECT_EQ(BLOBManager::folderCount(), 3u);
  // The channel stays in the registry after the test, so the sender is taken out of it.
  channel->removeMember(sender);
}

// Names and contexts with path separators or dot segments are refused for uploads as well as for
// lookups.
TEST_F(BLOBStore, NamesThatAreNotPlainStoreNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> context;
  };
  // The backslash is tried as well as the slash, whatever the platform's own separator is.
  const Case cases[] = {{"..\\x", "photos"}, {"../x", "photos"}, {"..", "photos"}, {"a.png", std::string("..")},
                        {"a.png", std::string("a/b")}, {"a.png", std::string(".")}};
  for (const auto& c : cases) {
    BLOBManager::handleBlobData(sender, chunk(c.name, 1, 1, dataUrl("x"), c.context));
    ZephlinkMessage request;
    request.setMetaField("name", c.name);
    if (c.context) request.setMetaField("context", *c.context);
    BLOBManager::fetchBlob(sender, request);
    EXPECT_EQ(sender->received.items().back().meta()["exists"], false) << c.name;
  }
  // Upload and lookup together bring one message per case, six in all.
  EXPECT_EQ(sender->received.size(), std::size(cases));
  size_t files = 0;
  // The walk starts at the temporary folder, not at the store's root: context ".." would put a.png
  // beside the blob folder, where a walk of the root would miss it.
  for (auto it = fs::recursive_directory_iterator(folder.path()); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(BLOBStore, OutOfOrderLargeAndStaleUploadsAreDropped) {
  auto lastReplyText = [&] { return sender->received.items().back()["text"].get<std::string>(); };
  // An upload cannot begin with its second chunk, as there is nothing to join it to.
  BLOBManager::handleBlobData(sender, chunk("a.bin", 2, 3, "x"));
  ASSERT_EQ(sender->received.size(), 1u);
  EXPECT_TRUE(sender->received.items()[0].isType("error"));
  EXPECT_NE(lastReplyText().find("out of order"), std::string::npos);

  BLOBManager::handleBlobData(sender, chunk("a.bin", 1, 3, "da"));
  // Chunk 3 after chunk 1 leaves a gap. The error also ends the upload, so the sender has to start
  // over from chunk 1.
  BLOBManager::handleBlobData(sender, chunk("a.bin", 3, 3, "ta"));
  EXPECT_EQ(sender->received.size(), 2u);
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 0u);
  BLOBManager::handleBlobData(sender, chunk("a.bin", 1, 3, "da"));
  // The number is the right one, but the total changed from 3 to 4, which counts as a broken
  // upload too.
  BLOBManager::handleBlobData(sender, chunk("a.bin", 2, 4, "ta"));
  EXPECT_EQ(sender->received.size(), 3u);
  EXPECT_FALSE(fs::exists(root() / "photos" / "a.bin"));

  // Another sender's chunks do not join this sender's upload.
  auto intruder = TestSession::make("intruder");
  BLOBManager::handleBlobData(sender, chunk("b.bin", 1, 2, "da"));
  // Same name and same context, so only the sender tells the two uploads apart. The intruder gets
  // the error and the first upload stays pending.
  BLOBManager::handleBlobData(intruder, chunk("b.bin", 2, 2, "ta"));
  EXPECT_TRUE(intruder->received.items()[0].isType("error"));
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 1u);

  // Stale uploads go at the sweep, without waiting for another chunk.
  time += BLOBManager::kStaleUploadMs;
  BLOBManager::handleBlobData(sender, chunk("c.bin", 1, 2, "da"));
  BLOBManager::sweepStaleUploads();
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 2u);
  // One millisecond more puts c.bin past the limit as well, and b.bin long since.
  time += BLOBManager::kStaleUploadMs + 1;
  BLOBManager::sweepStaleUploads();
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 0u);
  EXPECT_EQ(BLOBManager::pendingBytes(), 0u);
  // The right next chunk comes too late: its upload was swept, so it is treated like one that
  // never began.
  BLOBManager::handleBlobData(sender, chunk("b.bin", 2, 2, "ta"));
  EXPECT_NE(lastReplyText().find("out of order"), std::string::npos);
  // Every error goes to the uploader alone.
  for (const auto& reply : sender->ofType("error")) EXPECT_EQ(reply.getTargetId(), "uploader");

  // One byte over the limit, sent as a single chunk, so the size has to be checked on the first
  // chunk too.
  std::string big(BLOBManager::kMaxUploadBytes + 1, 'A');
  BLOBManager::handleBlobData(sender, chunk("big.bin", 1, 1, big));
  EXPECT_NE(lastReplyText().find("larger"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "photos" / "big.bin"));
}

TEST_F(BLOBStore, UploadsInProgressAreCappedInNumberAndBytesNamesIncluded) {
  auto lastReplyText = [](const std::shared_ptr<TestSession>& s) { return s->received.items().back()["text"].get<std::string>(); };
  std::string longest(BLOBManager::kMaxNameBytes, 'n');
  BLOBManager::handleBlobData(sender, chunk(longest, 1, 2, ""));
  // With empty data the count is all key: the sender as "id:uploader", 11 bytes, the target
  // folder's path, and the file name. Long names thus cannot take memory uncounted.
  EXPECT_EQ(BLOBManager::pendingBytes(), std::string("id:uploader").size() + (root() / "photos").string().size() + longest.size());
  BLOBManager::handleBlobData(sender, chunk(longest + "n", 1, 2, ""));
  EXPECT_NE(lastReplyText(sender).find("name is longer"), std::string::npos);

  // Starts at 1 because the upload with the longest name already holds the first slot.
  for (size_t i = 1; i < BLOBManager::kMaxPendingUploadsPerSender; ++i)
    BLOBManager::handleBlobData(sender, chunk("part" + std::to_string(i), 1, 2, ""));
  EXPECT_EQ(BLOBManager::pendingUploadCount(), BLOBManager::kMaxPendingUploadsPerSender);
  BLOBManager::handleBlobData(sender, chunk("one.more", 1, 2, ""));
  EXPECT_NE(lastReplyText(sender).find("uploads in progress"), std::string::npos);
  // Starting an upload again is no new upload.
  BLOBManager::handleBlobData(sender, chunk("part1", 1, 2, "da"));
  EXPECT_EQ(BLOBManager::pendingUploadCount(), BLOBManager::kMaxPendingUploadsPerSender);

  // Senders behind one address share its slots, whatever number of connections they open.
  size_t senders = 0;
  // Each call makes a sender with a new name, so no per-sender limit is met and only the address
  // or the total can refuse it.
  auto fromAddress = [&](const std::string& address) {
    auto other = TestSession::make("other" + std::to_string(senders++));
    other->remoteIP = address;
    BLOBManager::handleBlobData(other, chunk("x", 1, 2, ""));
    return other;
  };
  while (BLOBManager::pendingUploadCount() < BLOBManager::kMaxPendingUploadsPerAddress) fromAddress("127.0.0.2");
  // The loop above watched the count of all uploads, the uploader's included. The refusal at
  // exactly this total thus relies on the uploader sharing the address.
  auto crowded = fromAddress("127.0.0.2");
  EXPECT_NE(lastReplyText(crowded).find("its address has"), std::string::npos);
  EXPECT_EQ(BLOBManager::pendingUploadCount(), BLOBManager::kMaxPendingUploadsPerAddress);
  // The new senders are spread over up to 200 addresses, so that the total fills up before any one
  // address runs out of its share.
  while (BLOBManager::pendingUploadCount() < BLOBManager::kMaxPendingUploads)
    fromAddress("127.0.1." + std::to_string(senders % 200));
  auto late = TestSession::make("late");
  // An address not used before, so the refusal can only come from the total.
  late->remoteIP = "127.0.0.99";
  BLOBManager::handleBlobData(late, chunk("x", 1, 2, ""));
  EXPECT_NE(lastReplyText(late).find("more than"), std::string::npos);
  EXPECT_EQ(BLOBManager::pendingUploadCount(), BLOBManager::kMaxPendingUploads);

  // A sender that goes takes its uploads with it.
  BLOBManager::dropUploadsOf(sender.get());
  // Just the uploader's slots come free; those of other senders stay taken.
  EXPECT_EQ(BLOBManager::pendingUploadCount(), BLOBManager::kMaxPendingUploads - BLOBManager::kMaxPendingUploadsPerSender);

  time += BLOBManager::kStaleUploadMs + 1;
  BLOBManager::sweepStaleUploads();
  EXPECT_EQ(BLOBManager::pendingUploadCount(), 0u);
  EXPECT_EQ(BLOBManager::pendingBytes(), 0u);

  // Bytes are shared per sender and per address too: one that holds its share leaves the rest.
  const std::string half(BLOBManager::kMaxBufferedBytesPerAddress / 2, 'A');
  BLOBManager::handleBlobData(sender, chunk("big1", 1, 3, half));
  BLOBManager::handleBlobData(sender, chunk("big2", 1, 3, half));
  EXPECT_NE(lastReplyText(sender).find("hold more than"), std::string::npos) << lastReplyText(sender);
  auto neighbour = fromAddress(sender->remoteIP);
  BLOBManager::handleBlobData(neighbour, chunk("big", 1, 3, half));
  EXPECT_NE(lastReplyText(neighbour).find("from its address hold more than"), std::string::npos);
  auto elsewhere = fromAddress("127.0.0.77");
  BLOBManager::handleBlobData(elsewhere, chunk("big", 1, 3, half));
  EXPECT_TRUE(elsewhere->ofType("error").empty());
  // Two halves were accepted, the uploader's and the one from elsewhere. The integer division
  // discards the few bytes counted for names and paths.
  EXPECT_EQ(BLOBManager::pendingBytes() / half.size(), 2u);
  for (const auto& s : {sender, neighbour, elsewhere}) BLOBManager::dropUploadsOf(s.get());
  EXPECT_EQ(BLOBManager::pendingBytes(), 0u);
}

TEST_F(BLOBStore, DownloadsSendTheFileOrSayItIsMissing) {
  ZephlinkMessage missing;
  missing.setChannel(prefix);
  missing.setMetaField("name", "none.png");
  // The answer that a file is missing is checked without a wait, unlike the download below.
  BLOBManager::fetchBlob(sender, missing);
  ASSERT_EQ(sender->received.size(), 1u);
  auto reply = sender->received.items()[0];
  EXPECT_TRUE(reply.isType("blob"));
  EXPECT_EQ(reply.meta()["exists"], false);
  EXPECT_EQ(reply.meta()["ref"], *missing.getMsgId());
  // The request gave a channel but no context, and the reply says so: the context is empty and the
  // channel is repeated.
  EXPECT_EQ(reply.meta()["context"], "");
  EXPECT_EQ(reply.getChannel(), prefix);

  { std::ofstream(root() / "top.txt", std::ios::binary) << "hello"; }
  ZephlinkMessage present;
  present.setMetaField("name", "top.txt");
  BLOBManager::fetchBlob(sender, present);
  // The download runs on a thread of its own, so the test has to wait for the second message.
  ASSERT_TRUE(sender->received.waitForCount(2));
  auto chunk = sender->received.items()[1];
  // The whole data URL is 31 characters and fits in one chunk, which is therefore also the last
  // and carries the ref.
  EXPECT_EQ(chunk.meta()["data"], dataUrl("hello", "text/plain"));
  EXPECT_EQ(chunk.meta()["ref"], *present.getMsgId());
}

TEST_F(BLOBStore, ContentTypesAndAddresses) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Endings are matched whatever their case, and a missing or unknown one falls back to
  // application/octet-stream.
  for (const auto& c : {Case{"PHOTO.JPG", "image/jpeg"}, Case{"x.jpeg", "image/jpeg"}, Case{"app.js", "text/javascript"},
                        Case{"song.MP3", "audio/mpeg3"}, Case{"clip.3gp", "video/3gpp"},
                        Case{"noending", "application/octet-stream"}, Case{"x.unknownext", "application/octet-stream"}})
    EXPECT_EQ(BLOBManager::getContentTypeFor(c.name), c.type) << c.name;

  std::string base = "http://testhost:6144/api/";  // no port set and none served
  // A context that starts with "channel." is turned into the channel's own address, while other
  // contexts go under blob/.
  EXPECT_EQ(BLOBFile(root().string(), std::string("channel.lobby"), "a.png").getURL(), base + "channel/lobby/blob/a.png");
  // In the address a space becomes a plus sign, and below ä becomes its two UTF-8 bytes, C3 and
  // A4, percent-encoded.
  EXPECT_EQ(BLOBFile(root().string(), std::string("photos"), "my pic.png").getURL(), base + "blob/photos/my+pic.png");
  EXPECT_EQ(BLOBFile(root().string(), std::nullopt, "ä.png").getURL(), base + "blob/%C3%A4.png");

  auto channel = ZephlinkChannel::getChannel(prefix);
  EXPECT_EQ(channel->getBlobFolder(), (root() / ("channel." + prefix)).string());
  EXPECT_FALSE(fs::exists(root() / ("channel." + prefix)));  // asking makes no folder
  EXPECT_TRUE(channel->getBlobs().empty());
}

}  // namespace
}  // namespace zephlink
