/*
 * Keeps the routing data of a sharded cluster: shards, each database's primary shard, chunks,
 * zones and the balancer mode. The working state is in memory under mu_; changes to it are
 * mirrored into the "config" database of config_->engine by the write helpers, which run while mu_
 * is held. To route, RoutingKey or KeyOfFilter turns a document or a filter into a key document,
 * and ChunkFor finds the chunk whose range holds it. Lookups on the catalog return copies, so
 * callers can use the results without the lock.
 */
#include "testing/quarnsim/sharding/catalog.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "testing/quarnsim/query/expr.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/engine.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::sharding {

using storage::Type;
using storage::Value;

namespace {

constexpr int32_t kCatalogBadValue = 2;
constexpr int32_t kCatalogShardNotFound = 70;
constexpr int32_t kCatalogNamespaceNotFound = 26;
constexpr int32_t kCatalogInvalidOptions = 72;

Value oidValue(const std::array<uint8_t, 12>& id) {
  Value v = Value::OfType(Type::kObjectId);
  v.oid = id;
  return v;
}

Value tsValue(server::Timestamp t) { return Value::Timestamp(t.t, t.i); }

// Wall-clock milliseconds, unlike the timestamps that come from the logical clock.
Value dateNow() {
  Value v = Value::OfType(Type::kDateTime);
  v.i = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  return v;
}

// Within [min, max) of key documents compared field by field.
int compareKeys(const Value& a, const Value& b) {
  // Fields are matched by position and their names ignored, so both documents must list them in
  // the shard key's order. The first difference decides: {a: 1, b: 9} sorts before {a: 2, b: 0}.
  // Only the shared leading fields count, so {a: 1} and {a: 1, b: 5} compare as equal.
  size_t n = std::min(a.fields.size(), b.fields.size());
  for (size_t k = 0; k < n; ++k) {
    int c = storage::Compare(a.fields[k].value, b.fields[k].value);
    if (c != 0) return c;
  }
  return 0;
}

// Puts a config document in place of the one with its _id, or adds it.
void upsert(storage::Engine& e, std::string_view coll, const Value& doc) {
  e.Write([&](storage::Writer& w) {
    if (storage::Collection* c = w.find("config", coll)) {
      // doc must have an "_id", as the result of get is dereferenced here. Record id 0 means that
      // no document has it, and the insert below then runs, as it does when the collection does
      // not exist yet.
      if (int64_t rid = c->findById(*doc.get("_id")); rid != 0) {
        (void)w.Replace(*c, rid, doc, true);
        return;
      }
    }
    (void)w.Insert("config", coll, doc);
  });
}

// Whether a config document's field holds the value (documents written through the config database may lack it).
bool fieldIs(const Value& doc, std::string_view field, const Value& v) {
  const Value* f = doc.get(field);
  return f != nullptr && storage::Equal(*f, v);
}

// Removes the config documents of a collection the predicate picks.
template <typename Pred>
void removeWhere(storage::Engine& e, std::string_view coll, Pred pred) {
  e.Write([&](storage::Writer& w) {
    storage::Collection* c = w.find("config", coll);
    if (c == nullptr) return;
    // Record ids are gathered first and deleted afterwards, so the loop never removes entries from
    // the records it is walking. A document that cannot be decoded is not shown to pred and stays.
    std::vector<int64_t> doomed;
    for (auto it = c->records.begin(); it != c->records.end(); ++it) {
      auto doc = storage::DecodeDocument(it->second.bytes());
      if (doc.ok() && pred(*doc)) doomed.push_back(it->first);
    }
    for (int64_t rid : doomed) w.Delete(*c, rid);
  });
}

}  // namespace

