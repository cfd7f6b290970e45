#pragma once
// The in-memory storage engine: databases, collections with random v4 UUIDs, documents in insertion order,
// the `_id` index and secondary indexes in canonical BSON order, unique indexes enforced with DuplicateKey.
//
// Every change goes through Writer, whose one private `apply` step records a ChangeEvent; the changes of one
// Write() reach the change sink (the replicated log) together when it ends, so that a reader of the log never
// sees part of a transaction's commit. Reads see a consistent catalog under a shared lock; writes hold the
// lock exclusively for one Write() call, so one command statement is atomic.
//
// The catalog, its collections, their records and their indexes are copy-on-write (cow_tree.h): a snapshot
// of the whole data (CopyInto) shares everything and costs the same however much is stored; a later change
// on either side copies only what it touches.
//
// Thread-safety: Engine is thread-safe. Catalog, Collection and Writer references are valid only inside the
// Read()/Write() callback that handed them out; stored documents (OwnedDocument) are immutable and may be kept.
//
// A prepared transaction's documents are held (Writer::Hold) until it ends, so that nobody else can change what
// its commit will write.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/cow_tree.h"
#include "testing/quarnsim/storage/index_key.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

using Uuid = std::array<uint8_t, 16>;
// The UUID as replies carry it: binary, subtype 4.
Value UuidValue(const Uuid& u);

// A stored document is an OwnedDocument: its encoded bytes, immutable and shared with whoever holds it (a
// cursor, a change event). The value tree is decoded when needed, so that a stored document costs little
// more than its bytes.
using quarn::bsoncore::OwnedDocument;

// The document as a value tree (empty when the bytes, which the engine wrote itself, would not decode).
Value Tree(const OwnedDocument& doc);

struct IndexSpec {
  std::string name;
  Value key;  // the key pattern document, fields in order
  bool unique = false;
  bool sparse = false;
  // New duplicates are refused as by a unique index; those already there stay (the step before unique).
  bool prepareUnique = false;
  // The whole entry as listIndexes shows it: {v: 2, key, name, <options as given>}.
  Value entry;
};

// A collection's documents by record id, in insertion order.
struct RecordTraits {
  using Item = std::pair<int64_t, OwnedDocument>;
  using Key = int64_t;
  static const Key& KeyOf(const Item& r) { return r.first; }
  static bool Less(int64_t a, int64_t b) { return a < b; }
};
using Records = CowTree<RecordTraits>;

// An index's entries (key, record id), in key order and, for equal keys, in record order. Looked up by a
// whole entry or by a key alone (every entry with that key).
struct IndexEntryTraits {
  using Item = std::pair<IndexKey, int64_t>;
  using Key = Item;
  static const Key& KeyOf(const Item& e) { return e; }
  static bool Less(const Item& a, const Item& b) {
    int c = CompareKeys(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  }
  static bool Less(const Item& a, const IndexKey& k) { return CompareKeys(a.first, k) < 0; }
  static bool Less(const IndexKey& k, const Item& a) { return CompareKeys(k, a.first) < 0; }
};
using IndexEntries = CowTree<IndexEntryTraits>;

struct Index {
  IndexSpec spec;
  IndexEntries entries;
};

// A search index: recorded and listed, never used to search.
struct SearchIndex {
  std::string id;
  std::string name;
  std::string type;  // "search" or "vectorSearch"
  Value definition;
};

struct Collection {
  std::string db;
  std::string name;
  Uuid uuid{};
  Value options = Value::OfType(Type::kDocument);
  // Record id → document, in insertion order.
  Records records;
  int64_t nextRecordId = 1;
  // The bytes of the stored documents together (what a capped collection's size limits).
  int64_t dataBytes = 0;
  // indexes[0] is always the `_id` index.
  std::vector<Index> indexes;
  std::vector<SearchIndex> searchIndexes;

