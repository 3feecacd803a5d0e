/*
 * Takes blobs in as numbered chunks of Base64, joins them in memory and writes each finished one
 * into a folder under the blob root; it also sends blobs out in chunks from a background task. One
 * process-wide Store holds the settings, pending uploads, folder counts and clock behind a single
 * mutex. handleBlobData moves an upload through begin, append and finish under that lock, then
 * releases it to make the folder, save the file and announce the result. The sweeps and
 * dropUploadsOf give back what abandoned uploads and idle folders hold against the caps.
 */
#include "zephlink/BLOBManager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>

#include <QByteArray>
#include <QMimeDatabase>
#include <QSaveFile>

#include "platform/threads/TaskRunner.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/server/ZephlinkServer.h"

namespace zephlink {

namespace fs = std::filesystem;
namespace json = brelvox::json;

namespace {

// The sender comes first in the ordering, so one sender's uploads lie side by side in the map;
// dropUploadsOf depends on that to walk them as a range.
struct UploadKey {
  std::string sender;
  std::string folder;
  std::string name;
  bool operator<(const UploadKey& o) const { return std::tie(sender, folder, name) < std::tie(o.sender, o.folder, o.name); }
};

// next is the chunk number expected next, counted from 1, and of is the total fixed by the first
// chunk. address is kept here so that the counts are later taken from the same address they were
// added to.
struct Upload {
  std::string buffer;
  int64_t next = 1;
  int64_t of = 0;
  int64_t lastChunkAt = 0;
  std::string address;
};

size_t countOf(const std::map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Stops at zero, since the size_t would otherwise wrap to a huge count, and removes entries that
// reach it, so senders and addresses that are gone leave nothing behind in the maps.
void countDown(std::map<std::string, size_t>& counts, const std::string& key, size_t by = 1) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  it->second -= std::min(by, it->second);
  if (it->second == 0) counts.erase(it);
}

constexpr std::string_view kChannelContext = "channel.";

bool isChannelFolder(const std::string& name) { return name.starts_with(kChannelContext); }

// The key's strings count as well as the buffer, so an upload with long names and no data still
// weighs on the caps. begin and erase both use this sum, which keeps the totals balanced.
size_t heldBy(const UploadKey& key, const Upload& upload) {
  return key.sender.size() + key.folder.size() + key.name.size() + upload.buffer.size();
}

// The methods here take no lock; their callers hold mutex. Whenever it is released, heldBytes
// equals the sum of heldBy over uploads, and the per-sender and per-address maps split that same
// total. Change uploads through begin, append, finish and erase, or the totals drift from the map.
struct Store {
  std::mutex mutex;
  Json settings = Json::object();
  std::optional<std::string> root;
  std::map<UploadKey, Upload> uploads;
  // Kept as uploads change, so that no chunk has to walk every pending upload.
  size_t heldBytes = 0;
  std::map<std::string, size_t> uploadsPerSender;
  std::map<std::string, size_t> uploadsPerAddress;
  std::map<std::string, size_t> bytesPerSender;
  std::map<std::string, size_t> bytesPerAddress;
  // Folders under the root, counted once when first needed and then kept.
  std::optional<size_t> folderCount;
  // Set and reset together with folderCount, which is why refusalOfFolder reads it after testing
  // folderCount alone.
  std::optional<size_t> contextFolderCount;
  // Context folders made since the count, by the address that made them.
  std::map<std::string, std::string> folderMaker;
  std::map<std::string, size_t> foldersPerAddress;
  brelvox::Clock clock = brelvox::systemClock();
  int servedPort = 0;

