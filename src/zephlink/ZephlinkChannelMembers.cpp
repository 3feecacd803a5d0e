// A channel's members, their announcements and the delivery of messages to many of them.
#include <algorithm>
#include <atomic>

#include "platform/Log.h"
#include "platform/threads/WorkerPool.h"
#include "zephlink/ZephlinkChannel.h"
#include "zephlink/ZephlinkRemoteSession.h"
#include "zephlink/ZephlinkSessionBase.h"
#include "zephlink/util/JSONTools.h"

namespace zephlink {

namespace {

// Keeps the channel's members in join order, indexed by connection id and by session, with the
// root members also held in a list of their own. Joins, leaves and replacements change all of
// these under membersMutex_, while the fan-outs walk a copy, or the root list of that moment,
// after the mutex is released. A join or leave is first listed or unlisted, then broadcast as a
// ConnectionStatus, then told to the channel listeners, the last two still under membershipLock_.
// A replacement swaps the session in place and announces nothing.
ZephlinkMessage connectionStatus(const std::string& channel, ZephlinkSession& member, bool connected,
                                 bool withProperties = true) {
  ZephlinkMessage status;
  status.setSourceId(member.getConnectionId());
  status.setChannel(channel);
  status.setType("ConnectionStatus");
  status.setMetaField("connected", connected);
  if (auto ip = member.getRemoteIP()) status.setMetaField("remoteIP", Json(*ip));
  if (!withProperties)
    status.setMetaField("propertiesWithheld", true);
  else if (auto properties = member.getProperties())
    status.setMetaField("properties", Json(*properties));
  return status;
}

// A ZephlinkSessionBase reports its own byte count. Another kind of session is measured by
// serialising its properties, and one without properties counts as 0.
size_t propertyBytesOf(ZephlinkSession& member) {
  if (const auto* base = dynamic_cast<const ZephlinkSessionBase*>(&member)) return base->propertyBytes();
  auto properties = member.getProperties();
  return properties ? properties->dump().size() : 0;
}

}  // namespace

// Copies the whole list under the mutex, so the cost grows with the membership, but the caller can
// then send or call sessions without holding the lock.
std::shared_ptr<const ZephlinkChannel::MemberList> ZephlinkChannel::members() const {
  auto list = std::make_shared<MemberList>();
  std::lock_guard lock(membersMutex_);
  list->reserve(memberOrder_.size());
  list->assign(memberOrder_.begin(), memberOrder_.end());
  return list;
}

// The caller must hold membersMutex_. A new list is built because a broadcast may still be walking
// the old one. With roots A and B, left A and joined C, the result is B, C.
void ZephlinkChannel::publishRootsLocked(const ZephlinkSessionPtr& left, const Member* joined) {
  auto roots = std::make_shared<MemberList>();
  roots->reserve(roots_->size() + 1);
  for (const auto& m : *roots_)
    if (m.session != left) roots->push_back(m);
  if (joined) roots->push_back(*joined);
  roots_ = std::move(roots);
}

// A null session or one without a connection id is ignored without any sign to the caller.
void ZephlinkChannel::addMember(const ZephlinkSessionPtr& session, const std::function<void()>& beforeListed) {
  if (!session) return;
  auto id = session->getConnectionId();
  if (!id) return;
  std::lock_guard membership(membershipLock_);
  {
    std::lock_guard lock(membersMutex_);
    // Either the same id or the same session counts as a duplicate. Returning here means
    // beforeListed does not run and nothing is announced a second time.
    if (membersById_.count(*id) || membersBySession_.count(session.get())) return;
    // membersMutex_ is held and is not recursive, so the callback must not call methods of this
    // channel that take it, such as hasMember or broadcast. If it throws, nothing has been listed
    // yet.
    if (beforeListed) beforeListed();
    everJoined_ = true;
    // Both maps store this list iterator, which stays valid while other members come and go.
    auto entry = memberOrder_.insert(memberOrder_.end(), Member{*id, session});
    membersById_.emplace(*id, entry);
    membersBySession_.emplace(session.get(), entry);
    if (session->isRootConnection()) publishRootsLocked(nullptr, &*entry);
  }
  // Sent after membersMutex_ is released, because broadcast takes it again. membershipLock_ is
  // still held, so another thread's join or leave cannot mix its announcements with these.
  ZephlinkMessage status = connectionStatus(name_, *session, true);
  broadcast(status);
  if (session->isRootConnection()) transmitMembers(session);
  notifyChannelListeners(session, true);
  touch();
}

void ZephlinkChannel::removeMember(const ZephlinkSessionPtr& session, bool announce) {
  if (!session) return;
  bool removed = false;
  {
    std::lock_guard membership(membershipLock_);
    {
      std::lock_guard lock(membersMutex_);
      auto found = membersBySession_.find(session.get());
      if (found != membersBySession_.end() && found->second->session == session) {
        auto entry = found->second;
        // The list node must go last, since its id is the key for the second erase.
        membersBySession_.erase(found);
        membersById_.erase(entry->id);
        memberOrder_.erase(entry);
        if (session->isRootConnection()) publishRootsLocked(session, nullptr);
        removed = true;
      }
      // Cleared even when the session was not listed, because setCollector does not ask for
      // membership.
      if (collector_ == session) collector_ = nullptr;
    }
    if (removed) {
      if (announce) {
        // By now the session is unlisted, so its own departure is not sent to it. With announce
        // false only this broadcast is skipped, and the listeners are still told.
        ZephlinkMessage status = connectionStatus(name_, *session, false);
        broadcast(status);
      }
      notifyChannelListeners(session, false);
      touch();
    }
  }
  // Outside the channel's lock: the check walks the registry, and removeFromAllChannels takes the
  // registry before the channel.
  if (removed)
    if (auto remote = std::dynamic_pointer_cast<ZephlinkRemoteSession>(session)) remote->maybeDestroy();
}

// Puts newSession under an existing id, keeping the id and the place in join order. Nothing
// happens if the id is gone or is no longer held by oldSession, so a late replacement cannot push
// out a newer session.
void ZephlinkChannel::replaceMember(const std::string& connectionId, const ZephlinkSessionPtr& oldSession,
                                    const ZephlinkSessionPtr& newSession, const std::function<void()>& beforeListed) {
  if (!newSession) return;
  std::lock_guard lock(membersMutex_);
  auto found = membersById_.find(connectionId);
  if (found == membersById_.end() || found->second->session != oldSession) return;
  // A session may stand under one id only, as membersBySession_ has room for one entry per
  // session.
  if (membersBySession_.count(newSession.get())) return;
  if (beforeListed) beforeListed();
  auto entry = found->second;
  membersBySession_.erase(oldSession.get());
  entry->session = newSession;
  membersBySession_.emplace(newSession.get(), entry);
  // Covers a change of kind as well: the old session leaves the root list if it was there, and the
  // new one is added at its end only if it is a root connection.
  publishRootsLocked(oldSession, newSession->isRootConnection() ? &*entry : nullptr);
}

void ZephlinkChannel::transmitMembers(const ZephlinkSessionPtr& receiver) {
  if (!receiver) return;
  auto list = members();
  // Whatever the members hold, the burst fits the newcomer's send queue: past the budget a status
  // says its properties were withheld, and the newcomer asks for those it wants.
  std::atomic<size_t> budget{kMaxJoinBurstPropertyBytes};
  // The lambda borrows locals by reference, so this relies on forEach returning only after the
  // last item is done.
  brelvox::WorkerPool::shared().forEach(*list, [&](const Member& m) {
    if (m.session == receiver) return;
    const size_t bytes = propertyBytesOf(*m.session);
    size_t left = budget.load();
    // Reserves bytes from the shared budget; a failed exchange reloads left and tries again. From
    // 4194304, a member of 3000000 bytes leaves 1194304, the next of 2000000 is withheld, and one
    // of 1000000 still fits.
    while (left >= bytes && !budget.compare_exchange_weak(left, left - bytes)) {
    }
    // A successful exchange leaves the earlier value in left, so the comparison is true exactly
    // when the bytes were reserved.
    receiver->send(connectionStatus(name_, *m.session, true, left >= bytes));
  });
}

// Nothing means there is no such member; a member without properties gives an empty object.
std::optional<Json> ZephlinkChannel::memberProperties(const std::string& connectionId) const {
  auto member = findMemberById(connectionId);
  if (!member) return std::nullopt;
  auto properties = member->getProperties();
  return properties ? *properties : Json::object();
}

void ZephlinkChannel::notifyChannelListeners(const ZephlinkSessionPtr& session, bool joined) {
  auto listeners = channelListeners_.snapshot();
  auto self = shared_from_this();
  brelvox::WorkerPool::shared().forEach(listeners, [&](const std::shared_ptr<ZephlinkChannelListener>& l) {
    if (joined)
      l->onJoin(self, session);
    else
      l->onLeave(self, session);
  });
}

// Ask once per delivery and only when about to send, because a yes is counted as sent and touches
// the channel.
bool ZephlinkChannel::mayDeliver(const ZephlinkSessionPtr& member, const ZephlinkSession* cameFrom) {
  // Handing a message back to the connection it came in through would let two linked routers pass it
  // to and fro for ever.
  if (cameFrom && rootConnectionOf(member.get()) == cameFrom) return false;
  bumpTx();
  return true;
}

void ZephlinkChannel::deliver(const ZephlinkSessionPtr& member, ZephlinkMessage message,
                              const ZephlinkSession* cameFrom) {
  if (mayDeliver(member, cameFrom)) member->send(std::move(message));
}

void ZephlinkChannel::broadcast(ZephlinkMessage& message, const ZephlinkSession* cameFrom) {
  auto& pool = brelvox::WorkerPool::shared();
  if (message.hasMetaField("where")) {
    auto list = members();
    const Json* found = message.findMeta("where");
    std::optional<Json> where;
    // Copied before the field is removed, since found points into the message.
    if (found && found->is_object()) where = *found;
    message.removeMetaField("where");
    // A "where" that is not an object reaches nobody, rather than falling through to all the root
    // members.
    if (!where) return;
    pool.forEach(*list, [&](const Member& m) {
      // Caught per member, so one failing session is logged and the others still get the message.
      try {
        if (JSONTools::matchesFilter(*m.session->getProperties(), *where))
          deliver(m.session, message.forTarget(*m.session), cameFrom);
      } catch (const std::exception& e) {
        brelvox::log::failure("ZephlinkChannel.broadcast(" + name_ + ")", e);
      }
    });
    return;
  }
  auto source = message.getSourceId();
  std::shared_ptr<const MemberList> roots;
  {
    std::lock_guard lock(membersMutex_);
    // Copying the pointer is enough, as a published root list is never altered, only replaced.
    roots = roots_;
  }
  if (roots->empty()) return;
  // Made once: the text is the same for every recipient.
  const auto text = std::make_shared<const std::string>(message.toString());
  pool.forEach(*roots, [&](const Member& m) {
    try {
      // mayDeliver stands last so that members skipped by the other tests are not counted as sent
      // to.
      if (m.session->isRootConnection() && !m.session->containsConnectionId(source) && mayDeliver(m.session, cameFrom))
        m.session->sendPrepared(message, text);
    } catch (const std::exception& e) {
      brelvox::log::failure("ZephlinkChannel.broadcast(" + name_ + ")", e);
    }
  });
}

ZephlinkSessionPtr ZephlinkChannel::findMemberById(const std::string& connectionId) const {
  std::lock_guard lock(membersMutex_);
  auto found = membersById_.find(connectionId);
  return found == membersById_.end() ? nullptr : found->second->session;
}

bool ZephlinkChannel::hasMember(const std::string& connectionId) const { return findMemberById(connectionId) != nullptr; }

bool ZephlinkChannel::hasMember(const ZephlinkSession* session) const {
  if (!session) return false;
  std::lock_guard lock(membersMutex_);
  return membersBySession_.count(session) > 0;
}

int32_t ZephlinkChannel::memberCount() const {
  std::lock_guard lock(membersMutex_);
  return static_cast<int32_t>(memberOrder_.size());
}

std::vector<ZephlinkSessionPtr> ZephlinkChannel::getMembers() const {
  auto list = members();
  std::vector<ZephlinkSessionPtr> out;
  out.reserve(list->size());
  for (const auto& m : *list) out.push_back(m.session);
  return out;
}

ZephlinkSessionPtr ZephlinkChannel::getCollector() const {
  std::lock_guard lock(membersMutex_);
  return collector_;
}

void ZephlinkChannel::setCollector(const ZephlinkSessionPtr& collector) {
  std::lock_guard lock(membersMutex_);
  collector_ = collector;
}

// Only a connected collector other than the claimant blocks the claim.
bool ZephlinkChannel::claimCollector(const ZephlinkSessionPtr& claimant) {
  if (!claimant) return false;
  for (;;) {
    // Asked outside the lock: a remote session answers isConnected through the channel registry.
    auto current = getCollector();
    if (current == claimant) return true;
    if (current && current->isConnected()) return false;
    std::lock_guard lock(membersMutex_);
    // The collector changed while unlocked, so judge the new one. If two claimants both find a
    // disconnected collector, the first takes the place and the second comes round again to be
    // measured against the first.
    if (collector_ != current) continue;
    collector_ = claimant;
    return true;
  }
}

void ZephlinkChannel::bumpRx() {
  ++rxCount_;
  // Traffic counts as use, so it restarts the time that getIdle measures.
  touch();
}

void ZephlinkChannel::bumpTx() {
  ++txCount_;
  touch();
}

}  // namespace zephlink
