/*
 * Keeps collections, their records and index entries in a copy-on-write catalog and changes them
 * under the engine's lock, queueing a change event for what it does. A write looks its collection
 * up with Writer::find, which makes it private to the writer, then tests size, held keys and
 * duplicates before it touches entries or records; flush later passes the queued events to the
 * sink in one batch. Documents go in by a short route that reads `_id` from the raw bytes when no
 * other index exists, or through a decoded tree and store(). Removing entries recomputes their
 * keys from the stored document, so records and index specs must stay in step with the entries.
 */
#include "testing/quarnsim/storage/engine.h"

#include <optional>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>

#include "base/bytes.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/collation.h"
#include "testing/quarnsim/storage/doc_arena.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::storage {

namespace code = server::code;

// The pointer leads into `indexes`, so creating or dropping an index can leave it dangling.
const Index* Collection::findIndex(std::string_view indexName) const {
  for (const Index& ix : indexes) {
    if (ix.spec.name == indexName) return &ix;
  }
  return nullptr;
}

// Wraps the value in a one-field key, the same shape that IndexKeys followed by IndexKey::Of gives
// for the `_id` index, so the two compare equal.
IndexKey IdKey(const Value& id) { return IndexKey::Of(std::vector<Value>{id}); }

// Returns 0 for "no such document", which is why store can use 0 to mean that nothing is replaced.
// The `_id` index must be the first one.
int64_t Collection::findById(const Value& id) const {
  const IndexEntries& ids = indexes.front().entries;
  const IndexKey key = IdKey(id);
  auto it = ids.lower_bound(key);
  // lower_bound also stops at the next greater key when the wanted one is absent: looking for 5
  // among 3 and 8 lands on 8. Hence the comparison before the record id is used.
  return it == ids.end() || CompareKeys(it->first, key) != 0 ? 0 : it->second;
}

const Collection* Catalog::find(std::string_view db, std::string_view coll) const {
  auto d = databases.find(db);
  if (d == databases.end()) return nullptr;
  auto c = d->second.collections.find(coll);
  return c == d->second.collections.end() ? nullptr : c->second.get();
}

Engine::Engine(EngineOptions options) : options_(options) {}

// Hands over the catalog pointer, not the contents: both engines share one version until a writer
// of either finds it shared and copies. The change sink and the held keys stay behind. The two
// locks are taken one after the other and never together, so two engines copying into each other
// cannot deadlock.
void Engine::CopyInto(Engine& dst) const {
  // A self-copy would put back the catalog read under the first lock and lose a write that landed
  // between the two locks.
  if (&dst == this) return;
  CowPtr<Catalog> shared;
  {
    base::ReaderLock lock(mu_);
    shared = catalog_;
  }
  base::WriterLock lock(dst.mu_);
  dst.catalog_ = std::move(shared);
}

// Takes the writer lock because Record and flush read the sink under it. With an empty sink set,
// Record queues nothing.
void Engine::SetChangeSink(ChangeSink sink) {
  base::WriterLock lock(mu_);
  sink_ = std::move(sink);
}

namespace {

// One generator per thread, seeded on the thread's first use, so drawing numbers needs no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen;
}

}  // namespace