  std::string ns() const { return db + "." + name; }
  const Index* findIndex(std::string_view indexName) const;
  // The record id of the document whose _id equals `id`, or 0.
  int64_t findById(const Value& id) const;
};

struct Database {
  std::map<std::string, CowPtr<Collection>, std::less<>> collections;
};

struct Catalog {
  std::map<std::string, Database, std::less<>> databases;
  const Collection* find(std::string_view db, std::string_view coll) const;
};

// The transaction a change was committed by: its session's lsid document bytes and its number.
struct TxnTag {
  std::string lsid;
  int64_t txnNumber = 0;
};

// What a catalog change adds to its event. Kept apart, so that the event of a document write, recorded for
// every document, stays small.
struct CatalogChange {
  std::string toDb{};  // rename
  std::string toColl{};
  Value index{};               // createIndex, dropIndex: the index entry
  Value options{};             // create: the collection's options
  bool droppedTarget = false;  // rename: an existing target was dropped first
  Uuid dropTarget{};           // rename: that target's UUID
  Value description{};         // modify: what changed
  Value stateBefore{};         // modify: the options (and index options) before the change
                               // shardCollection, migrateLastChunkFromShard: `description` holds what happened
};

// One change, as the change sink sees it.
struct ChangeEvent {
  // kModify: a collMod; kNoop: a note that only advances the log's time (no stream shows it);
  // kShardCollection and kMigrateLastChunkFromShard: what a sharded cluster's shards record of the sharding of a
  // collection and of a collection's last chunk leaving them.
  enum class Kind {
    kInsert,
    kUpdate,
    kDelete,
    kCreate,
    kDrop,
    kRename,
    kDropDatabase,
    kCreateIndex,
    kDropIndex,
    kModify,
    kNoop,
    kShardCollection,
    kMigrateLastChunkFromShard
  };
  Kind kind = Kind::kInsert;
  std::string db{};
  std::string coll{};
  Uuid uuid{};
  OwnedDocument before{};    // update, delete
  OwnedDocument after{};     // insert, update
  bool replacement = false;  // update: the whole document was replaced
  // update, delete: the collection kept pre-images (changeStreamPreAndPostImages enabled) when it was written.
  bool preImage = false;
  std::shared_ptr<const CatalogChange> catalog{};  // catalog changes only
  // Set on every change a committed transaction made; the log gives them one time.
  std::shared_ptr<const TxnTag> txn{};
  // A chunk migration's copy or removal of documents between shards: no change stream shows it.
  bool fromMigrate = false;

  // The catalog details; empty ones for a document write.
  const CatalogChange& detail() const;
};
// Takes the changes of one Write over, in order: they go on into the replicated log without a copy.
using ChangeSink = std::function<void(std::vector<ChangeEvent>&&)>;

// A document to insert as received (bytes the caller has checked), prepared before the write lock is taken:
// its bytes copied and, when its first field is a plain `_id`, that key taken from them. Whatever can be done
// per document without the catalog is done here, so that the inserts of several connections overlap.
struct PreparedInsert {
  OwnedDocument bytes;
  std::optional<IndexKey> idKey;  // none: the document is decoded under the lock
};
PreparedInsert PrepareInsert(base::ByteView bytes);

struct EngineOptions {
  int32_t maxBsonObjectSize = 16 * 1024 * 1024;
};

// What a prepared transaction keeps from every other writer of one collection (by namespace) until it commits or
// aborts: the documents it writes, by `_id` whether they exist now or not, and the values its versions of them
// take in the collection's unique indexes.
struct Hold {
  std::string db;
  std::string coll;
  std::vector<IndexKey> ids;
  std::vector<std::pair<std::string, IndexKey>> values;  // (unique index name, key)
};

class Engine;

// Mutating access, handed out by Engine::Write. Every method either fully applies or changes nothing.
class Writer {
 public:
  const Catalog& catalog() const;
  Collection* find(std::string_view db, std::string_view coll);