// Accepts fields that are the number 1, of whichever numeric type, or the string "hashed", with at
// most one of the latter. {a: 1, b: "hashed"} passes; {a: -1}, {a: "text"} and {} fail. The
// routing code relies on this: it takes any string in a key pattern to mean a hashed field.
base::Status CheckShardKey(const Value& key) {
  if (!key.isDoc() || key.fields.empty()) return storage::Fail(kCatalogBadValue, "shard key pattern must be a non-empty object");
  int hashed = 0;
  for (const storage::Field& f : key.fields) {
    double d = 0;
    if (f.value.type == Type::kString && f.value.s == "hashed") {
      ++hashed;
    } else if (!(f.value.isNumber() && storage::AsDouble(f.value, &d) && d == 1)) {
      return storage::Fail(kCatalogBadValue, fmt::format("Unsupported shard key pattern {}. Pattern must either be a single "
                                                  "hashed field, or a list of ascending fields",
                                                  storage::Render(key)));
    }
  }
  if (hashed > 1) return storage::Fail(kCatalogBadValue, "A shard key may hold one hashed field only");
  return nullptr;
}

// Returns the first hashed field, of which a checked key has at most one, or an empty name if
// there is none.
std::string HashedField(const Value& key) {
  for (const storage::Field& f : key.fields) {
    if (f.value.type == Type::kString && f.value.s == "hashed") return f.name;
  }
  return {};
}

// Builds the key in the order of the pattern, as compareKeys needs. A missing field counts as
// null, so every document has a routing key: with the pattern {a: 1, b: "hashed"}, {a: 5} becomes
// {a: 5, b: hash of null}.
Value ShardedCollection::RoutingKey(const Value& doc) const {
  Value out = Value::OfType(Type::kDocument);
  for (const storage::Field& f : key.fields) {
    const Value* v = storage::Lookup(doc, f.name);
    Value x = v != nullptr ? *v : Value::Null();
    // Chunk bounds of a hashed field are in terms of the hash, so the value has to be replaced
    // before it is compared with them.
    if (f.value.type == Type::kString) x = Value::Int64(query::HashedIndexKey(x));
    out.append(f.name, std::move(x));
  }
  return out;
}

// Yields a key only when the filter pins every shard key field to one value; otherwise nullopt,
// meaning that no single chunk can be named. Only top-level fields of the filter are examined, so
// an equality inside an $and is not found. The result has the same form as RoutingKey's and can go
// to ChunkFor.
std::optional<Value> ShardedCollection::KeyOfFilter(const Value& filter) const {
  Value probe = Value::OfType(Type::kDocument);
  for (const storage::Field& f : key.fields) {
    const Value* v = filter.get(f.name);
    if (v == nullptr) return std::nullopt;
    const Value* eq = v;
    // Tells operators from literal documents by the first field name: {a: {$eq: 5}} gives 5, {a:
    // {x: 1}} is an equality with the document itself, and {a: {$gt: 5}} gives nothing. An $eq
    // beside another operator, as in {$eq: 5, $lt: 9}, is also given up.
    if (v->isDoc() && !v->fields.empty() && v->fields[0].name.starts_with("$")) {
      eq = v->fields.size() == 1 && v->fields[0].name == "$eq" ? &v->fields[0].value : nullptr;
    }
    // Arrays and regular expressions match more than one key value.
    if (eq == nullptr || eq->isArray() || eq->type == Type::kRegex) return std::nullopt;
    probe.append(f.name, *eq);
  }
  // A dotted key field appears in a filter under its full name; RoutingKey looks paths up, so nest nothing.
  Value out = Value::OfType(Type::kDocument);
  for (const storage::Field& f : key.fields) {
    // The lookup cannot fail: the loop above returned early unless it stored a value for each key
    // field.
    Value x = *probe.get(f.name);
    if (f.value.type == Type::kString) x = Value::Int64(query::HashedIndexKey(x));
    out.append(f.name, std::move(x));
  }
  return out;
}