Uuid Engine::NewUuid() {
  Uuid u;
  for (size_t k = 0; k < 16; k += 8) {
    base::StoreLE<uint64_t>(u.data() + k, rng()());
  }
  // The high half of byte 6 holds the UUID version, 4 for a random one: 0xAB becomes 0x4B.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  // The two top bits of byte 8 hold the variant, binary 10: 0xFF becomes 0xBF and 0x12 becomes
  // 0x92.
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::array<uint8_t, 12> Engine::NewObjectId() { return quarn::bson::primitive::NewObjectID().bytes; }

// `unique` is not set here: store checks the first index for duplicates by its position, whatever
// its flag says.
IndexSpec Engine::IdIndexSpec() {
  IndexSpec s;
  s.name = "_id_";
  s.key = Value::Doc({{"_id", Value::Int32(1)}});
  s.entry = Value::Doc({{"v", Value::Int32(2)}, {"key", s.key}, {"name", Value::String("_id_")}});
  return s;
}

// Pairs field names with key values up to the shorter of the two lists, once as a document for the
// caller and once as text for the message. The values come from the index key, so for a
// case-insensitive index they are the collation keys and not the document's own strings.
base::Error DuplicateKeyError(const Collection& c, const IndexSpec& spec, const std::vector<Value>& key) {
  Value keyValue = Value::OfType(Type::kDocument);
  std::string shown;
  for (size_t k = 0; k < spec.key.fields.size() && k < key.size(); ++k) {
    keyValue.append(spec.key.fields[k].name, key[k]);
    if (k) shown += ", ";
    shown += spec.key.fields[k].name + ": " + Render(key[k]);
  }
  std::string msg =
      "E11000 duplicate key error collection: " + c.ns() + " index: " + spec.name + " dup key: { " + shown + " }";
  Value info = Value::Doc({{"keyPattern", spec.key}, {"keyValue", std::move(keyValue)}});
  return base::MakeError<CodedError>(code::kDuplicateKey, std::move(msg), std::move(info));
}

namespace {

constexpr int32_t kHashIndexesDoNotCurrentSupportArrayValues = 16766;

// The first prefix of `path` (the whole path included) that holds an array in `doc`, if any.
std::optional<std::string> arrayOnHashedPath(const Value& doc, std::string_view path) {
  // Walks down one path part at a time. For "a.b.c" in {a: {b: [1, 2]}} it stops at the array and
  // returns "a.b"; a missing part or a plain value on the way ends the walk with no array found.
  const Value* at = &doc;
  std::string prefix;
  for (std::string_view part : SplitPath(path)) {
    if (!at->isDoc()) return std::nullopt;
    at = at->get(part);
    if (at == nullptr) return std::nullopt;
    prefix += (prefix.empty() ? "" : ".") + std::string(part);
    if (at->isArray()) return prefix;
  }
  return std::nullopt;
}

}  // namespace

// Collects the values of each indexed field and combines them into compound keys. A field with
// values 1 and 2 beside a field with value 5 gives the keys (1, 5) and (2, 5). An empty result is
// no failure: a sparse index has no entry for a document that lacks all of its fields.
base::Result<std::vector<std::vector<Value>>> IndexKeys(const IndexSpec& spec, const Value& doc) {
  std::vector<std::vector<Value>> perField;
  bool anyPresent = false;
  int arrays = 0;
  // An index with the case-insensitive collation keeps collation keys, so that its unique constraint and its
  // keys ignore case as its comparisons do.
  const bool foldsCase = FoldsCase(spec.entry.get("collation"));
  for (const Field& f : spec.key.fields) {
    // A hashed key is one value: a document cannot be indexed by it when an array stands on its path.
    if (f.value.type == Type::kString && f.value.s == "hashed") {
      if (auto where = arrayOnHashedPath(doc, f.name)) {
        return Fail(kHashIndexesDoNotCurrentSupportArrayValues,
                    "hashed indexes do not currently support array values. Found array at path: " + *where);
      }
    }
    std::vector<Value> vals;
    // Presence is asked for apart from the values, so the sparse rule does not depend on what
    // IndexValues yields for a missing field.
    if (Lookup(doc, f.name) != nullptr) anyPresent = true;
    IndexValues(doc, f.name, vals);
    if (foldsCase) {
      for (Value& v : vals) v = CollationKey(v);
    }
    if (vals.size() > 1) ++arrays;
    perField.push_back(std::move(vals));
  }
  std::vector<std::vector<Value>> keys;
  if (spec.sparse && !anyPresent) return keys;
  // Two fields with several values would multiply each other: 3 values beside 4 would make 12
  // entries for one document. With at most one such field, the key count stays at that field's
  // value count.
  if (arrays > 1) return Fail(171, "cannot index parallel arrays");
  // One empty prefix to extend; starting from no prefix at all, the loops below would build
  // nothing. It grows from () to (1), (2) and then to (1, 5), (2, 5).
  keys.push_back({});
  for (const std::vector<Value>& vals : perField) {
    std::vector<std::vector<Value>> next;
    for (const std::vector<Value>& prefix : keys) {
      for (const Value& v : vals) {
        std::vector<Value> k = prefix;
        k.push_back(v);
        next.push_back(std::move(k));
      }
    }
    keys = std::move(next);
  }
  // One document indexes each distinct key once.
  std::sort(keys.begin(), keys.end(), KeyLess());
  // Two keys count as the same when neither sorts before the other, which is the index's own idea
  // of equality. Sorting has put such keys side by side, as std::unique needs: 3, 1, 3 becomes 1,
  // 3.
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return !KeyLess()(a, b) && !KeyLess()(b, a); }),
             keys.end());
  return keys;
}

namespace {

// The `_id` key of a document whose first field is a plain `_id` (none that the `_id` index refuses), taken from
// its bytes (checked on receipt, or written by this engine); none otherwise.
std::optional<IndexKey> plainIdKey(base::ByteView bytes) {
  auto first = quarn::bsoncore::Document(bytes).IndexErr(0);
  // The type byte, "_id" and its terminator take five bytes, so the size test keeps the subspan
  // below inside the element. An int32 `_id` is 9 bytes long, the last 4 being its value. A
  // document with `_id` further back gives none here and goes through the tree route, where Insert
  // moves the field to the front.
  const bool plainId = first.ok() && first->CompareKey(std::string_view("_id")) && first->size() > 4 &&
                       first->bytes()[0] != static_cast<uint8_t>(Type::kArray) &&
                       first->bytes()[0] != static_cast<uint8_t>(Type::kRegex) &&
                       first->bytes()[0] != static_cast<uint8_t>(Type::kUndefined);
  if (!plainId) return std::nullopt;
  // The key is the element's value bytes as they are ("_id" and its terminator are the 4 bytes after the type).
  return IndexKey::OfElement(first->bytes()[0], first->bytes().subspan(5));
}

// Whether the collection's only index is `_id`'s, keyed by the plain values: then a document's index entries
// come from its bytes alone, without a value tree.
bool onlyPlainIdIndex(const Collection& c) {
  // Under a case-folding collation the entries hold folded keys, which the raw `_id` bytes would
  // not match.
  return c.indexes.size() == 1 && !FoldsCase(c.indexes.front().spec.entry.get("collation"));
}

// Removes a record's entries from every index (its keys computed from the document it was stored with).
void unindex(Collection& c, int64_t rid, const OwnedDocument& doc) {
  if (onlyPlainIdIndex(c)) {
    if (std::optional<IndexKey> id = plainIdKey(doc.bytes())) {
      // An entry is the pair of key and record id, so an equal key that belongs to another record
      // stays. When no key can be read from the bytes, the tree route below does the work.
      c.indexes.front().entries.erase(IndexEntryTraits::Item{std::move(*id), rid});
      return;
    }
  }
  const Value tree = Tree(doc);
  for (Index& ix : c.indexes) {
    auto keys = IndexKeys(ix.spec, tree);
    if (!keys.ok()) continue;  // a stored document always produced keys when it was indexed
    for (const auto& k : *keys) ix.entries.erase(IndexEntryTraits::Item{IndexKey::Of(k), rid});
  }
}

}  // namespace

