#pragma once
// The two listener interfaces of the messaging library. Fan-outs call listeners in parallel on the
// shared worker pool, so a listener may be called from several threads at once and must be safe for it.

#include <memory>

namespace zephlink {

class ZephlinkChannel;
class ZephlinkMessage;
class ZephlinkSession;

class ZephlinkMessageListener {
 public:
  virtual ~ZephlinkMessageListener() = default;
  // session: the session the message concerns (the member it came from); may be null.
  virtual void onMessage(const std::shared_ptr<ZephlinkSession>& session, const ZephlinkMessage& message) = 0;
};

class ZephlinkChannelListener {
 public:
  virtual ~ZephlinkChannelListener() = default;
  virtual void onJoin(const std::shared_ptr<ZephlinkChannel>& channel, const std::shared_ptr<ZephlinkSession>& session) = 0;
  virtual void onLeave(const std::shared_ptr<ZephlinkChannel>& channel, const std::shared_ptr<ZephlinkSession>& session) = 0;
};

}  // namespace zephlink
