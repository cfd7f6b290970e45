#include "kelvane/state/resumedata/collmetadata/collmetadata.h"

#include <fmt/format.h>

#include <functional>

namespace kelvane::state::resumedata::collmetadata {

namespace {

std::string binaryText(const std::optional<quarn::bson::primitive::Binary>& b) {
  if (!b) return "<nil>";
  return quarn::bson::primitive::ToString(*b);
}

}  // namespace

std::string Namespace::String() const {
  return fmt::format("{{ db: {}, coll: {}, sourceUUID: {}, destUUID: {} }}", DB, Coll, binaryText(SourceUUID),
                     binaryText(DestinationUUID));
}

size_t NamespaceHash::operator()(const Namespace& ns) const noexcept {
  // A NUL byte cannot occur in either name, so it separates them unambiguously.
  return std::hash<std::string>{}(ns.DB + '\0' + ns.Coll);
}

}  // namespace kelvane::state::resumedata::collmetadata