// For reading only: it never replaces the shared version, unlike cat(). The caller must hold the
// engine's lock.
const Catalog& Writer::catalog() const {
  e_.mu_.AssertHeld();
  return *e_.catalog_;
}

Collection* Writer::find(std::string_view db, std::string_view coll) {
  // Looked up without copying anything; only the collection found is made the writer's own.
  const Catalog& now = catalog();
  auto d = now.databases.find(db);
  if (d == now.databases.end() || d->second.collections.find(coll) == d->second.collections.end()) return nullptr;
  // Looked up afresh because cat() may have put a private copy in place of the shared catalog; `d`
  // still points into the old version, which must not be changed.
  CowPtr<Collection>& slot = cat().databases.find(db)->second.collections.find(coll)->second;
  // The version a snapshot shares stays alive until this Write ends, so that what the caller read from it
  // before this call does not vanish when the snapshot goes.
  if (!slot.unique()) keptCollections_.push_back(slot);
  return &slot.mutate();
}

// Gives the catalog for writing. The shared version is kept until the Write ends, so references
// obtained through catalog() before this call stay valid. Further calls find the catalog already
// private and return the same one, which lets callers hold an iterator across repeated calls.
Catalog& Writer::cat() {
  e_.mu_.AssertHeld();
  if (!e_.catalog_.unique()) keptCatalog_ = e_.catalog_;
  return e_.catalog_.mutate();
}

// The path for events of ordinary changes: an unrecorded writer still changes the data but queues
// nothing. Calling Record directly goes past that switch.
void Writer::apply(ChangeEvent ev) {
  if (unrecorded_) return;
  Record(std::move(ev));
}

// Stamps the writer's own transaction and migration marks over whatever the event carried. With no
// sink the event is dropped at once, so the queue does not grow for nobody.
void Writer::Record(ChangeEvent ev) {
  e_.mu_.AssertHeld();
  if (!e_.sink_) return;
  ev.txn = txn_;
  ev.fromMigrate = fromMigrate_;
  pending_.push_back(std::move(ev));
}

// The sink runs with the engine's lock held, so it must not take that lock itself. It needs no
// null test here: events are queued only while a sink is set, and changing the sink needs the same
// lock.
void Writer::flush() {
  e_.mu_.AssertHeld();
  if (pending_.empty()) return;
  std::vector<ChangeEvent> events;
  // Emptied before the sink is called, so no event can be handed over twice.
  events.swap(pending_);
  e_.sink_(std::move(events));
}

namespace {

base::Error heldConflict() {
  return Fail(code::kWriteConflict,
              "Write conflict during plan execution and yielding is disabled. :: Please retry your operation or "
              "multi-document transaction.");
}

}  // namespace

// Registers document ids and index values under a new hold id, grouped by "db.coll", for later
// writes to be tested against. No conflict is looked for here, and emplace does not overwrite: a
// key that is already held stays with its first holder.
uint64_t Writer::Hold(std::vector<storage::Hold> holds) {
  e_.mu_.AssertHeld();
  const uint64_t id = e_.nextHold_++;
  for (const storage::Hold& h : holds) {
    Engine::Held& held = e_.held_[h.db + "." + h.coll];
    for (const IndexKey& k : h.ids) held.ids.emplace(k, id);
    for (const auto& [index, k] : h.values) held.values[index].emplace(k, id);
  }
  // The full list is kept because Release needs it to find the keys again.
  e_.holds_.emplace(id, std::move(holds));
  return id;
}

// Undoes one Hold. An unknown id, or one released before, is ignored.
void Writer::Release(uint64_t id) {
  e_.mu_.AssertHeld();
  auto it = e_.holds_.find(id);
  if (it == e_.holds_.end()) return;
  for (const storage::Hold& h : it->second) {
    auto ns = e_.held_.find(h.db + "." + h.coll);
    if (ns == e_.held_.end()) continue;
    auto drop = [id](auto& keys, const IndexKey& k) {
      auto at = keys.find(k);
      // A key may belong to another hold: if hold 3 had it first and hold 4 named it too,
      // releasing 4 must leave it in place.
      if (at != keys.end() && at->second == id) keys.erase(at);
    };
    for (const IndexKey& k : h.ids) drop(ns->second.ids, k);
    for (const auto& [index, k] : h.values) {
      auto ix = ns->second.values.find(index);
      if (ix == ns->second.values.end()) continue;
      drop(ix->second, k);
      if (ix->second.empty()) ns->second.values.erase(ix);
    }
    // Emptied entries must go: notHeld takes an empty `held_` as its quick way out, and
    // CreateIndex and Rename refuse to run as long as the namespace has an entry at all, even one
    // without keys.
    if (ns->second.ids.empty() && ns->second.values.empty()) e_.held_.erase(ns);
  }
  e_.holds_.erase(it);
}

bool Writer::HeldId(std::string_view ns, const IndexKey& id) const {
  e_.mu_.AssertHeld();
  auto it = e_.held_.find(ns);
  return it != e_.held_.end() && it->second.ids.count(id) != 0;
}

bool Writer::HeldValue(std::string_view ns, std::string_view index, const IndexKey& key) const {
  e_.mu_.AssertHeld();
  auto it = e_.held_.find(ns);
  if (it == e_.held_.end()) return false;
  auto ix = it->second.values.find(index);
  return ix != it->second.values.end() && ix->second.count(key) != 0;
}

