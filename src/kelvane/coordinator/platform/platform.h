#pragma once
// The release platforms and the detection of the host's, which the initialised usage event reports. Pure
// apart from DetectLocal, which runs "uname -s"; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kelvane::platform {

struct Platform {
  std::string Name;
  std::string Arch;
  std::string OS;
  std::string Pkg;
  std::vector<std::string> Repos;
  std::vector<std::string> BuildTags;
  std::string BinaryExt;
  bool DoRelease = false;

  // The lookup key: the name, followed by "-" and the architecture unless that is x86_64 or arm64.
  std::string variant() const;
  // The release files' extensions; a ProgrammingError for an unknown operating system.
  std::vector<std::string> ArtifactExtensions() const;
  // {"Name": ..., "Arch": ..., ...} in field order.
  std::string JSON() const;
};

// The twelve release platforms.
const std::vector<Platform>& platforms();

std::optional<Platform> GetByVariant(std::string_view variant);

// The platform of a kernel name as "uname -s" prints it.
base::Result<Platform> FromKernelName(std::string_view kernelName);
// The host's platform.
base::Result<Platform> DetectLocal();

}  // namespace kelvane::platform