// The lower bound belongs to a chunk and the upper one does not: with chunks [MinKey, 10) and [10,
// MaxKey), key 10 falls in the second. There must be at least one chunk, and the ranges must leave
// no gaps for the fallback to be right. The reference points into chunks and is good only until
// that vector changes.
const Chunk& ShardedCollection::ChunkFor(const Value& routingKey) const {
  for (const Chunk& c : chunks) {
    if (compareKeys(routingKey, c.min) >= 0 && compareKeys(routingKey, c.max) < 0) return c;
  }
  return chunks.back();  // only MaxKey itself: the last chunk
}

// Keeps the caller's order and names each shard once however many chunks it has. Shards without a
// chunk are dropped, and so is a chunk's shard that order does not list.
std::vector<std::string> ShardedCollection::Shards(const std::vector<std::string>& order) const {
  std::vector<std::string> out;
  for (const std::string& s : order) {
    if (std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.shard == s; })) out.push_back(s);
  }
  return out;
}

// Records the cluster's identity and the initial balancer settings in the config database, so both
// documents exist before the first shard is added.
Catalog::Catalog(std::shared_ptr<commands::Backend> config, std::shared_ptr<server::LogicalClock> clock)
    : config_(std::move(config)), clock_(std::move(clock)), clusterId_(storage::Engine::NewObjectId()) {
  upsert(config_->engine, "version", Value::Doc({{"_id", Value::Int32(1)}, {"clusterId", oidValue(clusterId_)}}));
  base::MutexLock lock(mu_);
  writeSettings();
}

void Catalog::AddShard(Shard shard) {
  base::MutexLock lock(mu_);
  shards_.push_back(std::move(shard));
  writeShard(shards_.back());
}

// A candidate is known in memory only; it gets a config document when AddShardByHost admits it.
void Catalog::AddCandidate(Shard shard) {
  base::MutexLock lock(mu_);
  candidates_.push_back(std::move(shard));
}

// Accepts "set/host,host" or a bare host list. "rs1/h1:27018,h2:27018" gives the set rs1 and two
// hosts; without a slash the set is left empty and not compared. Nothing is contacted: the hosts
// are looked up among the shards already added, then among the candidates.
base::Result<std::string> Catalog::AddShardByHost(std::string_view connection, std::optional<std::string> name) {
  constexpr int32_t kOperationFailed = 96;
  size_t slash = connection.find('/');
  std::string_view set = slash == std::string_view::npos ? std::string_view() : connection.substr(0, slash);
  std::string_view hosts = slash == std::string_view::npos ? connection : connection.substr(slash + 1);
  std::vector<std::string> asked;
  for (size_t start = 0; start <= hosts.size();) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    // Empty pieces, as from a doubled or trailing comma, are skipped.
    if (comma > start) asked.emplace_back(hosts.substr(start, comma - start));
    start = comma + 1;
  }
  base::MutexLock lock(mu_);
  auto matches = [&](const Shard& s) {
    std::string cs = s.connectionString();
    std::string_view own(cs);
    size_t sl = own.find('/');
    if (!set.empty() && own.substr(0, sl) != set) return false;
    // Commas around both the list and the host make the search match whole entries, so "h:2701" is
    // not found in "h:27017". One host in common is enough.
    std::string list = "," + std::string(own.substr(sl + 1)) + ",";
    return std::any_of(asked.begin(), asked.end(), [&](const std::string& h) { return list.find("," + h + ",") != std::string::npos; });
  };
  for (const Shard& s : shards_) {
    if (!matches(s)) continue;
    // Adding a known shard again succeeds and returns its name, unless the caller asks for a
    // different one.
    if (name && *name != s.name) {
      return storage::Fail(kOperationFailed, fmt::format("host {} is already a member of shard {}", connection, s.name));
    }
    return s.name;
  }
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    if (!matches(*it)) continue;
    // Works on a copy, which outlives the erase below. The name is checked before the candidate
    // list is touched, so a clash leaves the candidate available for another attempt.
    Shard s = *it;
    if (name) s.name = *name;
    if (std::any_of(shards_.begin(), shards_.end(), [&](const Shard& x) { return x.name == s.name; })) {
      return storage::Fail(kOperationFailed, fmt::format("A shard named {} already exists", s.name));
    }
    candidates_.erase(it);
    shards_.push_back(s);
    writeShard(shards_.back());
    return s.name;
  }
  return storage::Fail(kOperationFailed, fmt::format("couldn't connect to new shard {}: no such replica set", connection));
}

