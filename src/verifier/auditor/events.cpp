// How the run loop handles the reader's events: document events go to their collection's controller;
// definition events change which collections are verified and restart, stop or drop their hashing.
#include <fmt/format.h>

#include "base/programming_error.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/bson/marshal.h"
#include "verifier/auditor/auditor.h"

namespace verifier::auditor {

namespace {

using quarnlib::uuid::UUID;

struct createCollation {
  std::string Locale;
};
// The fields of a create event's description that the skip check needs. A field missing from the
// description keeps its default: not capped, no collation, expiry 0.
struct createOptions {
  bool Capped = false;
  std::optional<createCollation> Collation;
  int32_t ExpireAfterSeconds = 0;
};

}  // namespace
}  // namespace verifier::auditor

namespace verifier::auditor {
namespace {
QUARN_BSON_RECORD(createCollation, (Locale, R"(bson:"locale")"));
QUARN_BSON_RECORD(createOptions, (Capped, R"(bson:"capped")")(Collation, R"(bson:"collation")")(
                                     ExpireAfterSeconds, R"(bson:"expireAfterSeconds")"));

// The skip check's view of a created collection.
class createSpec final : public skipcheck::CollectionSpec {
 public:
  std::string db, name;
  UUID uuid;
  bool capped = false;
  bool isNonstandard = false;
  int32_t expireAfterSeconds = 0;
  std::optional<std::string> locale;