  using Entry = std::map<UploadKey, Upload>::iterator;
  // A first chunk sent again starts the upload over: the old entry is erased with its counts
  // before the new one is added, so nothing is counted twice.
  Entry begin(const UploadKey& key, const std::string& address, int64_t of, int64_t time) {
    if (auto held = uploads.find(key); held != uploads.end()) erase(held);
    auto it = uploads.emplace(key, Upload{"", 1, of, time, address}).first;
    count(it, heldBy(key, it->second));
    ++uploadsPerSender[key.sender];
    ++uploadsPerAddress[address];
    return it;
  }
  void count(Entry it, size_t bytes) {
    heldBytes += bytes;
    bytesPerSender[it->first.sender] += bytes;
    bytesPerAddress[it->second.address] += bytes;
  }
  void uncount(Entry it, size_t bytes) {
    heldBytes -= bytes;
    countDown(bytesPerSender, it->first.sender, bytes);
    countDown(bytesPerAddress, it->second.address, bytes);
  }
  void append(Entry it, const std::string& data) {
    it->second.buffer += data;
    count(it, data.size());
  }
  // The moved-out buffer is uncounted by its own size first, and erase then uncounts what is left,
  // the key. With a 20-byte key and a 1000-byte buffer, 1000 bytes go here and 20 in erase.
  // Without the clear and the separate uncount, the data would stay in the totals.
  std::string finish(Entry it) {
    std::string complete = std::move(it->second.buffer);
    it->second.buffer.clear();
    uncount(it, complete.size());
    erase(it);
    return complete;
  }
  // The counts are taken down before the entry is erased, because they are read from the entry
  // itself.
  void erase(Entry it) {
    uncount(it, heldBy(it->first, it->second));
    countDown(uploadsPerSender, it->first.sender);
    countDown(uploadsPerAddress, it->second.address);
    uploads.erase(it);
  }
  // Why data may not be added to the upload; empty when it may.
  std::string refusalOfBytes(Entry it, size_t data) const {
    // The limits are inclusive: data that brings a total exactly to its limit is accepted. This
    // first one looks at the buffer alone, while the three below also include the key bytes of
    // pending uploads.
    if (it->second.buffer.size() + data > BLOBManager::kMaxUploadBytes)
      return "it is larger than " + std::to_string(BLOBManager::kMaxUploadBytes) + " bytes";
    // Many uploads at once, each under its own limit, must not hold memory without end either.
    if (heldBytes + data > BLOBManager::kMaxBufferedBytes)
      return "uploads in progress hold more than " + std::to_string(BLOBManager::kMaxBufferedBytes) + " bytes";
    if (countOf(bytesPerAddress, it->second.address) + data > BLOBManager::kMaxBufferedBytesPerAddress)
      return "uploads in progress from its address hold more than " +
             std::to_string(BLOBManager::kMaxBufferedBytesPerAddress) + " bytes";
    if (countOf(bytesPerSender, it->first.sender) + data > BLOBManager::kMaxBufferedBytesPerSender)
      return "uploads in progress of its sender hold more than " +
             std::to_string(BLOBManager::kMaxBufferedBytesPerSender) + " bytes";
    return {};
  }
  // Why a new upload of this sender from this address may not start now; empty when it may.
  std::string refusalOfNew(const std::string& sender, const std::string& address) const {
    if (uploads.size() >= BLOBManager::kMaxPendingUploads)
      return "more than " + std::to_string(BLOBManager::kMaxPendingUploads) + " uploads are in progress";
    if (countOf(uploadsPerSender, sender) >= BLOBManager::kMaxPendingUploadsPerSender)
      return "its sender has " + std::to_string(BLOBManager::kMaxPendingUploadsPerSender) + " uploads in progress";
    if (countOf(uploadsPerAddress, address) >= BLOBManager::kMaxPendingUploadsPerAddress)
      return "its address has " + std::to_string(BLOBManager::kMaxPendingUploadsPerAddress) + " uploads in progress";
    return {};
  }
  // Does nothing once a count exists or while there is no root. After that countFolder and
  // uncountFolder keep the numbers current, until forgetFolderCount makes the next caller read the
  // disk again.
  void countFolders() {
    if (folderCount || !root) return;
    size_t count = 0;
    size_t contexts = 0;
    std::error_code ec;
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      ++count;
      if (!isChannelFolder(it->path().filename().string())) ++contexts;
    }
    folderCount = count;
    contextFolderCount = contexts;
  }
  void forgetFolderCount() {
    folderCount.reset();
    contextFolderCount.reset();
  }
  // Why address may not make another folder of this kind; empty when it may.
  std::string refusalOfFolder(bool channelFolder, const std::string& address) {
    // Channel folders are held to the total cap alone. Other context folders must also fit their
    // own cap and that of the address making them, so they can be refused while channel folders
    // are still allowed.
    countFolders();
    if (!folderCount) return {};
    if (*folderCount >= BLOBManager::kMaxContextFolders)
      return "the store holds " + std::to_string(BLOBManager::kMaxContextFolders) + " folders";
    if (channelFolder) return {};
    if (*contextFolderCount >= BLOBManager::kMaxFoldersOfContexts)
      return "the store holds " + std::to_string(BLOBManager::kMaxFoldersOfContexts) + " context folders";
    if (countOf(foldersPerAddress, address) >= BLOBManager::kMaxContextFoldersPerAddress)
      return "its address has made " + std::to_string(BLOBManager::kMaxContextFoldersPerAddress) + " folders";
    return {};
  }
  void countFolder(const std::string& folder, bool channelFolder, const std::string& address) {
    if (folderCount) ++*folderCount;
    if (channelFolder) return;
    if (contextFolderCount) ++*contextFolderCount;
    folderMaker[folder] = address;
    ++foldersPerAddress[address];
  }
  // folderMaker knows just the folders made since the maps were last cleared. A folder found on
  // disk has no maker here, so removing it lowers the folder counts but no address's count.
  void uncountFolder(const std::string& folder, bool channelFolder) {
    if (folderCount && *folderCount > 0) --*folderCount;
    if (channelFolder) return;
    if (contextFolderCount && *contextFolderCount > 0) --*contextFolderCount;
    if (auto maker = folderMaker.find(folder); maker != folderMaker.end()) {
      countDown(foldersPerAddress, maker->second);
      folderMaker.erase(maker);
    }
  }
};

Store& store() {
  static Store s;
  return s;
}

// Takes the store's mutex, which is not recursive, so call it before locking; the upload handler
// and both sweeps do. The clock is copied under the lock and called outside it, so a clock set by
// setClock runs without the mutex held.
int64_t now() {
  brelvox::Clock clock;
  {
    std::lock_guard lock(store().mutex);
    clock = store().clock;
  }
  return clock();
}

// The closing check decides, not the result of create_directory, so a folder that someone else
// made in between counts as success. One level is made; a missing parent gives false.
bool makeFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) fs::create_directory(folder, ec);
  return fs::is_directory(folder, ec);
}