  // Creates a collection; NamespaceExists (48) when it exists and `mustNotExist`. Returns it either way. `uuid`:
  // the one it gets (the shards of a sharded collection share one), else a new one.
  base::Result<Collection*> CreateCollection(std::string_view db, std::string_view coll, Value options,
                                             bool mustNotExist, std::optional<Uuid> uuid = std::nullopt);
  // Inserts one document (creating the collection if needed). An absent _id gets a new ObjectId; _id is
  // moved first. Fails with DuplicateKey, BadValue (bad _id), BSONObjectTooLarge. `*stored`, when given,
  // receives the document as stored (with its _id).
  base::Result<OwnedDocument> Insert(std::string_view db, std::string_view coll, Value doc, Value* stored = nullptr);
  // Inserts a document as received (bytes checked by the caller). When its first field is a plain `_id` and
  // the collection has no index but `_id`'s, the bytes are stored as they came, with no value tree built;
  // otherwise this is Insert of the decoded document. Same results and errors as Insert.
  base::Result<OwnedDocument> InsertBytes(std::string_view db, std::string_view coll, base::ByteView bytes);
  // InsertBytes of a document prepared outside the lock.
  base::Result<OwnedDocument> InsertPrepared(std::string_view db, std::string_view coll, PreparedInsert&& doc);
  // Replaces a stored document with a new version (same record, same place in natural order).
  // `replacement`: the client sent a whole document rather than update operators.
  base::Result<OwnedDocument> Replace(Collection& c, int64_t recordId, const Value& doc, bool replacement = false);
  // Insert and Replace of a document as another engine stored it (a transaction's snapshot): its bytes are
  // stored as they are, and no value tree is built when the collection has no index but `_id`'s. Same results,
  // events and errors as Insert and Replace of its tree.
  base::Result<OwnedDocument> InsertStored(std::string_view db, std::string_view coll, OwnedDocument doc);
  base::Result<OwnedDocument> ReplaceStored(Collection& c, int64_t recordId, OwnedDocument doc,
                                            bool replacement = false);
  void Delete(Collection& c, int64_t recordId);
  // Takes a record's entries out of its collection's indexes but `_id`'s (which still finds it), so that the
  // documents stored next may take the values it held: a transaction's commit stores its final versions, which
  // its statements already checked against one another. The caller replaces or deletes the record in the same
  // Write.
  void Unindex(Collection& c, int64_t recordId);
  // NamespaceNotFound (26) when absent. Returns the number of indexes the collection had.
  base::Result<int> DropCollection(std::string_view db, std::string_view coll);
  // True when the database existed.
  bool DropDatabase(std::string_view db);
  // Adds an index built from a validated spec; the caller checks name and key conflicts first.
  base::Status CreateIndex(Collection& c, IndexSpec spec);
  void DropIndex(Collection& c, std::string_view name);
  // Moves a collection (documents, indexes and UUID kept). The caller checks both namespaces first.
  base::Status Rename(std::string_view fromDb, std::string_view fromColl, std::string_view toDb,
                      std::string_view toColl, bool dropTarget);
  // A collMod: the collection's new options and, when given, index i's new listIndexes entry (its unique and
  // prepareUnique options take effect; the caller checks that the documents allow them). `description`
  // and `stateBefore` are what the modify event reports.
  void Modify(Collection& c, Value options, std::optional<std::pair<size_t, Value>> indexEntry, Value description,
              Value stateBefore);
  // Records a no-op change (the log's time moves on; no stream shows it).
  void Note();
  // Records a sharding event of a collection (kShardCollection, kMigrateLastChunkFromShard) that streams show
  // with `description` as its operationDescription.
  void Announce(ChangeEvent::Kind kind, std::string_view db, std::string_view coll, const Uuid& uuid,
                Value description);
  // Every later change of this Write is tagged as the given transaction's.
  void Within(std::shared_ptr<const TxnTag> txn) { txn_ = std::move(txn); }
  // Every later change of this Write is a chunk migration's (hidden from change streams).
  void FromMigrate() { fromMigrate_ = true; }
  // The changes this Write makes from now on are not recorded; Record adds the ones to report instead (a
  // transaction's commit stores the final versions and reports what each statement changed).
  void Unrecorded() { unrecorded_ = true; }
  void Record(ChangeEvent ev);

  // Holds documents and unique values for a prepared transaction until Release(id) (its commit releases them in
  // the Write that stores its versions). Meanwhile a change by anyone else that would store such a document or
  // value fails with WriteConflict (112): Insert, Replace and their forms, and Rename of a held collection and
  // CreateIndex of a unique index on one, refuse by themselves; a client's delete asks NotHeld first. A drop is
  // not refused: the transaction's commit leaves out the collections dropped meanwhile. Returns the hold's id.
  uint64_t Hold(std::vector<storage::Hold> holds);
  void Release(uint64_t id);
  // WriteConflict (112) when a hold covers the record's document.
  base::Status NotHeld(const Collection& c, int64_t recordId) const;
  // Whether a hold covers the document of that `_id` key, or that value of the named unique index.
  bool HeldId(std::string_view ns, const IndexKey& id) const;
  bool HeldValue(std::string_view ns, std::string_view index, const IndexKey& key) const;

