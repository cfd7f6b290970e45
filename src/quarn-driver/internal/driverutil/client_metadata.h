#pragma once
// The client metadata document of the handshake (who the client is: application, driver, operating system,
// runtime, and the serverless host or container it runs in), kept within a size limit by dropping parts in a
// fixed order; and the detection of serverless hosts and containers from the process environment.
// Thread-safe: the environment is read through the given lookups on every call.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::internal::driverutil {

inline constexpr size_t maxClientMetadataSize = 512;
inline constexpr std::string_view kDriverName = "quarn-driver-cpp";
inline constexpr std::string_view kDriverVersion = "1.17.0";

// What the detection reads; tests substitute both.
struct Environment {
  // The variable's value; empty when unset.
  std::function<std::string(std::string_view name)> Get;
  // True only when looking the file up reports that it does not exist.
  std::function<bool(std::string_view path)> FileMissing;
};
// The process's environment and file system.
const Environment& ProcessEnvironment();

struct containerInfo {
  std::string runtime;       // "docker" or empty
  std::string orchestrator;  // "kubernetes" or empty
};

// "aws.lambda", "azure.func", "gcp.func", "vercel", or empty (none, or conflicting hosts).
std::string GetFaasEnvName(const Environment& env = ProcessEnvironment());
std::optional<containerInfo> getContainerEnvInfo(const Environment& env = ProcessEnvironment());

// The metadata document, or an empty buffer when even the smallest form exceeds maxLen.
base::Result<bsoncore::Buffer> encodeClientMetadata(std::string_view appName, size_t maxLen,
                                                    const Environment& env = ProcessEnvironment());

}  // namespace quarn::internal::driverutil
