/*
 * Shared names and patterns, where each list or regular expression sits in a function-local static
 * that is built on first use. IsInternalDatabase answers in code what ExcludedSystemDBs expresses
 * as a query operand.
 */
#include "kelvane/config/constants/constants.h"

#include "base/format.h"

namespace kelvane::constants {

namespace primitive = quarn::bson::primitive;

const primitive::A& ExcludedSystemDBs() {
  // Allocated once and not deleted, so the reference stays valid while other statics are destroyed
  // at exit.
  static const auto* a =
      new primitive::A{primitive::Any(primitive::Regex{std::string(ExcludedSystemsDBsRegexString), ""})};
  return *a;
}

const std::vector<std::string>& ExcludedSystemDBList() {
  // These four names also stand in ExcludedSystemsDBsRegexString, so a change has to be made in
  // both places.
  static const auto* l = new std::vector<std::string>{"admin", "local", "config", "kelvane_reserved_for_internal_use"};
  return *l;
}

std::string GetLastWriteStatesCollName(std::string_view srcDBName) {
  return "lastWriteStates." + std::string(srcDBName);
}

std::string GetLastWriteStatesNamespace(std::string_view metadataDBName, std::string_view srcDBName) {
  return std::string(metadataDBName) + "." + GetLastWriteStatesCollName(srcDBName);
}

bool IsInternalDatabase(std::string_view name) {
  if (name.starts_with(InternalDBPrefix)) return true;
  for (const std::string& db : ExcludedSystemDBList()) {
    if (name == db) return true;
  }
  return false;
}

const std::vector<std::string>& NoDropColls() {
  static const auto* l =
      new std::vector<std::string>{"globalState", "resumeData", "uuidMap", "statistics", "indexCorrection"};
  return *l;
}

const primitive::Regex& ExcludedSystemCollRegex() {
  // [.] matches a literal dot: "system.views" matches, "systemviews" does not.
  static const auto* r = new primitive::Regex{"^system[.]", ""};
  return *r;
}

const primitive::Regex& ConvertToCappedTempCollectionRegex() {
  static const auto* r = new primitive::Regex{"^tmp.*[.]convertToCapped[.]", ""};
  return *r;
}

std::string Timeout::String() const { return base::FormatDuration(Duration()); }

}  // namespace kelvane::constants
