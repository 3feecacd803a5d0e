#include "zephlink/server/ConnectionIdClaims.h"

#include <map>
#include <mutex>

#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkRemoteSession.h"

namespace zephlink {

namespace {

struct Claims {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<ZephlinkSession>> holders;
};

Claims& claims() {
  static Claims c;
  return c;
}

bool heldByAnother(const ZephlinkSessionPtr& holder, const ZephlinkSession* session) {
  return holder && holder.get() != session && holder->isConnected();
}

}  // namespace

bool ConnectionIdClaims::claim(const std::string& id, const ZephlinkSessionPtr& session) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  if (auto it = c.holders.find(id); it != c.holders.end() && heldByAnother(it->second.lock(), session.get()))
    return false;
  for (const auto& channel : ZephlinkChannel::getChannels())
    if (heldByAnother(channel->findMemberById(id), session.get())) return false;
  if (ZephlinkRemoteSession::isInitialized() && heldByAnother(ZephlinkRemoteSession::findRemoteSession(id), session.get()))
    return false;
  // Claims of sessions that are gone are dropped here, so the map holds only live ones and this call.
  std::erase_if(c.holders, [](const auto& entry) { return entry.second.expired(); });
  c.holders[id] = session;
  return true;
}

void ConnectionIdClaims::release(const std::string& id, const ZephlinkSession* session) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  if (auto it = c.holders.find(id); it != c.holders.end() && it->second.lock().get() == session) c.holders.erase(it);
}

}  // namespace zephlink
