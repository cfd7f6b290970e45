#pragma once
// SRV and TXT queries through c-ares, one channel per query so that lookups share no state. Blocks the
// calling thread until the answer, a failure, or c-ares's own retries run out.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarn-driver/driver/dns/dns.h"

namespace quarn::driver::dns {

// servers: "" for the system's configuration, else the only servers asked ("127.0.0.1:5353,...").
base::Result<std::vector<SRV>> caresLookupSRV(const std::string& servers, std::string_view service,
                                              std::string_view proto, std::string_view name);
base::Result<std::vector<std::string>> caresLookupTXT(const std::string& servers, std::string_view name);

}  // namespace quarn::driver::dns