// Makes the folder of an upload about to be stored, counted under the caps of its kind and its
// maker's address. Empty when it is there; otherwise why not.
std::string makeContextFolder(const std::string& folder, const std::string& address) {
  // One lock covers the check, the caps, the creation and the counting. Otherwise two uploads
  // could both see the last free place and both make a folder.
  auto& s = store();
  std::lock_guard lock(s.mutex);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    // Marked as used under the lock, so that the sweep leaves it to the blob about to be saved.
    fs::last_write_time(folder, fs::file_time_type::clock::now(), ec);
    return {};
  }
  const bool channelFolder = isChannelFolder(fs::path(folder).filename().string());
  if (std::string refused = s.refusalOfFolder(channelFolder, address); !refused.empty()) return refused;
  if (!makeFolder(folder)) return "its folder cannot be made";
  s.countFolder(folder, channelFolder, address);
  return {};
}

// The prefixes keep a connection id from matching a session's memory address. Uploads without a
// session share the empty sender. dropUploadsOf finds a session's uploads by computing this again,
// so it must still give the same text as when the chunks came in.
std::string senderOf(const ZephlinkSession* session) {
  if (!session) return "";
  if (auto id = session->getConnectionId()) return "id:" + *id;
  return "at:" + std::to_string(reinterpret_cast<uintptr_t>(session));
}

struct Destination {
  std::string folder;
  std::optional<std::string> context;
  // Set when the sender may not store there, saying why.
  std::string refused;
};

// False for a channel that does not exist, so a session cannot create a blob folder for a channel
// nobody has opened.
bool isMemberOf(const std::string& channelName, const ZephlinkSession* sender) {
  auto channel = ZephlinkChannel::findChannel(channelName);
  return channel && channel->hasMember(sender);
}

