/*
 * Decides from a collection's description whether it is left out of verification, and logs why.
 * The reason function tests the rules in order and stops at the first match, so a capped
 * collection with a TTL index is reported as capped.
 */
#include "verifier/auditor/skipcheck/skipcheck.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/log/logger/event.h"

namespace verifier::auditor::skipcheck {

std::optional<std::string> skipCollectionReason(const CollectionSpec& spec) {
  if (spec.CollectionType() != "collection") {
    return fmt::format("collection type is {}, not \"collection\"", base::Quote(spec.CollectionType()));
  }
  if (spec.IsCapped()) return std::string("is a capped collection");
  if (spec.ExpireAfterSeconds() > 0) {
    return fmt::format("is a TTL collection with expireAfterSeconds set to {}", spec.ExpireAfterSeconds());
  }
  // A TTL index counts whatever its expiry, even 0, whereas 0 at collection level means not set.
  if (std::optional<TTLIndex> ttl = spec.TTLIndex()) {
    return fmt::format("has a TTL index named {} with expireAfterSeconds of {}", base::Quote(ttl->Name),
                       ttl->ExpireAfterSeconds);
  }
  // No collation and "simple" both pass; a locale such as "fr" is skipped.
  if (std::optional<std::string> locale = spec.CollationLocale(); locale && *locale != "simple") {
    return fmt::format("has a collation locale of {}", base::Quote(*locale));
  }
  return std::nullopt;
}

bool Checker::ShouldSkipCollection(const CollectionSpec& spec) const {
  std::optional<std::string> reason = skipCollectionReason(spec);
  if (!reason) return false;
  kelvane::logger::Event e = logger_.Info();
  e.Str("database", spec.Database()).Str("collection", spec.Collection());
  if (quarnlib::uuid::UUID uuid = spec.CollectionUUID(); !uuid.IsEmpty()) e.Str("collectionUUID", uuid.String());
  e.Str("skipReason", *reason).Msg("Skipping verification for namespace.");
  return true;
}

}  // namespace verifier::auditor::skipcheck
