#pragma once
// What the program was built from and with: version, source revision, toolchain, platform and build tags,
// fixed when the program is built. Immutable; thread-safe.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::build {

struct Info {
  std::string version;         // "1.9.0"
  std::string gitRevision;     // 40 hexadecimal digits
  std::string runtimeVersion;  // the toolchain's own version string
  std::string os;              // "linux"
  std::string arch;            // "amd64", "arm64", ...
  std::string compiler;        // "gcc" or "clang"
  std::vector<std::string> tags;
};

// This build's information.
const Info& Current();

// The version lines: version, git version, build tags (only when there are tags), the toolchain line, then
// os, arch and compiler indented by three blanks.
void PrintVersion(std::ostream& os, const Info& info);

// The client application name: "kelvane, v: …, i: …, cl: src|dst, cm: …, g: …, cp: …, p: …".
std::string VersionInfo(std::string_view id, std::string_view clusterType, std::string_view processUUID);

// The environment setting that supplies the analytics service's write key.
inline constexpr std::string_view kAnalyticsWriteKeyVariable = "KELVANE_ANALYTICS_WRITE_KEY";

// The analytics write key: the setting's value when it is 32 letters and digits, else empty (no key). The key
// is a setting, never built into the program, and nothing prints or logs it.
std::string AnalyticsWriteKey();
std::string AnalyticsWriteKeyFrom(const char* setting);

}  // namespace kelvane::build
