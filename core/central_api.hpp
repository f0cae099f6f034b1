// The central VOD API: one fixed host for every node, reached on port 5124
// for the minimal catalogue and on the default HTTP port for the peer list.
#pragma once

namespace nolu::core {

inline constexpr const char* kCentralVodApiHost = "central.vod-api.nolu";

}  // namespace nolu::core
