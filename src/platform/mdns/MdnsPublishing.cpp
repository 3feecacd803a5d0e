// Announcing services: one entry group per service, so that a collision renames only that service.

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include "platform/Log.h"
#include "platform/mdns/MdnsResponderImpl.h"

namespace brelvox {

namespace {

// A daemon that keeps finding each alternative taken is not followed for ever.
constexpr int kMaxRenames = 20;

void groupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* service = static_cast<MdnsResponder::Impl::Service*>(userdata);
  guardCallback("mDNS announcement", [&] { service->owner->onGroupState(*service, state); });
}

// Avahi keeps string lists in reverse: adding each record in turn, as avahi-publish does, announces
// them in the given order, which is the order resolutions report them in.
AvahiStringList* toStringList(const std::vector<std::string>& records) {
  AvahiStringList* list = nullptr;
  for (const std::string& record : records)
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(record.data()), record.size());
  return list;
}

}  // namespace

int MdnsResponder::Impl::publish(Service& service) {
  if (!service.group) {
    service.group = avahi_entry_group_new(client, &groupCallback, &service);
    if (!service.group) return avahi_client_errno(client);
  }
  if (!avahi_entry_group_is_empty(service.group)) return AVAHI_OK;
  AvahiStringList* text = toStringList(service.textRecords);
  int error = AVAHI_OK;
  for (int attempt = 0; attempt <= kMaxRenames; ++attempt) {
    error = avahi_entry_group_add_service_strlst(
        service.group, interfaceIndex, AVAHI_PROTO_INET, AvahiPublishFlags(0), service.name.c_str(),
        service.type.type.c_str(), service.type.domain.c_str(), nullptr, service.port, text);
    if (error != AVAHI_ERR_COLLISION) break;
    rename(service);
  }
  avahi_string_list_free(text);
  if (error == AVAHI_OK) error = avahi_entry_group_commit(service.group);
  return error;
}

void MdnsResponder::Impl::publishAll() {
  for (auto& service : services) {
    int error = publish(*service);
    if (error < 0)
      log::err(describe("cannot announce \"" + service->name + "\": " + avahi_strerror(error)));
  }
}

void MdnsResponder::Impl::resetAll() {
  for (auto& service : services)
    if (service->group) avahi_entry_group_reset(service->group);
}

void MdnsResponder::Impl::withdrawAll() {
  // Freeing a group makes the daemon send its goodbye for the group's records.
  for (auto& service : services)
    if (service->group) avahi_entry_group_free(service->group);
  services.clear();
}

void MdnsResponder::Impl::rename(Service& service) {
  char* alternative = avahi_alternative_service_name(service.name.c_str());
  if (!alternative) throw std::bad_alloc();
  std::string next(alternative);
  avahi_free(alternative);
  log::err(describe("the service name \"" + service.name + "\" is taken, announcing \"" + next +
                    "\" instead"));
  service.name = std::move(next);
}

void MdnsResponder::Impl::onGroupState(Service& service, AvahiEntryGroupState state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host holds the name: take the next alternative and probe again.
      rename(service);
      avahi_entry_group_reset(service.group);
      int error = publish(service);
      if (error < 0)
        log::err(describe("cannot announce \"" + service.name + "\": " + avahi_strerror(error)));
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      log::err(describe("announcing \"" + service.name + "\" failed: " +
                        avahi_strerror(avahi_client_errno(client))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      break;
  }
}

}  // namespace brelvox