// A null status means no conflict. `keysPerIndex` follows the order of the collection's indexes;
// without it the `_id` alone is tested.
base::Status Writer::notHeld(const Collection& c, const IndexKey& id,
                             const std::vector<std::vector<IndexKey>>* keysPerIndex) const {
  e_.mu_.AssertHeld();
  // With nothing held, the usual write does not even build the namespace string.
  if (e_.held_.empty()) return nullptr;
  const std::string ns = c.ns();
  if (HeldId(ns, id)) return heldConflict();
  if (keysPerIndex == nullptr) return nullptr;
  // Starts at 1 because index 0 is `_id`'s, already tested through `id`. Indexes that allow equal
  // keys are skipped, since a held value cannot clash there.
  for (size_t k = 1; k < c.indexes.size() && k < keysPerIndex->size(); ++k) {
    const IndexSpec& spec = c.indexes[k].spec;
    if (!spec.unique && !spec.prepareUnique) continue;
    for (const IndexKey& key : (*keysPerIndex)[k]) {
      if (HeldValue(ns, spec.name, key)) return heldConflict();
    }
  }
  return nullptr;
}

// Tests a stored record by its `_id` only, not by its other index values. A record that is gone is
// no conflict.
base::Status Writer::NotHeld(const Collection& c, int64_t recordId) const {
  e_.mu_.AssertHeld();
  if (e_.held_.empty()) return nullptr;
  auto rec = c.records.find(recordId);
  if (rec == c.records.end()) return nullptr;
  const Value tree = Tree(rec->second);
  const Value* id = tree.get("_id");
  if (id == nullptr) return nullptr;
  return notHeld(c, IdKey(*id));
}

// An event without catalog details yields one shared empty object, so readers need no null test.
const CatalogChange& ChangeEvent::detail() const {
  static const CatalogChange kNone;
  return catalog ? *catalog : kNone;
}

namespace {

constexpr int32_t kDatabaseDifferCase = 13297;

// Only a boolean true turns this on; a number such as 1, a missing option or an option that is not
// a document counts as off.
bool keepsPreImages(const Collection& c) {
  const Value* o = c.options.get("changeStreamPreAndPostImages");
  const Value* enabled = o != nullptr && o->isDoc() ? o->get("enabled") : nullptr;
  return enabled != nullptr && enabled->type == Type::kBool && enabled->b;
}

// A new database may not differ from an existing one only by case: the server keeps one set of files per
// database, and some file systems do not tell such names apart.
base::Status databaseCaseConflict(const Catalog& cat, std::string_view db) {
  if (cat.databases.find(db) != cat.databases.end()) return nullptr;
  // std::tolower is undefined for negative values, so characters go in as unsigned.
  auto lower = [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); };
  for (const auto& [name, d] : cat.databases) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // `db` as `name` has. An existing "Sales" refuses a new "sales", while asking for "Sales"
    // itself has already returned above.
    if (name.size() == db.size() && std::equal(name.begin(), name.end(), db.begin(), [&](char a, char b) {
          return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
        })) {
      return Fail(kDatabaseDifferCase, "db already exists with different case already have: [" + name +
                                                 "] trying to create [" + std::string(db) + "]");
    }
  }
  return nullptr;
}

}  // namespace

// Finds or creates. An existing collection is returned as it is, with `options` and `uuid`
// ignored, unless the caller insists that it be new.
base::Result<Collection*> Writer::CreateCollection(std::string_view db, std::string_view coll, Value options,
                                                   bool mustNotExist, std::optional<Uuid> uuid) {
  if (Collection* existing = find(db, coll)) {
    if (mustNotExist) return Fail(code::kNamespaceExists, "Collection " + existing->ns() + " already exists.");
    return existing;
  }
  KL_RETURN_IF_ERROR(databaseCaseConflict(cat(), db));
  Collection fresh;
  fresh.db = std::string(db);
  fresh.name = std::string(coll);
  // A view (its options name what it is on) has no UUID.
  if (options.get("viewOn") == nullptr) fresh.uuid = uuid.value_or(Engine::NewUuid());
  fresh.options = std::move(options);
  // The `_id` index has to be the first: findById, store, the raw-bytes route and DropIndex all
  // rely on that position.
  fresh.indexes.push_back(Index{Engine::IdIndexSpec(), {}});
  // Creates the database too when this is its first collection.
  auto& slot = cat().databases[std::string(db)].collections[std::string(coll)];
  slot = CowPtr<Collection>(std::move(fresh));
  Collection* raw = &slot.mutate();
  // Reads from `raw` because `fresh` has been moved away. The options are copied into the event,
  // so later changes to the collection do not alter it.
  apply({.kind = ChangeEvent::Kind::kCreate,
         .db = raw->db,
         .coll = raw->name,
         .uuid = raw->uuid,
         .catalog = std::make_shared<const CatalogChange>(CatalogChange{.options = raw->options})});
  return raw;
}

// Binary subtype 4 is the BSON subtype for UUIDs.
Value UuidValue(const Uuid& u) {
  Value v = Value::OfType(Type::kBinary);
  v.subtype = 4;
  v.s.assign(reinterpret_cast<const char*>(u.data()), u.size());
  return v;
}

// Bytes that cannot be decoded give an empty document instead of an error, so callers see a
// document without `_id`.
Value Tree(const OwnedDocument& doc) {
  auto v = DecodeDocument(doc.bytes());
  return v.ok() ? std::move(v).value() : Value::OfType(Type::kDocument);
}

// A size equal to the limit still passes.
base::Status Writer::fits(size_t size) const {
  if (size <= static_cast<size_t>(e_.options_.maxBsonObjectSize)) return nullptr;
  return Fail(code::kBSONObjectTooLarge, "object to insert too large. size in bytes: " + std::to_string(size) +
                                             ", max size: " + std::to_string(e_.options_.maxBsonObjectSize));
}

