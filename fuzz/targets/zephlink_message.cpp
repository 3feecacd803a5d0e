// A relay message as a peer sends it: parsed, read through its metadata getters, printed, copied and
// read at the path that the input's first part names.
#include "FuzzInput.h"
#include "zephlink/ZephlinkMessage.h"

using namespace zephlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = brelvox::fuzz::splitParts(brelvox::fuzz::asText(data, size), 2);
  try {
    ZephlinkMessage message(parts[1]);
    message.getMsgId();
    message.getChannel();
    message.getSourceId();
    message.getTargetId();
    message.getType();
    message.getRequest();
    message.getResponse();
    message.canBeLogged();
    message.optMetaField("isAck");
    ZephlinkMessage copy(message.json());
    if (ZephlinkMessage(copy.toString()).json() != message.json()) std::abort();
    message.toCleanJSONObject();
    message.getPathValue(parts[0]);
    ZephlinkMessage reply;
    reply.setResponse("reply", message);
    reply.setRef(message);
    reply.toString();
  } catch (const std::exception&) {
    // A message that is no object, or a path that does not fit it, is refused by throwing.
  }
  return 0;
}