std::vector<Shard> Catalog::Shards() const {
  base::MutexLock lock(mu_);
  return shards_;
}

std::optional<Shard> Catalog::FindShard(std::string_view name) const {
  base::MutexLock lock(mu_);
  for (const Shard& s : shards_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<std::string> Catalog::ShardNames() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Shard& s : shards_) out.push_back(s.name);
  return out;
}

// Returns the recorded primary if there is one. For an unknown database, create decides: false
// answers with the first shard and records nothing, so a later call may give another; true picks a
// shard, stores it and writes the config document.
base::Result<std::string> Catalog::PrimaryShard(std::string_view db, bool create) {
  base::MutexLock lock(mu_);
  if (auto it = databases_.find(db); it != databases_.end()) return it->second;
  if (shards_.empty()) return storage::Fail(kCatalogShardNotFound, "no shards found");
  if (!create) return shards_.front().name;
  std::string best = shards_.front().name;
  // Chooses the shard that is primary for the fewest databases. The strict comparison leaves ties
  // to the shard added first: with counts 2, 1, 1 the second one wins.
  size_t fewest = SIZE_MAX;
  for (const Shard& s : shards_) {
    size_t n = static_cast<size_t>(
        std::count_if(databases_.begin(), databases_.end(), [&](const auto& d) { return d.second == s.name; }));
    if (n < fewest) {
      fewest = n;
      best = s.name;
    }
  }
  databases_.emplace(std::string(db), best);
  databaseUuids_.emplace(std::string(db), storage::Engine::NewUuid());
  writeDatabase(std::string(db));
  return best;
}

// With a named primary the call can be repeated: a database already placed there succeeds
// unchanged, while one placed elsewhere is refused rather than moved. Without a name any existing
// placement is accepted.
base::Status Catalog::EnableSharding(std::string_view db, std::optional<std::string> primary) {
  {
    base::MutexLock lock(mu_);
    if (primary) {
      if (std::none_of(shards_.begin(), shards_.end(), [&](const Shard& s) { return s.name == *primary; })) {
        return storage::Fail(kCatalogShardNotFound, fmt::format("Shard {} not found", *primary));
      }
      if (auto it = databases_.find(db); it != databases_.end()) {
        if (it->second != *primary) {
          return storage::Fail(kCatalogInvalidOptions,
                               fmt::format("database {} already exists with primary shard {}", db, it->second));
        }
        return nullptr;
      }
      databases_.emplace(std::string(db), *primary);
      databaseUuids_.emplace(std::string(db), storage::Engine::NewUuid());
      writeDatabase(std::string(db));
      return nullptr;
    }
  }
  // PrimaryShard takes mu_ itself, which is why the block above ends the lock before this call.
  auto p = PrimaryShard(db, true);
  if (!p.ok()) return p.error();
  return nullptr;
}

// Forgets the database and its sharded collections in memory, then removes their config documents.
void Catalog::DropDatabase(std::string_view db) {
  base::MutexLock lock(mu_);
  databases_.erase(std::string(db));
  databaseUuids_.erase(std::string(db));
  // Chunk documents refer to their collection by uuid, not by name, so the uuids must be saved
  // before the entries that hold them are erased.
  std::vector<Value> uuids;
  for (auto it = collections_.begin(); it != collections_.end();) {
    if (it->second.db == db) uuids.push_back(storage::UuidValue(it->second.uuid));
    it = it->second.db == db ? collections_.erase(it) : std::next(it);
  }
  removeWhere(config_->engine, "chunks", [&](const Value& d) {
    return std::any_of(uuids.begin(), uuids.end(), [&](const Value& u) { return fieldIs(d, "uuid", u); });
  });
  // The dot keeps similar names apart: dropping "app" takes "app.users" but leaves "app2.users".
  const std::string prefix = std::string(db) + ".";
  removeWhere(config_->engine, "databases", [&](const Value& d) { return fieldIs(d, "_id", Value::String(std::string(db))); });
  removeWhere(config_->engine, "collections", [&](const Value& d) {
    const Value* id = d.get("_id");
    return id != nullptr && id->type == Type::kString && id->s.starts_with(prefix);
  });
}

