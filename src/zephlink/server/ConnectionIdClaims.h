#pragma once
// Which relay connection ids are in use. A handshake may name the id it had before; it gets that id
// back only while no connected session holds it, so naming another member's id cannot take its place.

#include <memory>
#include <string>

#include "zephlink/ZephlinkSession.h"

namespace zephlink {

class ConnectionIdClaims {
 public:
  ConnectionIdClaims() = delete;

  // Records session as the holder of id and returns true, unless another connected session holds it
  // (as a claim, a channel member or a remote session).
  static bool claim(const std::string& id, const ZephlinkSessionPtr& session);
  // Forgets the claim when session holds it.
  static void release(const std::string& id, const ZephlinkSession* session);
};

}  // namespace zephlink