 private:
  friend class Engine;
  explicit Writer(Engine& e) : e_(e) {}
  // Stores `doc` in place of record `replacing` (0: a new record); `encoded`, when given, is its encoding,
  // stored as it is.
  base::Result<OwnedDocument> store(Collection& c, const Value& doc, int64_t replacing,
                                    const OwnedDocument* encoded = nullptr);
  // BSONObjectTooLarge when a document of `size` bytes exceeds the maximum.
  base::Status fits(size_t size) const;
  // WriteConflict when a hold covers the document of that `_id` or, for a store into `c`, one of the unique
  // index keys given (keysPerIndex[k] are index k's; none: only the `_id` is asked about).
  base::Status notHeld(const Collection& c, const IndexKey& id,
                       const std::vector<std::vector<IndexKey>>* keysPerIndex = nullptr) const;
  // Records the update of a record from `before` to `after`; returns `after`.
  OwnedDocument updated(Collection& c, OwnedDocument before, OwnedDocument after, bool replacement);
  // After an insert into a capped collection: its oldest documents go until its size and count limits hold
  // again (the new document itself stays).
  void trimCapped(Collection& c);
  void apply(ChangeEvent ev);
  // Hands the changes recorded so far to the sink.
  void flush();
  // The catalog, made this writer's own; a Writer exists only inside Engine::Write, which holds the lock
  // exclusively.
  Catalog& cat();
  Engine& e_;
  std::shared_ptr<const TxnTag> txn_;
  bool fromMigrate_ = false;
  bool unrecorded_ = false;
  std::vector<ChangeEvent> pending_;
  // The versions this Write replaced by its own copies, kept until it ends (see find()).
  CowPtr<Catalog> keptCatalog_;
  std::vector<CowPtr<Collection>> keptCollections_;
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});

  // Installs the sink that sees every change, in order, while the write lock is held.
  void SetChangeSink(ChangeSink sink);

  // Readers share the lock and writers take it alone. The lock prefers writers: under a steady stream of
  // finds a waiting insert gets in as soon as the readers already inside are done, instead of waiting for a
  // moment with no reader at all. So a Read callback must not call Read again.
  template <typename F>
  auto Read(F&& f) const {
    base::ReaderLock lock(mu_);
    return f(*catalog_);
  }
  template <typename F>
  auto Write(F&& f) {
    base::WriterLock lock(mu_);
    Writer w(*this);
    // The changes go out when the callback is done, whatever it returns, while the lock is still held.
    struct Flush {
      Writer& w;
      ~Flush() { w.flush(); }
    } flush{w};
    return f(w);
  }

  const EngineOptions& options() const { return options_; }

  // Makes `dst` hold the data as it is now (a transaction's snapshot), replacing what it held; `dst`'s change
  // sink is kept. The two share everything until either changes something, so this costs the same however
  // much is stored.
  void CopyInto(Engine& dst) const;

  // A random version 4 UUID.
  static Uuid NewUuid();
  // A new ObjectId: seconds, a per-process random part and a counter.
  static std::array<uint8_t, 12> NewObjectId();
  // The `_id` index entry every collection has.
  static IndexSpec IdIndexSpec();

 private:
  friend class Writer;
  const EngineOptions options_;
  mutable base::SharedMutex mu_;
  CowPtr<Catalog> catalog_ GUARDED_BY(mu_){Catalog{}};
  ChangeSink sink_ GUARDED_BY(mu_);

  // The holds of prepared transactions, by namespace (a snapshot copied by CopyInto has none).
  struct KeyOrder {
    bool operator()(const IndexKey& a, const IndexKey& b) const { return CompareKeys(a, b) < 0; }
  };
  struct Held {
    std::map<IndexKey, uint64_t, KeyOrder> ids;
    std::map<std::string, std::map<IndexKey, uint64_t, KeyOrder>, std::less<>> values;  // by index name
  };
  std::map<std::string, Held, std::less<>> held_ GUARDED_BY(mu_);
  std::map<uint64_t, std::vector<Hold>> holds_ GUARDED_BY(mu_);  // by id, to release them
  uint64_t nextHold_ GUARDED_BY(mu_) = 1;
};

// "E11000 duplicate key error collection: <ns> index: <name> dup key: { <field>: <value>, ... }", with
// keyPattern and keyValue placed in the error's info.
base::Error DuplicateKeyError(const Collection& c, const IndexSpec& spec, const std::vector<Value>& key);

// The key tuples an index takes from a document (several for an array field); an empty result for a
// sparse index on a document that has none of the key's fields.
base::Result<std::vector<std::vector<Value>>> IndexKeys(const IndexSpec& spec, const Value& doc);

// The `_id` index's key of a value.
IndexKey IdKey(const Value& id);

}  // namespace quarnsim::storage
