/*
 * Gathers what the compiler's predefined macros and the build's definitions say about this binary
 * into one Info and renders it as version lines or as a one-line client name. Current builds that
 * record once; VersionInfo reads it itself, while PrintVersion prints the record it is given. The
 * analytics key stands apart: it comes from the environment at run time and is checked only for
 * its shape.
 */
#include "kelvane/config/build/build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cstdlib>
#include <ostream>

#include "quarnlib/qbuild/qbuild.h"

#ifndef KELVANE_VERSION
#define KELVANE_VERSION "0.0.0"
#endif
#ifndef KELVANE_GIT_REVISION
#define KELVANE_GIT_REVISION "0000000000000000000000000000000000000000"
#endif

namespace kelvane::build {

namespace {

// Clang is tested first because it defines __GNUC__ as well; the other order would report clang
// builds as gcc.
std::string RuntimeVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string CompilerName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

const Info& Current() {
  // Built on the first call, under the language's thread-safe static initialisation; the values
  // follow the field order of Info.
  static const Info info{KELVANE_VERSION,
                         KELVANE_GIT_REVISION,
                         RuntimeVersion(),
                         "linux",
                         ArchName(),
                         CompilerName(),
                         quarnlib::qbuild::GetBuildTags()};
  return info;
}

void PrintVersion(std::ostream& os, const Info& info) {
  os << "version: " << info.version << "\n";
  os << "git version: " << info.gitRevision << "\n";
  if (!info.tags.empty()) os << "build tags: " << fmt::format("{}", fmt::join(info.tags, ", ")) << "\n";
  os << "toolchain: " << info.runtimeVersion << "\n";
  os << "   os: " << info.os << "\n";
  os << "   arch: " << info.arch << "\n";
  os << "   compiler: " << info.compiler << "\n";
}

std::string VersionInfo(std::string_view id, std::string_view clusterType, std::string_view processUUID) {
  const Info& info = Current();
  // A clusterType other than "source" gives dst, and the revision is cut to its first 8 digits.
  return fmt::format("kelvane, v: {}, i: {}, cl: {}, cm: {}, g: {}, cp: {}, p: {}", info.version, id,
                     clusterType == "source" ? "src" : "dst", info.gitRevision.substr(0, 8), info.runtimeVersion,
                     info.compiler, processUUID);
}

std::string AnalyticsWriteKeyFrom(const char* setting) {
  if (setting == nullptr) return "";
  std::string_view key(setting);
  if (key.size() != 32) return "";
  for (char c : key) {
    // The cast matters: isalnum on a negative char is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
  }
  return std::string(key);
}

std::string AnalyticsWriteKey() {
  // getenv yields null for an unset variable, which the check turns into an empty key.
  return AnalyticsWriteKeyFrom(std::getenv(std::string(kAnalyticsWriteKeyVariable).c_str()));
}

}  // namespace kelvane::build