std::optional<ShardedCollection> Catalog::Find(std::string_view db, std::string_view coll) const {
  base::MutexLock lock(mu_);
  auto it = collections_.find(std::string(db) + "." + std::string(coll));
  if (it == collections_.end()) return std::nullopt;
  return it->second;
}

// A collection that is already registered is left as it is, chunks included; the new description
// is discarded without an error.
void Catalog::AddCollection(ShardedCollection c) {
  base::MutexLock lock(mu_);
  // Taken before c is moved into the map.
  std::string ns = c.ns();
  if (collections_.count(ns) != 0) return;
  auto& stored = collections_.emplace(ns, std::move(c)).first->second;
  writeCollection(stored);
}

void Catalog::DropCollection(std::string_view db, std::string_view coll) {
  base::MutexLock lock(mu_);
  std::string ns = std::string(db) + "." + std::string(coll);
  auto it = collections_.find(ns);
  if (it == collections_.end()) return;
  // Copied out before the erase, because the chunk documents below can be found only by this uuid.
  Value uuid = storage::UuidValue(it->second.uuid);
  collections_.erase(it);
  removeWhere(config_->engine, "collections", [&](const Value& d) { return fieldIs(d, "_id", Value::String(ns)); });
  removeWhere(config_->engine, "chunks", [&](const Value& d) {
    return fieldIs(d, "uuid", uuid);
  });
}

// Cuts the chunk that holds middle in two on the same shard: splitting [0, 100) at 40 gives [0,
// 40) and [40, 100). middle must be in routing form, that is, hashed where the key is hashed.
base::Status Catalog::Split(std::string_view db, std::string_view coll, const Value& middle) {
  base::MutexLock lock(mu_);
  auto it = collections_.find(std::string(db) + "." + std::string(coll));
  if (it == collections_.end()) {
    return storage::Fail(kCatalogNamespaceNotFound, fmt::format("ns not found: {}.{} is not sharded", db, coll));
  }
  ShardedCollection& c = it->second;
  for (size_t k = 0; k < c.chunks.size(); ++k) {
    Chunk& ch = c.chunks[k];
    if (compareKeys(middle, ch.min) < 0 || compareKeys(middle, ch.max) >= 0) continue;
    // A cut here would leave the lower half empty. An existing upper bound ends up here too, since
    // it is the lower bound of the next chunk.
    if (compareKeys(middle, ch.min) == 0) {
      return storage::Fail(kCatalogInvalidOptions,
                           fmt::format("cannot split chunk at its lower bound {}", storage::Render(middle)));
    }
    // The copy must precede the change to ch.max, as the upper half inherits the old upper bound
    // along with the shard and the time it arrived there.
    Chunk upper = ch;
    upper.min = middle;
    // The halves need different ids: writeCollection upserts chunks by _id, so a shared one would
    // let the second document replace the first.
    upper.id = storage::Engine::NewObjectId();
    ch.max = middle;
    uint32_t major = 0;
    for (const Chunk& x : c.chunks) major = std::max(major, x.major);
    ch.minor = 1;
    ch.major = major;
    upper.major = major;
    upper.minor = 2;
    // Inserting right after the lower half keeps the chunks in key order. ch must not be used from
    // here on, because the insert may move the vector's elements.
    c.chunks.insert(c.chunks.begin() + static_cast<std::ptrdiff_t>(k) + 1, std::move(upper));
    writeCollection(c);
    return nullptr;
  }
  return storage::Fail(kCatalogBadValue, fmt::format("no chunk holds {}", storage::Render(middle)));
}

