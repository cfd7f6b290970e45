#pragma once
// UUIDEntry: what the sync knows of one source collection it created on the destination, found by the
// source collection's UUID: the destination UUID, both database and collection names, the collation, the
// capped limits and whether the dummy shard-key index stays after commit. One document of the "uuidMap"
// collection per entry.
//
// A published entry never changes: a change makes a new version (see GlobalUUIDMap). Versions share the
// collation's elements and the CappedSpec object, so neither is changed in place either. Thread-safe to read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/log_object.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::state::globalstate {

inline constexpr std::string_view UUIDMapCollName = "uuidMap";

// The limits of a capped collection; each is optional on its own.
struct CappedSpec {
  std::optional<int64_t> Size;
  std::optional<int64_t> Max;

  // "{size: <n>, max: <n>}", an absent value as "nil".
  std::string String() const;
  friend bool operator==(const CappedSpec&, const CappedSpec&) = default;
};
QUARN_BSON_RECORD(CappedSpec, (Size, R"(bson:"size,omitempty")")(Max, R"(bson:"max,omitempty")"));

struct UUIDEntry {
  quarnlib::uuid::UUID SrcUUID;
  quarnlib::uuid::UUID DstUUID;
  quarn::bson::primitive::D Collation;
  // Absent for a collection that is not capped. Shared between versions and never changed in place.
  std::shared_ptr<state::globalstate::CappedSpec> CappedSpec;
  // False (or missing): commit drops the dummy shard-key index the sync created.
  bool ShouldKeepDummyShardKeyIndex = false;
  std::string SrcDBName;
  std::string DstDBName;
  // Empty once the collection is dropped on that side.
  std::string SrcCollName;
  std::string DstCollName;

  const quarnlib::uuid::UUID& GetSrcUUID() const { return SrcUUID; }
  const quarnlib::uuid::UUID& GetDstUUID() const { return DstUUID; }
  const std::string& GetSrcDBName() const { return SrcDBName; }
  const std::string& GetDstDBName() const { return DstDBName; }
  const std::string& GetSrcCollName() const { return SrcCollName; }
  const std::string& GetDstCollName() const { return DstCollName; }
  // A copy of the collation's elements, or none.
  std::optional<quarn::bson::primitive::D> GetCollation() const;
  // A copy of the capped spec, or none.
  std::optional<state::globalstate::CappedSpec> GetCappedSpec() const;
  bool GetShouldDropDummyShardKeyIndex() const { return !ShouldKeepDummyShardKeyIndex; }
  bool IsDroppedOnSource() const { return SrcCollName.empty(); }
  bool IsDroppedOnDestination() const { return DstCollName.empty(); }

  // "{srcUUID: …, dstUUID: …, collation: …, cappedSpec: …, srcDBName: …, dstDBName: …, srcCollName: …,
  // dstCollName: …, shouldKeepDummyShardKeyIndex: …}".
  std::string String() const;
  // A nested object "UUIDEntry" with the entry's fields.
  void MarshalZerologObject(logger::Event& e) const;
};
QUARN_BSON_RECORD(UUIDEntry, (SrcUUID, R"(bson:"_id")")(DstUUID, R"(bson:"dstUUID")")(
                                 Collation, R"(bson:"collation,omitempty")")(CappedSpec, R"(bson:"cappedSpec,omitempty")")(
                                 ShouldKeepDummyShardKeyIndex, R"(bson:"shouldKeepDummyShardKeyIndex,omitempty")")(
                                 SrcDBName, R"(bson:"srcDBName")")(DstDBName, R"(bson:"dstDBName")")(
                                 SrcCollName, R"(bson:"srcCollName")")(DstCollName, R"(bson:"dstCollName")"));

// An entry as a log object, for the logger's UUIDEntry field and retry log fields.
class UUIDEntryObject final : public logger::LogObject {
 public:
  explicit UUIDEntryObject(std::shared_ptr<const UUIDEntry> entry) : entry_(std::move(entry)) {}
  void MarshalLogObject(logger::Event& e) const override { entry_->MarshalZerologObject(e); }

 private:
  std::shared_ptr<const UUIDEntry> entry_;
};

// The capped limits in a collection's options document (as the source lists it, or as a create event
// describes it): none when there is no "size", even with a "max"; an error, carrying the collection name,
// when the values cannot be read.
std::pair<std::shared_ptr<CappedSpec>, labelederror::LabeledError> GetCappedCollectionOptions(
    const quarn::bson::Raw& options, std::string_view collName);

}  // namespace kelvane::state::globalstate