// Where an upload goes: its context's folder, else its channel's blob folder. nullopt: a name that is
// not a plain name, which stores nothing. Folders are not made here.
std::optional<Destination> destinationOf(const ZephlinkMessage& message, const std::string& root,
                                         const ZephlinkSession* sender) {
  // Three cases: an empty context means the root itself; a context "docs" means the folder docs;
  // no context with the channel "news" becomes the context "channel.news". Sending "channel.news"
  // as the context yields the same folder and the same membership check. With neither context nor
  // channel it throws, which handleBlobData passes on to its caller.
  auto context = message.findMeta("context") ? json::readString(*message.findMeta("context")) : std::nullopt;
  std::optional<std::string> channelName;
  if (context) {
    if (context->empty()) return Destination{root, context, {}};
    if (!isPlainName(*context)) return std::nullopt;
    // A context naming a channel's blob folder is that channel, whichever way it is named.
    if (context->starts_with(kChannelContext)) channelName = context->substr(kChannelContext.size());
  } else {
    channelName = message.getChannel();
    if (!channelName) throw std::invalid_argument("A blob upload needs a context or a channel");
    if (!isPlainName(*channelName)) return std::nullopt;
    context = std::string(kChannelContext) + *channelName;
  }
  Destination destination{(fs::path(root) / *context).string(), context, {}};
  // A channel's blobs are announced to it and served as its own: only its members may put one there.
  if (channelName && sender && !isMemberOf(*channelName, sender))
    destination.refused = "the sender is not a member of the channel " + *channelName;
  return destination;
}

void replyError(const ZephlinkSessionPtr& session, const ZephlinkMessage& chunk, const std::string& name,
                const std::string& reason) {
  if (!session) return;
  ZephlinkMessage reply;
  reply.setType("error");
  reply.setRef(chunk);
  // For the uploader alone: on a relay link the chunk's source is the member behind it.
  auto uploader = chunk.getSourceId();
  reply.setTargetId(uploader ? uploader : session->getConnectionId());
  reply.setChannel(chunk.getChannel());
  reply.setMetaField("name", Json(name));
  reply["text"] = "Blob upload of " + name + " dropped: " + reason;
  session->send(std::move(reply));
}

}  // namespace

// Settings that are given replace the old ones and start the folder bookkeeping afresh, while
// pending uploads stay. Called without settings, as at the start of uploads and fetches, it merely
// tries again to make the root if that has not succeeded yet.
void BLOBManager::init(const std::optional<Json>& settings) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (settings && settings->is_object()) {
    s.settings = *settings;
    s.root.reset();
    s.forgetFolderCount();
    s.folderMaker.clear();
    s.foldersPerAddress.clear();
  }
  if (!s.root) {
    fs::path root = json::getString(s.settings, "blobStorageRoot", "./blob/");
    if (makeFolder(root)) s.root = root.string();
  }
}

Json BLOBManager::getSettings() {
  std::lock_guard lock(store().mutex);
  return store().settings;
}

std::optional<std::string> BLOBManager::getBlobRoot() {
  std::lock_guard lock(store().mutex);
  return store().root;
}

// Both names must pass isPlainName before they are joined to the root. nullopt means that no path
// could be formed; a returned file need not exist.
std::optional<BLOBFile> BLOBManager::resolveBlob(const std::optional<std::string>& context, const std::string& name) {
  auto root = getBlobRoot();
  if (!root || !isPlainName(name)) return std::nullopt;
  if (!context || context->empty()) return BLOBFile(*root, context, name);
  if (!isPlainName(*context)) return std::nullopt;
  // Looking a blob up makes no folder: folders are made only for uploads that are stored.
  return BLOBFile((fs::path(*root) / *context).string(), context, name);
}

bool BLOBManager::blobExists(const std::optional<std::string>& context, const std::string& name) {
  auto file = resolveBlob(context, name);
  return file && file->exists();
}