// Reassigns the chunk holding routingKey to another shard in the catalog; no documents are copied
// here. Returns the chunk as it was before, from which the caller can learn the shard it came
// from.
base::Result<Chunk> Catalog::MoveChunk(std::string_view db, std::string_view coll, const Value& routingKey,
                                       const std::string& to) {
  base::MutexLock lock(mu_);
  if (std::none_of(shards_.begin(), shards_.end(), [&](const Shard& s) { return s.name == to; })) {
    return storage::Fail(kCatalogShardNotFound, fmt::format("Shard {} not found", to));
  }
  auto it = collections_.find(std::string(db) + "." + std::string(coll));
  if (it == collections_.end()) {
    return storage::Fail(kCatalogNamespaceNotFound, fmt::format("ns not found: {}.{} is not sharded", db, coll));
  }
  ShardedCollection& c = it->second;
  // ChunkFor is const, but c is a mutable entry of collections_, so the cast only restores the
  // access this method already has.
  Chunk& ch = const_cast<Chunk&>(c.ChunkFor(routingKey));
  Chunk before = ch;
  uint32_t major = 0;
  for (const Chunk& x : c.chunks) major = std::max(major, x.major);
  ch.shard = to;
  // One above the highest major in the whole collection, not just this chunk's: if the chunks
  // stand at 1, 3 and 2, the moved one gets 4 with minor 0 and so becomes the newest.
  ch.major = major + 1;
  ch.minor = 0;
  ch.since = clock_->Now();
  writeCollection(c);
  return before;
}

BalancerState Catalog::Balancer() const {
  base::MutexLock lock(mu_);
  return balancer_;
}

void Catalog::SetBalancerMode(std::string mode) {
  base::MutexLock lock(mu_);
  balancer_.mode = std::move(mode);
  writeSettings();
}

// Adding a shard to a zone twice keeps a single entry. The shard's document is rewritten because
// its "tags" list the zones.
base::Status Catalog::AddShardToZone(std::string_view shard, std::string_view zone) {
  base::MutexLock lock(mu_);
  auto s = std::find_if(shards_.begin(), shards_.end(), [&](const Shard& x) { return x.name == shard; });
  if (s == shards_.end()) return storage::Fail(kCatalogShardNotFound, fmt::format("Shard {} not found", shard));
  auto& zones = shardZones_[std::string(shard)];
  if (std::find(zones.begin(), zones.end(), zone) == zones.end()) zones.emplace_back(zone);
  writeShard(*s);
  return nullptr;
}

// Taking a shard out of a zone it is not in succeeds and changes no membership.
base::Status Catalog::RemoveShardFromZone(std::string_view shard, std::string_view zone) {
  base::MutexLock lock(mu_);
  auto s = std::find_if(shards_.begin(), shards_.end(), [&](const Shard& x) { return x.name == shard; });
  if (s == shards_.end()) return storage::Fail(kCatalogShardNotFound, fmt::format("Shard {} not found", shard));
  auto& zones = shardZones_[std::string(shard)];
  // The last shard of a zone that still has ranges cannot leave it.
  bool others = std::any_of(shardZones_.begin(), shardZones_.end(), [&](const auto& e) {
    return e.first != shard && std::find(e.second.begin(), e.second.end(), zone) != e.second.end();
  });
  bool ranged = std::any_of(zones_.begin(), zones_.end(), [&](const Zone& z) { return z.tag == zone; });
  // Refuses only if all three hold: the shard is in the zone, no other shard is, and some range
  // still uses it. Otherwise that range would be left without a shard to live on.
  if (!others && ranged && std::find(zones.begin(), zones.end(), zone) != zones.end()) {
    return storage::Fail(kCatalogBadValue,
                         fmt::format("zone {} cannot be removed because it is still assigned to ranges", zone));
  }
  zones.erase(std::remove(zones.begin(), zones.end(), zone), zones.end());
  writeShard(*s);
  return nullptr;
}