// Writes one document and its entries in all indexes. Everything that can refuse the document
// comes before the first change, so an error leaves the collection as it was. `replacing` is the
// id of the record to overwrite, or 0 for an insert. `encodedAlready`, when given, must be the
// encoding of `doc`; its bytes are then stored as they are.
base::Result<OwnedDocument> Writer::store(Collection& c, const Value& doc, int64_t replacing,
                                          const OwnedDocument* encodedAlready) {
  if (!WithinMaxDepth(doc)) return NestingTooDeep();
  const Value* id = doc.get("_id");
  if (id != nullptr) {
    if (id->type == Type::kArray || id->type == Type::kRegex || id->type == Type::kUndefined) {
      return Fail(code::kBadValue, "The '_id' value cannot be of type " + std::string(TypeAlias(id->type)));
    }
  }
  // Encoded into a buffer this thread reuses, then stored in the arena: no allocation per document.
  thread_local std::vector<uint8_t> encoded;
  encoded.clear();
  if (encodedAlready == nullptr) EncodeDocument(doc, encoded);
  const size_t size = encodedAlready != nullptr ? encodedAlready->size() : encoded.size();
  KL_RETURN_IF_ERROR(fits(size));
  // Compute every index's keys and check uniqueness before touching anything.
  std::vector<std::vector<IndexKey>> keysPerIndex;
  for (const Index& ix : c.indexes) {
    KL_ASSIGN_OR_RETURN(auto keys, IndexKeys(ix.spec, doc));
    std::vector<IndexKey> entryKeys;
    entryKeys.reserve(keys.size());
    for (const auto& k : keys) {
      entryKeys.push_back(IndexKey::Of(k));
      // The address comparison picks out the `_id` index, which is checked even though its spec
      // does not say unique.
      if (ix.spec.unique || ix.spec.prepareUnique || &ix == &c.indexes.front()) {
        auto [lo, hi] = ix.entries.equal_range(entryKeys.back());
        for (auto it = lo; it != hi; ++it) {
          // The record being replaced may keep its own key: replacing record 7 accepts an entry
          // (key, 7) and refuses (key, 9). For an insert `replacing` is 0, so an equal key under
          // any real record id refuses it.
          if (it->second != replacing) return DuplicateKeyError(c, ix.spec, k);
        }
      }
    }
    keysPerIndex.push_back(std::move(entryKeys));
  }
  if (id != nullptr) KL_RETURN_IF_ERROR(notHeld(c, IdKey(*id), &keysPerIndex));
  // Copied into the arena only after the checks, so a refused document takes up no block space.
  OwnedDocument stored = encodedAlready != nullptr ? *encodedAlready : DocArena::Shared().Copy(encoded);
  // A scratch buffer grown by one huge document is not kept at that size.
  if (encoded.capacity() > (size_t{1} << 20)) encoded = {};
  int64_t rid = replacing;
  if (replacing != 0) {
    // The old document must be unindexed before the record is assigned below, since its bytes are
    // the only source of its old keys.
    const OwnedDocument& old = c.records.at(replacing);
    c.dataBytes -= static_cast<int64_t>(old.size());
    unindex(c, replacing, old);
  } else {
    rid = c.nextRecordId++;
  }
  for (size_t k = 0; k < c.indexes.size(); ++k) {
    // Runs in step with the loop that filled `keysPerIndex`; the index list must not change
    // between the two.
    for (auto& key : keysPerIndex[k]) c.indexes[k].entries.insert({std::move(key), rid});
  }
  c.records.assign({rid, stored});
  c.dataBytes += static_cast<int64_t>(stored.size());
  return stored;
}

base::Result<OwnedDocument> Writer::Insert(std::string_view db, std::string_view coll, Value doc, Value* storedDoc) {
  // _id goes first; an absent one gets a new ObjectId. Reordered in place: documents arrive by the
  // thousand and copying them would cost more than the rest of the insert.
  auto id = std::find_if(doc.fields.begin(), doc.fields.end(), [](const Field& f) { return f.name == "_id"; });
  if (id == doc.fields.end()) {
    Value oid = Value::OfType(Type::kObjectId);
    oid.oid = Engine::NewObjectId();
    doc.fields.insert(doc.fields.begin(), Field{"_id", std::move(oid)});
  } else if (id != doc.fields.begin()) {
    // Moves one field to the front and shifts those before it by one: a, b, _id, c becomes _id, a,
    // b, c.
    std::rotate(doc.fields.begin(), id, id + 1);
  }
  Collection* c = find(db, coll);
  bool created = false;
  if (c == nullptr) {
    KL_ASSIGN_OR_RETURN(c, CreateCollection(db, coll, Value::OfType(Type::kDocument), false));
    created = true;
  }
  auto stored = store(*c, doc, 0);
  // When the collection was made for this insert, its create event is already queued; the drop
  // adds its own, so the sink sees a matching pair.
  if (!stored.ok()) {
    // A collection made only for this insert does not outlive its failure (it exists: the drop cannot fail).
    if (created) (void)DropCollection(db, coll);
    return stored.error();
  }
  // Queued before trimming, so the insert precedes the deletions it causes.
  apply({.kind = ChangeEvent::Kind::kInsert, .db = c->db, .coll = c->name, .uuid = c->uuid, .after = *stored});
  trimCapped(*c);
  if (storedDoc != nullptr) *storedDoc = std::move(doc);
  return stored;
}