// Handles one chunk. Messages lacking a needed field, or with names that are not plain, are
// dropped in silence, while refusals are answered with an error. The chunk is judged and stored
// under the lock; when the last one arrives, the joined text leaves the store and the disk work
// follows outside it.
void BLOBManager::handleBlobData(const ZephlinkSessionPtr& session, const ZephlinkMessage& message) {
  init();
  for (const char* key : {"i", "of", "data", "name"})
    if (!message.hasMetaField(key)) return;
  const Json& meta = message.meta();
  int64_t i = json::getInt(meta, "i", 0);
  int64_t of = json::getInt(meta, "of", 0);
  std::string name = json::getString(meta, "name", "");
  std::string data = json::getString(meta, "data", "");
  auto root = getBlobRoot();
  if (!root || !isPlainName(name)) return;
  if (name.size() > kMaxNameBytes) {
    replyError(session, message, name.substr(0, 64), "its name is longer than " + std::to_string(kMaxNameBytes) + " bytes");
    return;
  }
  auto destination = destinationOf(message, *root, session.get());
  if (!destination) return;
  if (!destination->refused.empty()) {
    replyError(session, message, name, destination->refused);
    return;
  }

  auto& s = store();
  int64_t time = now();
  const std::string address = session ? session->getRemoteIP().value_or("") : "";
  std::string complete;
  std::string refused;
  {
    std::lock_guard lock(s.mutex);
    UploadKey key{senderOf(session.get()), destination->folder, name};
    auto it = s.uploads.find(key);
    // Chunk 1 opens an upload. The caps on new uploads are skipped when the key is already
    // pending, since begin replaces that entry and the number of uploads does not grow.
    if (i == 1 && of >= 1) {
      if (it == s.uploads.end()) refused = s.refusalOfNew(key.sender, address);
      if (refused.empty()) it = s.begin(key, address, of, time);
    }
    // The order of the tests matters: the second one rules out a missing upload before
    // refusalOfBytes reads the entry. If an upload of 3 chunks has next at 2 and chunk 3 arrives,
    // it is out of order.
    auto problem = [&]() -> std::string {
      std::string chunk = "chunk " + std::to_string(i) + " of " + std::to_string(of);
      if (of < 1 || i < 1 || i > of) return chunk + " is not a chunk of it";
      if (it == s.uploads.end() || it->second.next != i || it->second.of != of) return chunk + " came out of order";
      return s.refusalOfBytes(it, data.size());
    };
    if (refused.empty()) refused = problem();
    if (!refused.empty()) {
      // A refusal drops the whole upload, not just this chunk, so the sender has to begin again at
      // chunk 1.
      if (it != s.uploads.end()) s.erase(it);
    } else {
      s.append(it, data);
      it->second.next = i + 1;
      it->second.lastChunkAt = time;
      if (i == of) complete = s.finish(it);
    }
  }
  if (!refused.empty()) {
    replyError(session, message, name, refused);
    return;
  }
  if (i != of) return;
  // The folder is made only now, so an upload that is never finished leaves none behind. The
  // store's lock must be free here, because makeContextFolder takes it.
  if (std::string folderRefused = makeContextFolder(destination->folder, address); !folderRefused.empty()) {
    replyError(session, message, name, folderRefused);
    return;
  }

  BLOBFile file(destination->folder, destination->context, name);
  saveBase64Blob(file, complete);
  ZephlinkMessage reply;
  reply.setType("blob");
  reply.mergeZephlinkMeta(file.toJSONObject());
  reply.setRef(message);
  auto named = message.getChannel();
  auto channel = message.hasMetaField("channel") && named ? ZephlinkChannel::findChannel(*named) : nullptr;
  // Announced only where the uploader is a member; naming a channel is no way to speak in it.
  if (channel && (!session || channel->hasMember(session.get()))) {
    reply.setChannel(message.getChannel());
    channel->onMessage(nullptr, reply);
  } else if (session) {
    session->send(std::move(reply));
  }
}

// A blob that cannot be found is answered with one message saying "exists" is false. Otherwise the
// reply comes as chunks from another thread, usually after this method has returned.
void BLOBManager::fetchBlob(const ZephlinkSessionPtr& session, const ZephlinkMessage& request) {
  init();
  std::string name = json::getString(request.meta(), "name", "");
  std::string context = json::getString(request.meta(), "context", "");
  auto file = resolveBlob(context, name);
  if (!file || !file->exists()) {
    ZephlinkMessage reply;
    reply.setType("blob");
    reply.setRef(request);
    reply.setMetaField("name", Json(name));
    reply.setMetaField("context", Json(context));
    reply.setChannel(request.getChannel());
    reply.setMetaField("exists", false);
    if (session) session->send(std::move(reply));
    return;
  }
  transmitBlobChunks(session, name, context, file->getBase64StringBuffer(), &request);
}

