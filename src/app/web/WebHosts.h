#pragma once
// The maker's hosts: settings, so they can be pointed elsewhere without a new build.

namespace brelvox {

inline constexpr const char* kMakerWebHostKey = "makerWebHost";
inline constexpr const char* kMakerWebHostDefault = "www.brelvox.org";
inline constexpr const char* kRelayHostKey = "relayHost";
inline constexpr const char* kRelayHostDefault = "relay.brelvox.org";

}  // namespace brelvox