  std::optional<std::string> CollationLocale() const override { return locale; }
  std::string Collection() const override { return name; }
  // Every nonstandard collection is reported as "view", whatever its actual kind.
  std::string CollectionType() const override { return isNonstandard ? "view" : "collection"; }
  UUID CollectionUUID() const override { return uuid; }
  std::string Database() const override { return db; }
  int32_t ExpireAfterSeconds() const override { return expireAfterSeconds; }
  bool IsCapped() const override { return capped; }
  std::string Namespace() const override { return db + "." + name; }
  // A create event is read here without index information; TTL indexes made later arrive as events
  // of their own and are handled by handleIndexEvent.
  std::optional<skipcheck::TTLIndex> TTLIndex() const override { return std::nullopt; }
};

// An empty description is valid and gives the defaults, while one that cannot be decoded is an
// error. For example, a description holding just capped = true gives a capped spec with expiry 0
// and no locale.
base::Result<createSpec> newCreateSpec(const verifier::events::DDLEvent& e) {
  createOptions o;
  if (!e.OpDesc.empty()) {
    if (base::Status st = quarn::bson::Unmarshal(e.OpDesc.bytes(), o); !st.ok()) return st.error();
  }
  createSpec s;
  s.db = e.Ns.DB;
  s.name = e.Ns.Coll;
  s.uuid = e.CollUUID;
  s.capped = o.Capped;
  s.isNonstandard = e.IsNonstandardCollection();
  s.expireAfterSeconds = o.ExpireAfterSeconds;
  if (o.Collation) s.locale = o.Collation->Locale;
  return s;
}

}  // namespace

// The event's own flags choose the cast. Since the casts are to references, an event whose flag
// and class disagree throws std::bad_cast. An event of neither kind is an error, not silently
// dropped.
base::Error ClusterAuditor::dispatchEvent(const base::Context& ctx, const verifier::events::Event& event) {
  if (event.IsCRUD()) return handleCRUDEvent(ctx, dynamic_cast<const verifier::events::CRUDEvent&>(event));
  if (event.IsDDL()) return handleDDLEvent(ctx, dynamic_cast<const verifier::events::DDLEvent&>(event));
  return base::NewError(fmt::format("got an event that cannot be processed: {}", event.String()));
}

base::Error ClusterAuditor::handleCRUDEvent(const base::Context& ctx, const verifier::events::CRUDEvent& event) {
  // Collections are known by UUID, so a rename does not affect this lookup. Unknown ones include
  // those the skip check refused and those removed because of a TTL index.
  if (!state(event.CollUUID)) {
    if (kelvane::logger::Event l = logger_.Trace(); l.Enabled()) {
      l.Object("event", event).Msg("Ignoring CRUD event for unknown collection.");
    }
    return nullptr;
  }
  auto it = controllers_.find(event.CollUUID);
  if (it == controllers_.end()) return nullptr;  // still queued: its scan starts later and reads a later state
  return it->second->HandleCRUDEvent(ctx, event);
}

base::Error ClusterAuditor::handleDDLEvent(const base::Context& ctx, const verifier::events::DDLEvent& event) {
  std::optional<collectionState> st = state(event.CollUUID);
  // Past this check st is set for every type except a create, which is why the drop case may read
  // st->opts without testing it.
  if (!st && event.Type != verifier::events::DDLType::CollectionCreated) {
    logger_.Debug().Object("event", event).Msg("Ignoring DDL event for unknown collection.");
    return nullptr;
  }
  logger_.Debug().Object("event", event).Msg("Handling DDL event.");
  switch (event.Type) {
    case verifier::events::DDLType::CollectionDropped: {
      // The entry is marked dropped, not deleted, and this happens before the controller is looked
      // up. A collection still waiting in the queue has no controller, so the stored phase is the
      // only record of its drop.
      collectionState_.Store(event.CollUUID, collectionState{verifier::controller::PhaseDropped, st->opts});
      auto it = controllers_.find(event.CollUUID);
      if (it != controllers_.end()) return it->second->Drop(ctx);
      return nullptr;
    }
    case verifier::events::DDLType::CollectionCreated:
      return handleCreateEvent(ctx, event);
    case verifier::events::DDLType::CollectionRenamed:
      return handleRenameEvent(ctx, event);
    // Both types can bring a TTL expiry in their index operations, so they share one handler.
    case verifier::events::DDLType::CollectionModified:
    case verifier::events::DDLType::IndexCreated:
      return handleIndexEvent(ctx, event);
    case verifier::events::DDLType::ShardCollection:
      logger_.Debug().Object("event", event).Msg(
          "Restarting the hashing process for this collection because of a shardCollection event.");
      return shutdownAndRestartHashingForCollection(ctx, event.CollUUID);
    default:
      throw base::ProgrammingError("unknown DDL event type: " + event.String());
  }
}

base::Error ClusterAuditor::handleCreateEvent(const base::Context& ctx, const verifier::events::DDLEvent& event) {
  base::Result<createSpec> spec = newCreateSpec(event);
  if (!spec.ok()) return base::Wrap(spec.error(), "failed to read create event");
  // Skipping before anything is stored leaves the UUID unknown, so later events for the collection
  // are ignored.
  if (skipChecker_.ShouldSkipCollection(*spec)) return nullptr;
  components::CollectionOptions opts{event.Ns.DB, event.Ns.Coll, event.CollUUID};
  // Storing only when absent makes a repeated create harmless: a collection already tracked keeps
  // its phase and names and is not queued again.
  auto [_, existed] = collectionState_.LoadOrStore(event.CollUUID, collectionState{verifier::controller::PhaseNotStarted, opts});
  if (existed) return nullptr;
  // Queue first, then offer the queue a chance to start. With a limit of 8 and 8 scans active, the
  // new collection simply waits its turn.
  queueForInitialHashing(event.CollUUID);
  return maybeStartInitialHashing(ctx);
}

base::Error ClusterAuditor::handleRenameEvent(const base::Context& ctx, const verifier::events::DDLEvent& event) {
  std::optional<collectionState> st = state(event.CollUUID);
  if (!st || !event.ToNs) return nullptr;
  // The state already holds the target names, so a restart would throw away hashing for nothing.
  // With db.b recorded, a rename from db.a to db.b stops here, while one from db.b to db.c goes
  // on.
  if (st->opts.DBName == event.ToNs->DB && st->opts.CollName == event.ToNs->Coll) return nullptr;
  components::CollectionOptions renamed{event.ToNs->DB, event.ToNs->Coll, st->opts.CollUUID};
  // Must come before the restart, which is given just the UUID and so depends on the stored names.
  // The UUID and phase are carried over unchanged.
  collectionState_.Store(event.CollUUID, collectionState{st->phase, renamed});
  return shutdownAndRestartHashingForCollection(ctx, event.CollUUID);
}

base::Error ClusterAuditor::handleIndexEvent(const base::Context& ctx, const verifier::events::DDLEvent& event) {
  for (const verifier::events::IndexOp& op : event.Indexes.Ops) {
    // Operations without a positive expiry are passed over, and the first one with it decides the
    // outcome. For expiries 0 and 3600, the first is skipped and the second ends the loop.
    if (op.ExpireAfterSeconds <= 0) continue;
    if (shouldFailOnTTLIndex_) {
      return base::NewError(fmt::format(
          "found TTL index ({}) on namespace {} after verifier was configured to fail on TTL indexes", op.Name,
          event.Ns.String()));
    }
    logger_.Info()
        .Object("event", event)
        .Str("indexName", op.Name)
        .Msg("Skipping verification for collection because a TTL index was created during verification.");
    // Unlike a drop, this removes the entry, so later events for the UUID count as unknown. The
    // controller, if there is one, stays in the map and is told to ignore the collection.
    collectionState_.Delete(event.CollUUID);
    auto it = controllers_.find(event.CollUUID);
    if (it != controllers_.end()) return it->second->IgnoreCollection(ctx);
    return nullptr;
  }
  return nullptr;
}

}  // namespace verifier::auditor