void BLOBManager::transmitBlobChunks(const ZephlinkSessionPtr& session, const std::string& name,
                                     const std::optional<std::string>& context, std::string text,
                                     const ZephlinkMessage* request) {
  if (!session || text.empty()) return;
  // Copied out here because the task may outlive the request that the pointer refers to.
  std::optional<std::string> ref = request ? request->getMsgId() : std::nullopt;
  brelvox::TaskRunner::shared().run("BLOBManager.transmitBlobChunks", [session, name, context, ref,
                                                                        text = std::move(text)] {
    // Rounds up: if kChunkSize were 1000, a text of 2500 characters would make 3 chunks of 1000,
    // 1000 and 500. Chunks count from 1, as handleBlobData expects, hence the i - 1 in the offset.
    size_t of = (text.size() + kChunkSize - 1) / kChunkSize;
    for (size_t i = 1; i <= of; ++i) {
      ZephlinkMessage chunk;
      chunk.setType("blob");
      chunk.setMetaField("name", Json(name));
      if (context) chunk.setMetaField("context", Json(*context));
      chunk.setMetaField("i", static_cast<int64_t>(i));
      chunk.setMetaField("of", static_cast<int64_t>(of));
      chunk.setMetaField("data", Json(text.substr((i - 1) * kChunkSize, kChunkSize)));
      // The last chunk alone carries the reference, so the message that answers the request is
      // also the one that completes the blob.
      if (i == of && ref) chunk.setMetaField("ref", Json(*ref));
      session->send(std::move(chunk));
    }
  });
}

void BLOBManager::sendBlob(const ZephlinkSessionPtr& session, const std::string& name,
                           const std::optional<std::string>& context, const std::string& contentType,
                           const std::string& bytes) {
  QByteArray encoded = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
  transmitBlobChunks(session, name, context, "data:" + contentType + ";base64," + encoded.toStdString(), nullptr);
}

// Accepts a data URL or bare Base64: everything up to the first comma is skipped, and without a
// comma the whole text is decoded. Decoding is finished before the file is opened, so bad Base64
// leaves an existing blob as it was.
bool BLOBManager::saveBase64Blob(const BLOBFile& file, const std::string& dataUrl) {
  size_t comma = dataUrl.find(',');
  std::string base64 = comma == std::string::npos ? dataUrl : dataUrl.substr(comma + 1);
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
  // QSaveFile writes to a temporary file, and commit moves it over the target. Readers find the
  // old blob or the complete new one, and a short write that is cancelled changes neither.
  QSaveFile out(QString::fromStdString(file.getPath()));
  if (!out.open(QIODevice::WriteOnly)) return false;
  if (out.write(decoded.decoded) != decoded.decoded.size()) {
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

// The table wins over Qt's MIME database, and matching ignores case: "Photo.JPG" gives image/jpeg.
// "a.tar.gz" does not end in ".tar", so it goes on to the database, which is asked by name alone
// and does not open the file.
std::string BLOBManager::getContentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".txt", "text/plain"},
      {".css", "text/css"},          {".js", "text/javascript"},     {".jpg", "image/jpeg"},
      {".jpe", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".png", "image/png"},         {".bmp", "image/x-ms-bmp"},     {".mp3", "audio/mpeg3"},
      {".zip", "application/zip"},   {".pdf", "application/pdf"},    {".xml", "text/xml"},
      {".mid", "audio/midi"},        {".midi", "audio/midi"},        {".tar", "application/x-tar"},
      {".ico", "image/x-icon"},      {".avi", "video/x-msvideo"},    {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"},  {".mov", "video/quicktime"},    {".wmv", "video/x-ms-wmv"},
      {".3gp", "video/3gpp"},
  };
  QString lower = QString::fromStdString(name).toLower();
  for (const auto& [ending, type] : kTypes)
    if (lower.endsWith(QLatin1String(ending))) return type;
  static const QMimeDatabase database;
  QString type = database.mimeTypeForFile(lower, QMimeDatabase::MatchExtension).name();
  return type.isEmpty() ? "application/octet-stream" : type.toStdString();
}

// Parameters and case are removed first, so "Text/HTML; charset=utf-8" matches text/html. The
// "+xml" ending covers types outside the list, such as image/svg+xml.
bool BLOBManager::isActiveContentType(const std::string& contentType) {
  QString type = QString::fromStdString(contentType).toLower().section(';', 0, 0).trimmed();
  static const QStringList kActive = {"text/html", "application/xhtml+xml", "text/xml", "application/xml",
                                      "text/javascript", "application/javascript", "application/x-javascript",
                                      "text/xsl", "application/ecmascript", "text/ecmascript"};
  return kActive.contains(type) || type.endsWith("+xml");
}

void BLOBManager::setServedPort(int port) {
  std::lock_guard lock(store().mutex);
  store().servedPort = port;
}