// Copies the bytes and extracts the key without the engine's lock, so this work can be done before
// a Write begins. The arena has a lock of its own.
PreparedInsert PrepareInsert(base::ByteView bytes) {
  // The bytes were checked by the caller with the rest of the document.
  return PreparedInsert{DocArena::Shared().Copy(bytes), plainIdKey(bytes)};
}

base::Result<OwnedDocument> Writer::InsertBytes(std::string_view db, std::string_view coll, base::ByteView bytes) {
  return InsertPrepared(db, coll, PrepareInsert(bytes));
}

// The short route: it needs an existing collection with only a plain `_id` index and a key already
// read from the bytes. Otherwise the document is decoded and given to Insert, which also creates a
// missing collection.
base::Result<OwnedDocument> Writer::InsertPrepared(std::string_view db, std::string_view coll, PreparedInsert&& doc) {
  Collection* c = find(db, coll);
  if (c == nullptr || !onlyPlainIdIndex(*c) || !doc.idKey) {
    KL_ASSIGN_OR_RETURN(Value tree, DecodeDocument(doc.bytes.bytes()));
    return Insert(db, coll, std::move(tree));
  }
  KL_RETURN_IF_ERROR(fits(doc.bytes.size()));
  KL_RETURN_IF_ERROR(notHeld(*c, *doc.idKey));
  Index& ids = c->indexes.front();
  // Only read here and advanced after the duplicate check, so a refused document uses up no record
  // id.
  const int64_t rid = c->nextRecordId;
  // The entry goes in unless one with the same key is there: record ids only grow, so an existing entry with
  // an equal key sorts before the new one.
  auto at = ids.entries.lower_bound(*doc.idKey);
  if (at != ids.entries.end() && CompareKeys(at->first, *doc.idKey) == 0) {
    // The key is turned back into values just for the message; the normal path never builds any.
    return DuplicateKeyError(*c, ids.spec, doc.idKey->Values());
  }
  ids.entries.insert({std::move(*doc.idKey), rid});
  ++c->nextRecordId;
  c->records.insert({rid, doc.bytes});
  c->dataBytes += static_cast<int64_t>(doc.bytes.size());
  apply({.kind = ChangeEvent::Kind::kInsert, .db = c->db, .coll = c->name, .uuid = c->uuid, .after = doc.bytes});
  trimCapped(*c);
  return std::move(doc.bytes);
}

// The record must exist. The old document is taken before store overwrites it, because the update
// event needs both versions.
base::Result<OwnedDocument> Writer::Replace(Collection& c, int64_t recordId, const Value& doc, bool replacement) {
  OwnedDocument before = c.records.at(recordId);
  KL_ASSIGN_OR_RETURN(OwnedDocument after, store(c, doc, recordId));
  return updated(c, std::move(before), std::move(after), replacement);
}

// Called once the write has succeeded. It queues the event with both versions and with whether the
// collection keeps pre-images, then hands the new version back.
OwnedDocument Writer::updated(Collection& c, OwnedDocument before, OwnedDocument after, bool replacement) {
  apply({.kind = ChangeEvent::Kind::kUpdate,
         .db = c.db,
         .coll = c.name,
         .uuid = c.uuid,
         .before = std::move(before),
         .after = after,
         .replacement = replacement,
         .preImage = keepsPreImages(c)});
  return after;
}

// Inserts a document while keeping its bytes whenever `_id` stands first and is plain. If not,
// Insert rebuilds it from a tree, with `_id` moved to the front.
base::Result<OwnedDocument> Writer::InsertStored(std::string_view db, std::string_view coll, OwnedDocument doc) {
  std::optional<IndexKey> id = plainIdKey(doc.bytes());
  Collection* c = find(db, coll);
  if (c == nullptr || !id) return Insert(db, coll, Tree(doc));
  if (onlyPlainIdIndex(*c)) return InsertPrepared(db, coll, PreparedInsert{std::move(doc), std::move(id)});
  // Other indexes need the tree for their keys; the bytes are kept as they are.
  KL_ASSIGN_OR_RETURN(OwnedDocument stored, store(*c, Tree(doc), 0, &doc));
  apply({.kind = ChangeEvent::Kind::kInsert, .db = c->db, .coll = c->name, .uuid = c->uuid, .after = stored});
  trimCapped(*c);
  return stored;
}

// The same choice of routes as InsertStored, for an existing record: raw bytes alone, the tree for
// keys with the bytes kept, or a full rebuild through Replace.
base::Result<OwnedDocument> Writer::ReplaceStored(Collection& c, int64_t recordId, OwnedDocument doc,
                                                  bool replacement) {
  OwnedDocument before = c.records.at(recordId);
  std::optional<IndexKey> id = plainIdKey(doc.bytes());
  if (!id) return Replace(c, recordId, Tree(doc), replacement);
  if (onlyPlainIdIndex(c)) {
    KL_RETURN_IF_ERROR(fits(doc.size()));
    KL_RETURN_IF_ERROR(notHeld(c, *id));
    Index& ids = c.indexes.front();
    // A lone lower_bound, as in InsertPrepared, would not do: the record's own entry normally has
    // this key and must be passed over.
    auto [lo, hi] = ids.entries.equal_range(*id);
    for (auto it = lo; it != hi; ++it) {
      if (it->second != recordId) return DuplicateKeyError(c, ids.spec, id->Values());
    }
    // The order matters when `_id` is unchanged: old and new entry are then the same pair, and
    // removing the old one last would take the new one out of the index.
    unindex(c, recordId, before);
    ids.entries.insert({std::move(*id), recordId});
    // Both sizes are made signed before subtracting, so going from 300 bytes to 250 adds -50 and
    // does not wrap around.
    c.dataBytes += static_cast<int64_t>(doc.size()) - static_cast<int64_t>(before.size());
    c.records.assign({recordId, doc});
  } else {
    KL_RETURN_IF_ERROR(store(c, Tree(doc), recordId, &doc));
  }
  return updated(c, std::move(before), std::move(doc), replacement);
}

