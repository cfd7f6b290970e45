#pragma once
// CreateEventHandler: turns a "create" change event into a destination collection (under the temporary name
// "kelvane.tmp.<source UUID>", which only the definition-event applier moves to its final name) and its UUID
// map entry, or into a view. The definition-event applier and every CRUD applier own one each and may run
// them at once for the same collection: the unique _id of the uuidMap collection decides which destination
// collection becomes the entry, and every other creator adopts it and drops the collection it made under the
// temporary name after the rename, which the entry does not name. The entry names the temporary collection
// until the definition-event applier has moved it into place and recorded its final name: until then the final
// name may still belong to the collection's predecessor on the destination (a collection dropped and created
// again on the source, whose drop the definition-event applier has not applied yet), and a write addressed
// there would meet that collection. No state between calls; each handler is used by its owner's task only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/state/globalstate/uuidmap.h"

namespace kelvane::replay::apply {

class CreateEventHandler {
 public:
  CreateEventHandler(retry::Retryer retryer, access::handles::DestinationClient dstClient,
                     std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap, std::string applierName, bool forDDLApplier,
                     std::function<void()> beforeCreate = nullptr)
      : retryer_(std::move(retryer)),
        dstClient_(std::move(dstClient)),
        uuidMap_(std::move(uuidMap)),
        applierName_(std::move(applierName)),
        forDDLApplier_(forDDLApplier),
        beforeCreate_(std::move(beforeCreate)) {}

  // The destination collection UUID of the event's source collection, created when no entry exists.
  std::pair<quarnlib::uuid::UUID, labelederror::LabeledError> ApplyCreateCollectionEvent(
      const opcontext::C& ctx, const pipeline::ChangeEventApplier& applier, const access::handles::DestinationDatabase& dstDB,
      const event::ParsedEvent& event) const;
  labelederror::LabeledError ApplyCreateViewEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                                  const event::ParsedEvent& event) const;

 private:
  struct helperResult {
    std::shared_ptr<const state::globalstate::UUIDEntry> found;
    quarnlib::uuid::UUID dstUUID;
  };
  std::pair<helperResult, labelederror::LabeledError> applyCreateCollectionEventHelper(
      const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& event,
      bool secondTry) const;
  // The steps of one pass of the helper.
  // An entry found: the temporary collection this handler made and could not record is dropped when the entry
  // names another.
  labelederror::LabeledError adoptEntry(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                        const std::string& tempName,
                                        const std::optional<quarnlib::uuid::UUID>& unrecorded,
                                        const state::globalstate::UUIDEntry& found) const;
  // Another applier's collection under the name counts as made.
  labelederror::LabeledError createTempCollectionIfAbsent(const opcontext::C& ctx,
                                                          const access::handles::DestinationDatabase& dstDB,
                                                          const std::string& tempName,
                                                          const quarn::bson::Raw& options) const;
  // None when the collection is gone or already renamed to its final name.
  std::pair<std::optional<quarnlib::uuid::UUID>, labelederror::LabeledError> tempCollectionUUIDIfNotRenamed(
      const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const std::string& tempName) const;
  // Records the entry of the temporary collection dstUUID; false when another applier's entry came first.
  std::pair<bool, labelederror::LabeledError> recordEntry(const opcontext::C& ctx,
                                                          const access::handles::DestinationDatabase& dstDB,
                                                          const event::ParsedEvent& event,
                                                          const quarnlib::uuid::UUID& dstUUID,
                                                          const std::string& tempName) const;
  // No temporary collection to record: the CRUD applier goes round again at once; the definition-event applier
  // waits once and then fails. Whether the next pass is the second try.
  std::pair<bool, labelederror::LabeledError> onMissingTempCollection(const opcontext::C& ctx,
                                                                      const access::handles::DestinationDatabase& dstDB,
                                                                      const std::string& tempName,
                                                                      bool secondTry) const;
  std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, labelederror::LabeledError> getEntryFromUUIDMap(
      const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID) const;
  labelederror::LabeledError createCollectionWithTempName(const opcontext::C& ctx,
                                                          const access::handles::DestinationDatabase& dstDB,
                                                          const std::string& tempName,
                                                          const quarn::bson::Raw& options) const;
  std::pair<std::optional<quarnlib::uuid::UUID>, labelederror::LabeledError> getUUIDOfCollectionWithTempName(
      const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const std::string& tempName) const;
  labelederror::LabeledError dropUnrecordedTempCollection(const opcontext::C& ctx,
                                                          const access::handles::DestinationDatabase& dstDB,
                                                          const std::string& tempName,
                                                          const quarnlib::uuid::UUID& uuid) const;
  opcontext::C ctxWithNewSublogger(const opcontext::C& ctx) const;

  retry::Retryer retryer_;
  access::handles::DestinationClient dstClient_;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap_;
  std::string applierName_;
  bool forDDLApplier_;
  // The pause before the definition-event applier looks for a missing temporary collection again, on the
  // context's clock.
  static constexpr std::chrono::milliseconds kRetryPause{10000};
  // Called on each pass between the entry lookup that found none and the create: tests play another applier's
  // part in that window.
  std::function<void()> beforeCreate_;
};

}  // namespace kelvane::replay::apply