// An integer port in the settings comes first, then the port reported through setServedPort if it
// is positive, then kDefaultPort.
int BLOBManager::urlPort() {
  std::lock_guard lock(store().mutex);
  if (const Json* port = json::find(store().settings, "port"); port && port->is_number_integer()) return port->get<int>();
  return store().servedPort > 0 ? store().servedPort : kDefaultPort;
}

void BLOBManager::sweepStaleUploads() {
  int64_t time = now();
  auto& s = store();
  std::lock_guard lock(s.mutex);
  for (auto it = s.uploads.begin(); it != s.uploads.end();) {
    // The iterator moves on before the erase, which invalidates just the erased entry of a map.
    // lastChunkAt is renewed by each accepted chunk, so a slow upload survives as long as no
    // single gap exceeds kStaleUploadMs.
    auto entry = it++;
    if (time - entry->second.lastChunkAt > kStaleUploadMs) s.erase(entry);
  }
}

namespace {

// When the folder last changed, in ms since the epoch: a blob stored is written beside its name and
// moved into place, which changes the folder. nullopt when unreadable.
std::optional<int64_t> lastChangeMillis(const fs::path& folder) {
  std::error_code ec;
  auto changed = fs::last_write_time(folder, ec);
  if (ec) return std::nullopt;
  auto system = std::chrono::file_clock::to_sys(changed);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

}  // namespace

// Holds the lock from the first check to the last removal. An upload finishing meanwhile waits in
// makeContextFolder, then either finds its folder still there or makes it again.
void BLOBManager::sweepFolders() {
  const int64_t time = now();
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.root) return;
  std::set<std::string> inUse;
  // Folders that pending uploads are headed for are spared. The comparison as text works because
  // both sides are the root joined with the folder's name.
  for (const auto& [key, upload] : s.uploads) inUse.insert(key.folder);
  std::error_code ec;
  // The paths are collected first, since removing entries while a directory_iterator runs leaves
  // it unspecified whether it still reports them.
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(*s.root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  for (const auto& folder : folders) {
    if (inUse.count(folder.string())) continue;
    auto written = lastChangeMillis(folder);
    if (!written) continue;
    const bool empty = fs::is_empty(folder, ec);
    const bool channelFolder = isChannelFolder(folder.filename().string());
    // An empty folder may be one just made for an upload about to be saved in it.
    const bool idleEmpty = empty && time - *written > kEmptyFolderGraceMs;
    // A channel folder goes only when it is empty and past the grace time. Another context folder
    // also goes, with the blobs in it, once it has been unchanged for longer than kUnusedFolderMs.
    const bool unused = !channelFolder && time - *written > kUnusedFolderMs;
    if (!idleEmpty && !unused) continue;
    fs::remove_all(folder, ec);
    // Still needed although the counts are forgotten below: it gives the folder back to its
    // maker's address, which a recount from the disk does not do.
    if (!ec) s.uncountFolder(folder.string(), channelFolder);
  }
  // Whatever else changed the tree meanwhile, the next folder made counts from the disk again.
  s.forgetFolderCount();
}

size_t BLOBManager::folderCount() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.countFolders();
  return s.folderCount.value_or(0);
}

void BLOBManager::dropUploadsOf(const ZephlinkSession* session) {
  const std::string sender = senderOf(session);
  auto& s = store();
  std::lock_guard lock(s.mutex);
  // Empty folder and name sort before all others, so lower_bound lands on this sender's first
  // upload, and the loop ends at the next sender.
  for (auto it = s.uploads.lower_bound(UploadKey{sender, "", ""}); it != s.uploads.end() && it->first.sender == sender;)
    s.erase(it++);
}

// Includes the key bytes of pending uploads, so it is above zero even before any data has been
// added.
size_t BLOBManager::pendingBytes() {
  std::lock_guard lock(store().mutex);
  return store().heldBytes;
}

size_t BLOBManager::pendingUploadCount() {
  std::lock_guard lock(store().mutex);
  return store().uploads.size();
}

// An empty clock restores the system clock, so now() has a function it can call.
void BLOBManager::setClock(brelvox::Clock clock) {
  std::lock_guard lock(store().mutex);
  store().clock = clock ? std::move(clock) : brelvox::systemClock();
}

}  // namespace zephlink
