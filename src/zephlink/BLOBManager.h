#pragma once
// The blob store: named files that travel between sessions as data URL texts cut into chunks of type
// "blob", kept in a folder tree (one folder per context, "channel." + name per channel).
//
// Uploads in progress are kept per sender, folder and name. Their chunks must come in order (i = the
// previous i + 1, the same "of"); an upload that goes out of order or past kMaxUploadBytes is dropped
// with an error reply to its uploader, and one that got no chunk for kStaleUploadMs is dropped at the
// next sweep (the channel tracker's tick), as are those of a connection that goes. Names and data
// together count towards kMaxBufferedBytes, and the bytes and the number of uploads in progress are
// capped in all, per sender and per address, so that one peer leaves room to the others.
//
// Folders are made only for uploads that are stored, under a cap: a context folder counts against the
// address that made it, and part of the cap is kept for channel folders, which only members make. An
// empty folder, and a context folder nothing was stored in for kUnusedFolderMs, are removed by the
// folder sweep; the count is taken from the disk on first use, so it stays true across restarts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/json/Json.h"
#include "zephlink/BLOBFile.h"
#include "zephlink/ZephlinkSession.h"

namespace zephlink {

class BLOBManager {
 public:
  static constexpr size_t kChunkSize = 4096;
  // All partial uploads together, whoever sends them.
  static constexpr size_t kMaxBufferedBytes = size_t{256} * 1024 * 1024;
  // One address, however many connections it opens, leaves the rest to others; one upload fits.
  static constexpr size_t kMaxBufferedBytesPerAddress = kMaxBufferedBytes / 8;
  static constexpr size_t kMaxBufferedBytesPerSender = kMaxBufferedBytesPerAddress;
  static constexpr size_t kMaxUploadBytes = kMaxBufferedBytesPerAddress;
  static constexpr int64_t kStaleUploadMs = 10 * 60 * 1000;
  static constexpr size_t kMaxPendingUploads = 256;
  static constexpr size_t kMaxPendingUploadsPerAddress = kMaxPendingUploads / 16;
  static constexpr size_t kMaxPendingUploadsPerSender = kMaxPendingUploadsPerAddress;
  // Folders under the root (one per context or channel that stored a blob).
  static constexpr size_t kMaxContextFolders = 1024;
  // Of them, what context folders may take: the rest stays for channel folders.
  static constexpr size_t kMaxFoldersOfContexts = kMaxContextFolders * 3 / 4;
  static constexpr size_t kMaxContextFoldersPerAddress = kMaxFoldersOfContexts / 16;
  static constexpr int64_t kUnusedFolderMs = int64_t{7} * 24 * 60 * 60 * 1000;
  static constexpr int64_t kEmptyFolderGraceMs = 60 * 1000;
  // How often the relay runs the folder sweep.
  static constexpr int64_t kFolderSweepMs = 60 * 1000;
  // No file system here takes a longer file name.
  static constexpr size_t kMaxNameBytes = 255;
  static constexpr int kDefaultPort = 6144;

  BLOBManager() = delete;

  // Given settings replace the store's ("blobStorageRoot", "port", "apiMountPath", "fullApiMountPath");
  // the root folder is made (one level) when missing.
  static void init(const std::optional<Json>& settings = std::nullopt);
  static Json getSettings();
  static std::optional<std::string> getBlobRoot();
  // The file for (context, name); none or "" as context is the root. None for names that are not plain.
  static std::optional<BLOBFile> resolveBlob(const std::optional<std::string>& context, const std::string& name);
  static bool blobExists(const std::optional<std::string>& context, const std::string& name);

  // Takes one upload chunk from session. A chunk that names neither context nor channel throws.
  static void handleBlobData(const ZephlinkSessionPtr& session, const ZephlinkMessage& message);
  // Answers a download request: the file in chunks, or one reply with "exists" false.
  static void fetchBlob(const ZephlinkSessionPtr& session, const ZephlinkMessage& request);
  // Sends text to session in chunks of kChunkSize characters, in order, on a thread of its own; the
  // last chunk carries "ref" = the request's id.
  static void transmitBlobChunks(const ZephlinkSessionPtr& session, const std::string& name,
                                 const std::optional<std::string>& context, std::string text,
                                 const ZephlinkMessage* request);
  static void sendBlob(const ZephlinkSessionPtr& session, const std::string& name,
                       const std::optional<std::string>& context, const std::string& contentType,
                       const std::string& bytes);
  static std::string loadBase64Blob(const BLOBFile& file) { return file.getBase64StringBuffer(); }
  // Decodes the Base64 after the first "," and writes the bytes as the file's whole content; on any
  // failure nothing is written.
  static bool saveBase64Blob(const BLOBFile& file, const std::string& dataUrl);
  static std::string getContentTypeFor(const std::string& name);
  // Whether a browser would run content of this type as script or a page (HTML, SVG, XML, JavaScript).
  static bool isActiveContentType(const std::string& contentType);
  // The port the relay serves on, for blob URLs whose settings name none.
  static void setServedPort(int port);

  static size_t pendingUploadCount();
  // Bytes held by uploads in progress, names included.
  static size_t pendingBytes();
  // Ends the uploads in progress of a session that goes.
  static void dropUploadsOf(const ZephlinkSession* session);
  // Drops uploads that got no chunk for kStaleUploadMs.
  static void sweepStaleUploads();
  // Removes empty folders and context folders unused for kUnusedFolderMs (by the clock of setClock
  // against the files' times), and counts the folders again.
  static void sweepFolders();
  // Folders under the root, as counted.
  static size_t folderCount();
  // The port blob URLs name: the settings' "port", else the one served on, else kDefaultPort.
  static int urlPort();
  // Test seam: the clock behind the age of uploads in progress.
  static void setClock(brelvox::Clock clock);
};

}  // namespace zephlink