// Pairs each range of the namespace with the shard that should hold it: the first in shards_ order
// that belongs to the zone, even when several do. The name is empty if none does.
std::vector<std::pair<Zone, std::string>> Catalog::ZoneRanges(std::string_view ns) const {
  base::MutexLock lock(mu_);
  std::vector<std::pair<Zone, std::string>> out;
  for (const Zone& z : zones_) {
    if (z.ns != ns) continue;
    std::string holder;
    for (const Shard& s : shards_) {
      auto it = shardZones_.find(s.name);
      if (it != shardZones_.end() && std::find(it->second.begin(), it->second.end(), z.tag) != it->second.end()) {
        holder = s.name;
        break;
      }
    }
    out.emplace_back(z, std::move(holder));
  }
  // zones_ is in order of insertion, and reassigning a range moves it to the end, so the result is
  // sorted by lower bound here.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return compareKeys(a.first.min, b.first.min) < 0; });
  return out;
}

// Assigns [min, max) to a zone, or without a zone removes the range with exactly these bounds.
// Removing a range that does not exist succeeds too. All checks come before the first change, so a
// refused call leaves both memory and documents as they were.
base::Status Catalog::UpdateZoneKeyRange(std::string_view ns, const Value& min, const Value& max,
                                         std::optional<std::string> zone) {
  base::MutexLock lock(mu_);
  if (compareKeys(min, max) >= 0) {
    return storage::Fail(kCatalogBadValue, fmt::format("min: {} should be less than max: {}", storage::Render(min),
                                                storage::Render(max)));
  }
  auto same = [&](const Zone& z) {
    return z.ns == ns && storage::Equal(z.min, min) && storage::Equal(z.max, max);
  };
  if (!zone) {
    zones_.erase(std::remove_if(zones_.begin(), zones_.end(), same), zones_.end());
    removeWhere(config_->engine, "tags", [&](const Value& d) {
      return fieldIs(d, "ns", Value::String(std::string(ns))) && fieldIs(d, "min", min) && fieldIs(d, "max", max);
    });
    return nullptr;
  }
  // A zone exists only through its shards: at least one must have been put in it before a range
  // can name it.
  bool known = std::any_of(shardZones_.begin(), shardZones_.end(), [&](const auto& e) {
    return std::find(e.second.begin(), e.second.end(), *zone) != e.second.end();
  });
  if (!known) return storage::Fail(kCatalogShardNotFound, fmt::format("zone {} does not exist", *zone));
  for (const Zone& z : zones_) {
    // Two half-open ranges overlap when each starts before the other ends, so [0, 10) and [10, 20)
    // may sit side by side. A range with identical bounds is exempt, which lets it be reassigned
    // to a different zone.
    if (z.ns == ns && !same(z) && compareKeys(min, z.max) < 0 && compareKeys(z.min, max) < 0) {
      return storage::Fail(kCatalogBadValue, fmt::format("Zone range: {} -->> {} on {} is overlapping with existing: {} -->> {} on {}",
                                                  storage::Render(min), storage::Render(max), *zone,
                                                  storage::Render(z.min), storage::Render(z.max), z.tag));
    }
  }
  zones_.erase(std::remove_if(zones_.begin(), zones_.end(), same), zones_.end());
  zones_.push_back(Zone{std::string(ns), min, max, *zone});
  // The lower bound is enough to find the old document, because two ranges that start at the same
  // key overlap and so cannot both be registered. It has to go first: the new document gets a
  // fresh _id, so the upsert would not replace it.
  removeWhere(config_->engine, "tags", [&](const Value& d) {
    return fieldIs(d, "ns", Value::String(std::string(ns))) && fieldIs(d, "min", min);
  });
  upsert(config_->engine, "tags",
         Value::Doc({{"_id", oidValue(storage::Engine::NewObjectId())},
                     {"ns", Value::String(std::string(ns))},
                     {"min", min},
                     {"max", max},
                     {"tag", Value::String(*zone)}}));
  return nullptr;
}

