/*
 * Holds the fixed table of release platforms and finds a row in it by variant key or for the
 * running host. DetectLocal reads the kernel name from uname and hands it to FromKernelName, which
 * picks a fixed variant key and looks it up through GetByVariant. That lookup uses an index built
 * once from platforms() and keyed by variant(). Table and index are built on first use and never
 * freed, so neither is torn down at process exit.
 */
#include "kelvane/coordinator/platform/platform.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/programming_error.h"

namespace kelvane::platform {

namespace {

const std::vector<std::string> kTags = {"ssl", "sasl", "gssapi", "failpoints"};

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

const std::vector<Platform>& platforms() {
  // Each row copies kTags, so kTags must already be constructed when this first runs. Row order
  // matters where two rows share a variant.
  static const auto* table = new std::vector<Platform>{
      {"ubuntu2004", "x86_64", "linux", "deb", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"ubuntu2004", "aarch64", "linux", "deb", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"ubuntu2204", "x86_64", "linux", "deb", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"ubuntu2204", "aarch64", "linux", "deb", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"debian12", "x86_64", "linux", "deb", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"rhel80", "x86_64", "linux", "rpm", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"rhel90", "x86_64", "linux", "rpm", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"rhel90", "aarch64", "linux", "rpm", {"kelvane-stable", "kelvane-testing"}, kTags, "", true},
      {"macos", "x86_64", "mac", "", {}, kTags, "", true},
      {"macos", "arm64", "mac", "", {}, kTags, "", true},
      {"windows", "x86_64", "windows", "", {}, kTags, ".exe", false},
      {"ubuntu2004-dev", "x86_64", "linux", "", {}, kTags, "", false},
  };
  return *table;
}

std::string Platform::variant() const {
  // "ubuntu2204" on aarch64 gives "ubuntu2204-aarch64", while "macos" gives plain "macos" on both
  // of its architectures.
  if (Arch == "x86_64" || Arch == "arm64") return Name;
  return Name + "-" + Arch;
}

std::vector<std::string> Platform::ArtifactExtensions() const {
  if (OS == "linux") return {"tgz", "tgz.sig"};
  if (OS == "windows") return {"zip", "zip.sig"};
  if (OS == "mac") return {"zip"};
  throw base::ProgrammingError("unreachable");
}

std::string Platform::JSON() const {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["Name"] = Name;
  o["Arch"] = Arch;
  o["OS"] = OS;
  o["Pkg"] = Pkg;
  // An empty list is written as null, not as [].
  o["Repos"] = Repos.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Repos);
  o["BuildTags"] = BuildTags.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(BuildTags);
  o["BinaryExt"] = BinaryExt;
  o["DoRelease"] = DoRelease;
  return o.dump();
}

std::optional<Platform> GetByVariant(std::string_view variant) {
  static std::once_flag once;
  static std::map<std::string, Platform, std::less<>>* byVariant = nullptr;
  std::call_once(once, [] {
    byVariant = new std::map<std::string, Platform, std::less<>>();
    // emplace keeps the first entry for a key, so "macos" finds the x86_64 row and the arm64 row
    // is reachable only through platforms().
    for (const Platform& p : platforms()) byVariant->emplace(p.variant(), p);
  });
  auto it = byVariant->find(variant);
  if (it == byVariant->end()) return std::nullopt;
  return it->second;
}

base::Result<Platform> FromKernelName(std::string_view kernelName) {
  // uname ends its output with a newline, which would make the exact comparisons below fail.
  const std::string name = trimSpace(kernelName);
  const char* variant = nullptr;
  const char* changed = nullptr;
  // Only a prefix is compared because Cygwin appends a version, as in "CYGWIN_NT-10.0".
  if (name.size() >= 6 && name.starts_with("CYGWIN")) {
    variant = "windows";
    changed = "windows platform name changed";
  } else if (name == "Linux") {
    variant = "ubuntu2004";
    changed = "ubuntu2004 platform name changed";
  } else if (name == "Darwin") {
    variant = "macos";
    changed = "macos platform name changed";
  } else {
    return base::NewError(fmt::format("failed to detect local platform from kernel name {}", base::Quote(name)));
  }
  std::optional<Platform> p = GetByVariant(variant);
  // The keys above are constants, so a miss means the table was edited without this function.
  if (!p) throw base::ProgrammingError(changed);
  return *p;
}

base::Result<Platform> DetectLocal() {
  // A fixed command line: nothing from outside reaches the shell.
  FILE* pipe = ::popen("uname -s 2>&1", "r");
  if (pipe == nullptr) return base::NewError("failed to run uname: ");
  std::string output;
  char buf[256];
  // Caps what is kept at 4096 bytes, sixteen full buffers. Since stderr is merged in, the text
  // also serves the error message below.
  while (output.size() < 4096) {
    size_t n = std::fread(buf, 1, sizeof buf, pipe);
    if (n == 0) break;
    output.append(buf, n);
  }
  int status = ::pclose(pipe);
  if (status != 0) {
    return base::NewError(fmt::format("failed to run uname: {}: exit status {}", output, status));
  }
  return FromKernelName(output);
}

}  // namespace kelvane::platform