// Does nothing unless `capped` is a boolean true. Each record removed goes through Delete and so
// queues an event of its own.
void Writer::trimCapped(Collection& c) {
  const Value* capped = c.options.get("capped");
  if (capped == nullptr || capped->type != Type::kBool || !capped->b) return;
  // Zero means that this limit is not set.
  int64_t size = 0, max = 0;
  if (const Value* v = c.options.get("size")) (void)AsInt64(*v, &size);
  if (const Value* v = c.options.get("max")) (void)AsInt64(*v, &max);
  // Either limit is enough. With `max` 3, a fourth record removes the oldest one; with `size` 1000
  // and 1200 bytes stored, oldest records of 100 and 150 bytes both go, leaving 950. Delete
  // updates the byte and record counts, so each round tests fresh values.
  auto over = [&] {
    const auto n = static_cast<int64_t>(c.records.size());
    return (size > 0 && c.dataBytes > size) || (max > 0 && n > max);
  };
  // Insertion order is record order; the newest record is never removed.
  while (c.records.size() > 1 && over()) Delete(c, c.records.begin()->first);
}

// A missing record is ignored and queues no event. The id is taken by value because trimCapped
// passes the key of the very record that is erased here.
void Writer::Delete(Collection& c, int64_t recordId) {
  auto rec = c.records.find(recordId);
  if (rec == c.records.end()) return;
  // This handle keeps the document's bytes alive after the record is erased, for the size and the
  // event below.
  OwnedDocument before = rec->second;
  unindex(c, recordId, before);
  c.records.erase(recordId);
  c.dataBytes -= static_cast<int64_t>(before.size());
  apply({.kind = ChangeEvent::Kind::kDelete,
         .db = c.db,
         .coll = c.name,
         .uuid = c.uuid,
         .before = before,
         .preImage = keepsPreImages(c)});
}

// Takes a record out of the secondary indexes only: the record itself, its `_id` entry and the
// byte count stay, and no event is queued.
void Writer::Unindex(Collection& c, int64_t recordId) {
  auto rec = c.records.find(recordId);
  if (rec == c.records.end() || c.indexes.size() == 1) return;
  const Value tree = Tree(rec->second);
  for (size_t k = 1; k < c.indexes.size(); ++k) {
    auto keys = IndexKeys(c.indexes[k].spec, tree);
    if (!keys.ok()) continue;  // a stored document always produced keys when it was indexed
    for (const auto& key : *keys) c.indexes[k].entries.erase(IndexEntryTraits::Item{IndexKey::Of(key), recordId});
  }
}

// Returns how many indexes the collection had, the `_id` one included.
base::Result<int> Writer::DropCollection(std::string_view db, std::string_view coll) {
  auto d = cat().databases.find(db);
  if (d == cat().databases.end()) return Fail(code::kNamespaceNotFound, "ns not found");
  auto c = d->second.collections.find(coll);
  if (c == d->second.collections.end()) return Fail(code::kNamespaceNotFound, "ns not found");
  int n = static_cast<int>(c->second->indexes.size());
  // Built before the erase below, which may destroy the strings it copies.
  ChangeEvent ev{
      .kind = ChangeEvent::Kind::kDrop, .db = c->second->db, .coll = c->second->name, .uuid = c->second->uuid};

  d->second.collections.erase(c);
  // A database exists only as long as it has a collection, so the last drop removes it too.
  if (d->second.collections.empty()) cat().databases.erase(d);
  apply(std::move(ev));
  return n;
}

bool Writer::DropDatabase(std::string_view db) {
  auto d = cat().databases.find(db);
  if (d == cat().databases.end()) return false;
  // The names are copied first because each drop erases from the map that would be walked.
  std::vector<std::string> names;
  for (const auto& [name, c] : d->second.collections) names.push_back(name);
  for (const std::string& name : names) (void)DropCollection(db, name);  // each exists: cannot fail
  // Dropping the last collection has normally erased the database already, which leaves `d`
  // unusable. Erasing by name is harmless then and still covers a database that had no
  // collections.
  cat().databases.erase(std::string(db));
  apply({.kind = ChangeEvent::Kind::kDropDatabase, .db = std::string(db)});
  return true;
}

base::Status Writer::CreateIndex(Collection& c, IndexSpec spec) {
  // A held document's version is not stored yet: a new unique index could not be checked against it.
  e_.mu_.AssertHeld();
  if ((spec.unique || spec.prepareUnique) && e_.held_.count(c.ns()) != 0) return heldConflict();
  // Filled apart from the collection and added only when complete, so a failure midway leaves the
  // collection's indexes untouched.
  Index ix{std::move(spec), {}};
  for (const auto& [rid, doc] : c.records) {
    KL_ASSIGN_OR_RETURN(auto keys, IndexKeys(ix.spec, Tree(doc)));
    for (auto& k : keys) {
      IndexKey key = IndexKey::Of(k);
      // One document's keys are already distinct, so a match comes from another record. Only
      // `unique` refuses existing duplicates; with `prepareUnique` alone they are let in here,
      // while store refuses new ones.
      if (ix.spec.unique && ix.entries.contains(key)) return DuplicateKeyError(c, ix.spec, k);
      ix.entries.insert({std::move(key), rid});
    }
  }
  // The event needs the entry after the index has been moved into the collection.
  Value entry = ix.spec.entry;
  c.indexes.push_back(std::move(ix));
  apply({.kind = ChangeEvent::Kind::kCreateIndex,
         .db = c.db,
         .coll = c.name,
         .uuid = c.uuid,
         .catalog = std::make_shared<const CatalogChange>(CatalogChange{.index = std::move(entry)})});
  return nullptr;
}