// Rewrites the shard's whole document with a new topologyTime. Run it after shardZones_ has been
// updated, since the tags are taken from there.
void Catalog::writeShard(const Shard& s) {
  Value doc = Value::Doc({{"_id", Value::String(s.name)},
                          {"host", Value::String(s.connectionString())},
                          {"state", Value::Int32(1)},
                          {"topologyTime", tsValue(clock_->Now())}});
  auto z = shardZones_.find(s.name);
  // A shard that has left its last zone keeps an empty list in memory; it is treated like one that
  // never had a zone, and "tags" is omitted.
  if (z != shardZones_.end() && !z->second.empty()) {
    std::vector<Value> tags;
    for (const std::string& t : z->second) tags.push_back(Value::String(t));
    doc.append("tags", Value::Arr(std::move(tags)));
  }
  upsert(config_->engine, "shards", doc);
}

// Both maps must already hold db, because at() throws for a missing key; the callers add the two
// entries first.
void Catalog::writeDatabase(const std::string& db) {
  server::Timestamp now = clock_->Now();
  upsert(config_->engine, "databases",
         Value::Doc({{"_id", Value::String(db)},
                     {"primary", Value::String(databases_.at(db))},
                     {"partitioned", Value::Bool(true)},
                     {"version", Value::Doc({{"uuid", storage::UuidValue(databaseUuids_.at(db))},
                                             {"timestamp", tsValue(now)},
                                             {"lastMod", Value::Int32(1)}})}}));
}

// Mirrors one collection and all its chunks, so Split and MoveChunk can change the chunks in
// memory and call this once.
void Catalog::writeCollection(const ShardedCollection& c) {
  upsert(config_->engine, "collections",
         Value::Doc({{"_id", Value::String(c.ns())},
                     {"lastmodEpoch", oidValue(c.epoch)},
                     {"lastmod", dateNow()},
                     {"timestamp", tsValue(c.timestamp)},
                     {"uuid", storage::UuidValue(c.uuid)},
                     {"key", c.key},
                     {"unique", Value::Bool(c.unique)},
                     {"noBalance", Value::Bool(false)}}));
  Value uuid = storage::UuidValue(c.uuid);
  // Clears the collection's old chunk documents before writing the current list, so none remains
  // whose id is no longer in it.
  removeWhere(config_->engine, "chunks", [&](const Value& d) {
    return fieldIs(d, "uuid", uuid);
  });
  for (const Chunk& ch : c.chunks) {
    // "lastmod" packs the chunk version into a timestamp, major first, so that ordering by it
    // compares majors before minors. "history" holds only the current placement, not earlier
    // shards.
    upsert(config_->engine, "chunks",
           Value::Doc({{"_id", oidValue(ch.id)},
                       {"uuid", uuid},
                       {"min", ch.min},
                       {"max", ch.max},
                       {"shard", Value::String(ch.shard)},
                       {"lastmod", Value::Timestamp(ch.major, ch.minor)},
                       {"onCurrentShardSince", tsValue(ch.since)},
                       {"history", Value::Arr({Value::Doc({{"validAfter", tsValue(ch.since)},
                                                           {"shard", Value::String(ch.shard)}})})}}));
  }
}

// "stopped" is derived from the mode and is true for "off" alone; any other mode string counts as
// running.
void Catalog::writeSettings() {
  upsert(config_->engine, "settings",
         Value::Doc({{"_id", Value::String("balancer")},
                     {"mode", Value::String(balancer_.mode)},
                     {"stopped", Value::Bool(balancer_.mode == "off")}}));
}

}  // namespace quarnsim::sharding
