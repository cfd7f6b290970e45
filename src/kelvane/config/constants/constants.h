#pragma once
// Names, patterns, limits and timeouts shared by the whole sync. Constants only; thread-safe.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/versions/versions.h"

namespace kelvane::constants {

// The databases that are never synchronised: the system databases and every metadata database.
inline constexpr std::string_view ExcludedSystemsDBsRegexString =
    "^(admin|local|config|kelvane_reserved_for_internal_use|kelvane_internal_.+)$";
// One BSON regular expression (ExcludedSystemsDBsRegexString, no options), ready as a query operand.
const quarn::bson::primitive::A& ExcludedSystemDBs();
const std::vector<std::string>& ExcludedSystemDBList();
// The prefix of every metadata database named after a migration.
inline constexpr std::string_view InternalDBPrefix = "kelvane_internal_";
// "lastWriteStates.<source database>": the replay's per-document write times of one source database.
std::string GetLastWriteStatesCollName(std::string_view srcDBName);
// "<metadata database>.lastWriteStates.<source database>".
std::string GetLastWriteStatesNamespace(std::string_view metadataDBName, std::string_view srcDBName);
// Whether a database is internal: one of ExcludedSystemDBList, or a name that begins with InternalDBPrefix
// (the prefix alone included).
bool IsInternalDatabase(std::string_view name);
// Metadata collections that are never dropped.
const std::vector<std::string>& NoDropColls();
// System collections.
const quarn::bson::primitive::Regex& ExcludedSystemCollRegex();
// Temporary collections of a conversion to a capped collection.
const quarn::bson::primitive::Regex& ConvertToCappedTempCollectionRegex();
inline constexpr quarnlib::versions::ServerVersion MinimumSupportedFCV = quarnlib::versions::V60;

inline constexpr int64_t MaxBSONSize = 16777216;
inline constexpr int64_t MaxNumDocsInBatch = 100000;
inline constexpr int64_t DefaultPartitionSizeInBytes = 419430400;
inline constexpr int64_t SampleMinNumDocs = 101;
inline constexpr int DefaultDegreeOfParallelismDuringCommit = 10;
inline constexpr int PersistCommitTsMaxAttemptCount = 5;
inline constexpr std::chrono::nanoseconds ResumeDataCheckInterval{200000000};
inline constexpr int64_t CappedCollectionMaxSize = 1125899906842624;
inline constexpr int64_t CappedCollectionMaxMax = 2147483647;
inline constexpr int64_t ExpireAfterSecondsMax = 1654368606;

// A count of nanoseconds whose text is the duration text ("1s", "5m0s").
class Timeout {
 public:
  constexpr explicit Timeout(int64_t ns) : ns_(ns) {}
  constexpr std::chrono::nanoseconds Duration() const { return std::chrono::nanoseconds(ns_); }
  constexpr int64_t Nanoseconds() const { return ns_; }
  std::string String() const;
  friend constexpr bool operator==(Timeout, Timeout) = default;

 private:
  int64_t ns_;
};

inline constexpr Timeout TimeoutSmall{1000000000LL};
inline constexpr Timeout TimeoutShortToFail{60 * 1000000000LL};
inline constexpr Timeout TimeoutMedium{300 * 1000000000LL};
inline constexpr Timeout TimeoutLarge{1200 * 1000000000LL};
inline constexpr Timeout TimeoutNone{INT64_MAX};

// The kind of a catalog entry as the server reports it (such as "collection").
class CollectionType {
 public:
  explicit CollectionType(std::string_view v) : v_(v) {}
  const std::string& String() const { return v_; }
  friend bool operator==(const CollectionType&, const CollectionType&) = default;

 private:
  std::string v_;
};

// The index-building choice of a start request.
class BuildIndexesEnum {
 public:
  explicit BuildIndexesEnum(std::string_view v) : v_(v) {}
  const std::string& String() const { return v_; }
  // Exactly "beforeDataCopy" or "never" (letter case counts).
  bool IsValid() const { return v_ == "beforeDataCopy" || v_ == "never"; }

 private:
  std::string v_;
};

// The verification mode of a start request.
class VerificationModeEnum {
 public:
  explicit VerificationModeEnum(std::string_view v) : v_(v) {}
  const std::string& String() const { return v_; }

 private:
  std::string v_;
};

}  // namespace kelvane::constants