// Starts after the first index, so the `_id` index cannot be dropped this way. A name that matches
// nothing changes nothing and queues no event.
void Writer::DropIndex(Collection& c, std::string_view name) {
  for (auto it = c.indexes.begin() + 1; it != c.indexes.end(); ++it) {
    if (it->spec.name == name) {
      // Copied out because erasing the index destroys its spec. The erase also invalidates the
      // iterator, hence the return right after the event.
      Value entry = it->spec.entry;
      c.indexes.erase(it);
      apply({.kind = ChangeEvent::Kind::kDropIndex,
             .db = c.db,
             .coll = c.name,
             .uuid = c.uuid,
             .catalog = std::make_shared<const CatalogChange>(CatalogChange{.index = std::move(entry)})});
      return;
    }
  }
}

// Moves a collection to another name with its records, indexes and UUID intact. The source, held
// keys, database name and target are all checked before anything is removed.
base::Status Writer::Rename(std::string_view fromDb, std::string_view fromColl, std::string_view toDb,
                            std::string_view toColl, bool dropTarget) {
  if (find(fromDb, fromColl) == nullptr) return Fail(code::kNamespaceNotFound, "source namespace does not exist");
  // The commit of a transaction holding documents here writes them under this name.
  e_.mu_.AssertHeld();
  if (e_.held_.count(std::string(fromDb) + "." + std::string(fromColl)) != 0) return heldConflict();
  KL_RETURN_IF_ERROR(databaseCaseConflict(cat(), toDb));
  std::optional<Uuid> droppedTarget;
  if (const Collection* target = find(toDb, toColl)) {
    if (!dropTarget) return Fail(code::kNamespaceExists, "target namespace exists");
    // Taken before the drop, after which `target` must not be used.
    droppedTarget = target->uuid;
    KL_RETURN_IF_ERROR(DropCollection(toDb, toColl));
  }
  auto& fromDatabase = cat().databases.find(fromDb)->second;
  // Takes the map node out whole, so the collection changes its key without its contents being
  // copied.
  auto node = fromDatabase.collections.extract(fromDatabase.collections.find(fromColl));
  CowPtr<Collection> moved = std::move(node.mapped());
  // When the collection stays in the same database and was its only one, this erases the database
  // and the insertion below creates it again.
  if (fromDatabase.collections.empty()) cat().databases.erase(std::string(fromDb));
  Collection* c = &moved.mutate();
  // The collection carries its own names, from which ns() and later events are made, so they must
  // change along with the map key.
  c->db = std::string(toDb);
  c->name = std::string(toColl);
  CatalogChange detail{.toDb = std::string(toDb), .toColl = std::string(toColl)};
  if (droppedTarget) {
    detail.droppedTarget = true;
    detail.dropTarget = *droppedTarget;
  }
  // The event is filed under the old name; the new one travels in the details.
  ChangeEvent ev{.kind = ChangeEvent::Kind::kRename,
                 .db = std::string(fromDb),
                 .coll = std::string(fromColl),
                 .uuid = c->uuid,
                 .catalog = std::make_shared<const CatalogChange>(std::move(detail))};
  cat().databases[std::string(toDb)].collections.emplace(std::string(toColl), std::move(moved));
  apply(std::move(ev));
  return nullptr;
}

// Replaces the options as a whole and, if asked, one index's entry, given with its position. The
// index entries are not rebuilt.
void Writer::Modify(Collection& c, Value options, std::optional<std::pair<size_t, Value>> indexEntry, Value description,
                    Value stateBefore) {
  c.options = std::move(options);
  if (indexEntry) {
    IndexSpec& spec = c.indexes.at(indexEntry->first).spec;
    spec.entry = std::move(indexEntry->second);
    // True for a boolean true or a number other than zero: 1 and -2 turn the option on; 0, false,
    // a string or a missing option do not.
    auto on = [&](std::string_view option) {
      const Value* v = spec.entry.get(option);
      return v != nullptr && ((v->type == Type::kBool && v->b) || (v->isNumber() && Compare(*v, Value::Int32(0)) != 0));
    };
    // Both flags are derived again from the new entry, because store and notHeld read the flags
    // and not the entry.
    spec.unique = on("unique");
    spec.prepareUnique = on("prepareUnique");
  }
  apply({.kind = ChangeEvent::Kind::kModify,
         .db = c.db,
         .coll = c.name,
         .uuid = c.uuid,
         .catalog = std::make_shared<const CatalogChange>(
             CatalogChange{.description = std::move(description), .stateBefore = std::move(stateBefore)})});
}

// Queues an event that names no collection and changes no data.
void Writer::Note() { apply({.kind = ChangeEvent::Kind::kNoop}); }

// Queues an event with a description and leaves the catalog as it is; whatever it reports must be
// done by the caller. Like other events sent through apply, it is dropped for an unrecorded
// writer.
void Writer::Announce(ChangeEvent::Kind kind, std::string_view db, std::string_view coll, const Uuid& uuid,
                      Value description) {
  apply({.kind = kind,
         .db = std::string(db),
         .coll = std::string(coll),
         .uuid = uuid,
         .catalog = std::make_shared<const CatalogChange>(CatalogChange{.description = std::move(description)})});
}

}  // namespace quarnsim::storage
