#pragma once
// The namespace filter's entries as a start request gives them; the sync's namespace filter and the verifier
// both take them. Plain values; thread-safe to copy and read.
//
// The fields carry no keys of their own: each is stored under its name in lower case, and read from any key
// whose lower-case form is that name ("databaseRegex" as well as "databaseregex"). An absent and an empty
// `Collections` list mean different things.
#include <optional>
#include <string>
#include <vector>

#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::publicapi {

struct RegexSpec {
  std::optional<std::string> Pattern;
  std::optional<std::string> Options;
  friend bool operator==(const RegexSpec&, const RegexSpec&) = default;
};
QUARN_BSON_RECORD(RegexSpec, (Pattern, "")(Options, ""));

struct NamespaceFilterEntry {
  std::optional<std::string> Database;
  std::optional<RegexSpec> DatabaseRegex;
  std::optional<std::vector<std::string>> Collections;
  std::optional<RegexSpec> CollectionsRegex;
  friend bool operator==(const NamespaceFilterEntry&, const NamespaceFilterEntry&) = default;
};
QUARN_BSON_RECORD(NamespaceFilterEntry, (Database, "")(DatabaseRegex, "")(Collections, "")(CollectionsRegex, ""));

}  // namespace kelvane::publicapi
