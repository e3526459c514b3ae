#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvaneCore/peer/RtcEngine.h"

namespace orvane::rtc {

// The configuration's ICE servers in webrtcbin's URI forms.
struct WebrtcbinIceServers {
  std::optional<std::string> stun;  // "stun://host:port"; webrtcbin takes only one
  std::vector<std::string> turn;    // "turn://user:pass@host:port?transport=tcp", credentials escaped
  std::vector<std::string> skipped; // URLs that cannot be used, for the log
};

WebrtcbinIceServers webrtcbinIceServers(const std::vector<IceServer>& servers);

}  // namespace orvane::rtc
