#include "testing/quarnsim/commands/sessions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

namespace bsoncore = quarn::bsoncore;
using server::CommandContext;
using server::CommandError;
using server::CommandReply;
using server::CommandRequest;
using storage::Fail;
using storage::Value;
namespace code = server::code;

namespace {

constexpr int32_t kTransactionTooOld = 225;
constexpr int32_t kTransactionCommitted = 256;
constexpr int32_t kTooManyLogicalSessions = 261;
constexpr int32_t kOperationNotSupportedInTransaction = 263;
constexpr int32_t kConflictingOperationInProgress = 117;
constexpr int32_t kPreparedTransactionInProgress = 267;
constexpr const char* kTransient = "TransientTransactionError";

bool isRetryableWrite(std::string_view name) {
  return name == "insert" || name == "update" || name == "delete" || name == "findAndModify" || name == "findandmodify";
}

bool allowedInTransaction(std::string_view name) {
  return isRetryableWrite(name) || name == "find" || name == "getMore" || name == "killCursors" ||
         name == "aggregate" || name == "distinct" || name == "count" || name == "create" || name == "createIndexes";
}

CommandReply transient(int32_t c, std::string msg) {
  CommandError e;
  e.code = c;
  e.errmsg = std::move(msg);
  e.errorLabels = {kTransient};
  return CommandReply::Failure(std::move(e));
}

CommandReply noSuchTransaction(int64_t txn, std::string_view why) {
  return transient(code::kNoSuchTransaction,
                   "Transaction with { txnNumber: " + std::to_string(txn) + " } " + std::string(why));
}

CommandReply committed(int64_t txn) {
  return CommandReply::Failure(kTransactionCommitted, "Transaction " + std::to_string(txn) + " has been committed.");
}

CommandReply writeConflict() {
  return transient(code::kWriteConflict,
                   "Write conflict during plan execution and yielding is disabled. :: Please "
                   "retry your operation or multi-document transaction.");
}

CommandReply tooManySessions() {
  return CommandReply::Failure(kTooManyLogicalSessions,
                               "Unable to add session into the cache because the number of active sessions is too "
                               "high");
}

std::string typeAlias(bsoncore::Value v) {
  auto t = static_cast<storage::Type>(v.Type);
  return t == storage::Type::kDocument ? "object" : std::string(storage::TypeAlias(t));
}

base::Error wrongType(std::string_view field, bsoncore::Value v, std::string_view expected) {
  return Fail(code::kTypeMismatch, "BSON field '" + std::string(field) + "' is the wrong type '" + typeAlias(v) +
                                       "', expected type '" + std::string(expected) + "'");
}

}  // namespace

base::Result<SessionArgs> ReadSessionArgs(base::ByteView command) {
  SessionArgs a;
  bsoncore::Document cmd(command);
  bool hasStart = false;
  if (auto l = cmd.LookupErr("lsid"); l.ok()) {
    auto d = l->DocumentOK();
    if (!d) return wrongType("OperationSessionInfoFromClient.lsid", *l, "object");
    auto id = d->LookupErr("id");
    if (!id.ok()) return Fail(kMissingField, "BSON field 'LogicalSessionFromClient.id' is missing but a required field");
    if (!id->BinaryOK()) return wrongType("LogicalSessionFromClient.id", *id, "binData");
    a.lsid.assign(d->bytes().begin(), d->bytes().end());
  }
  if (auto t = cmd.LookupErr("txnNumber"); t.ok()) {
    if (auto n = t->Int64OK()) {
      a.txnNumber = *n;
    } else if (auto n32 = t->Int32OK()) {
      a.txnNumber = *n32;
    } else {
      return wrongType("OperationSessionInfoFromClient.txnNumber", *t, "long");
    }
  }
  if (auto ac = cmd.LookupErr("autocommit"); ac.ok()) {
    a.autocommit = ac->BooleanOK();
    if (!a.autocommit) return wrongType("OperationSessionInfoFromClient.autocommit", *ac, "bool");
  }
  if (auto st = cmd.LookupErr("startTransaction"); st.ok()) {
    auto b = st->BooleanOK();
    if (!b) return wrongType("OperationSessionInfoFromClient.startTransaction", *st, "bool");
    hasStart = true;
    a.startTransaction = *b;
  }
  if (a.txnNumber && a.lsid.empty()) {
    return Fail(code::kInvalidOptions, "Transaction number requires a session ID to also be specified");
  }
  if (a.autocommit && !a.txnNumber) {
    return Fail(code::kInvalidOptions, "'autocommit' field requires a transaction number to also be specified");
  }
  if (hasStart && !a.autocommit) {
    return Fail(code::kInvalidOptions, "'startTransaction' field requires 'autocommit' field to also be specified");
  }
  if (hasStart && !a.startTransaction) {
    return Fail(code::kInvalidOptions, "Specifying startTransaction=false is not allowed.");
  }
  return a;
}

// One document a transaction wrote: where it is and what it was in the snapshot.
struct Touch {
  std::string db;
  std::string coll;
  Value id;
  bool existed = false;
  quarn::bsoncore::OwnedDocument before;
  // Some statement replaced the whole document; otherwise the commit reports an update, as it was written.
  bool replaced = false;
};

// The state and `inUse`/`abortPending` are guarded by the store's mutex. The rest belongs to the command of
// the session that works on the transaction (inUse), or, while none does, to whoever holds the mutex. While a
// command works on it, only that command changes its state (an abort from elsewhere waits in abortPending).
struct Transaction {
  enum class State { kInProgress, kPrepared, kCommitted, kAborted };
  int64_t txnNumber = 0;
  State state = State::kInProgress;
  bool inUse = false;
  // An abort (step-down, lifetime limit, session end) came while a command was working on it.
  bool abortPending = false;
  // The snapshot: a backend of its own whose engine the statements read and write.
  std::shared_ptr<Backend> view;
  repl::Position seen;  // the view's log entries already examined
  std::map<std::string, Touch> touched;
  std::vector<std::string> order;  // touched keys in first-write order
  std::vector<std::pair<std::string, std::string>> created;
  std::optional<CommandReply> commitReply;
  std::unique_ptr<base::Timer> expiry;
  // Prepared: what the engine holds for it (Writer::Hold).
  uint64_t hold = 0;
};

namespace {

std::string docKey(const std::string& db, const std::string& coll, const Value& id) {
  std::vector<uint8_t> idBytes = storage::EncodeDocument(Value::Doc({{"_id", id}}));
  std::string k = db + "." + coll;
  k.push_back('\0');
  k.append(idBytes.begin(), idBytes.end());
  return k;
}

// The document's current version in the engine, if any, and its record id (0 without one).
std::pair<std::optional<quarn::bsoncore::OwnedDocument>, int64_t> stored(const storage::Engine& e, const Touch& t) {
  return e.Read([&](const storage::Catalog& cat) -> std::pair<std::optional<quarn::bsoncore::OwnedDocument>, int64_t> {
    const storage::Collection* c = cat.find(t.db, t.coll);
    if (c == nullptr) return {std::nullopt, 0};
    int64_t rid = c->findById(t.id);
    if (rid == 0) return {std::nullopt, 0};
    return {c->records.at(rid), rid};
  });
}

std::optional<quarn::bsoncore::OwnedDocument> current(const storage::Engine& e, const Touch& t) {
  return stored(e, t).first;
}

bool unchanged(const std::optional<quarn::bsoncore::OwnedDocument>& now, const Touch& t) {
  if (!t.existed) return !now.has_value();
  return now.has_value() && std::ranges::equal(now->bytes(), t.before.bytes());
}

// A document the transaction wrote, in the version it commits (none: deleted), and its record in the
// transaction's view: _ids of equal value in other forms (1 and 1.0) name one document.
struct Final {
  const Touch* touch;
  std::optional<quarn::bsoncore::OwnedDocument> doc;
  int64_t viewRecord = 0;
};

// Whether the final versions take a value of a unique index that a document the transaction did not write holds
// in the committed data (someone committed it since the snapshot), or that two of them take (an index made since
// the snapshot), or that a prepared transaction holds. Among themselves the versions were checked statement by
// statement against the transaction's own view, so a value one of them gives up may be taken by another: a swap
// commits.
bool uniqueClash(const storage::Writer& w, const std::vector<Final>& finals) {
  const storage::Catalog& cat = w.catalog();
  std::map<const storage::Collection*, std::vector<int64_t>> written;
  for (const Final& f : finals) {
    const storage::Collection* c = cat.find(f.touch->db, f.touch->coll);
    if (c == nullptr) continue;
    if (int64_t rid = c->findById(f.touch->id); rid != 0) written[c].push_back(rid);
  }
  auto writtenHere = [&](const storage::Collection* c, int64_t rid) {
    auto it = written.find(c);
    return it != written.end() && std::find(it->second.begin(), it->second.end(), rid) != it->second.end();
  };
  std::map<std::pair<const storage::Index*, std::vector<uint8_t>>, int> taken;
  std::set<std::pair<const storage::Collection*, int64_t>> seen;
  for (const Final& f : finals) {
    const storage::Collection* c = cat.find(f.touch->db, f.touch->coll);
    if (c == nullptr || !f.doc || !seen.insert({c, f.viewRecord}).second) continue;
    const Value tree = storage::Tree(*f.doc);
    for (const storage::Index& ix : c->indexes) {
      if (!ix.spec.unique && !ix.spec.prepareUnique && &ix != &c->indexes.front()) continue;
      auto keys = storage::IndexKeys(ix.spec, tree);
      if (!keys.ok()) return true;
      for (const auto& k : *keys) {
        const storage::IndexKey key = storage::IndexKey::Of(k);
        auto [lo, hi] = ix.entries.equal_range(key);
        for (auto it = lo; it != hi; ++it) {
          if (!writtenHere(c, it->second)) return true;
        }
        if (&ix != &c->indexes.front() && w.HeldValue(c->ns(), ix.spec.name, key)) return true;
        const auto bytes = key.bytes();
        if (++taken[{&ix, std::vector<uint8_t>(bytes.begin(), bytes.end())}] > 1) return true;
      }
    }
  }
  return false;
}

// What a commit writes, gathered from the transaction's view before the engine's lock is taken.
struct Plan {
  std::vector<Final> finals;
  // The collections the transaction wrote as its snapshot holds them (those it created left out): a commit never
  // writes into a collection dropped (or dropped and made again) since then, as a server's drop waits behind the
  // open transaction instead of being undone by its commit.
  std::map<std::pair<std::string, std::string>, storage::Uuid> written;
  // Streams see a transaction's statements one change each, at the commit's one time and in their order (two
  // writes of one document are two events), as the snapshot's log holds them. A transaction that created a
  // collection, or whose statements outgrew that log, reports the final version of each document instead (none
  // here).
  std::optional<std::vector<storage::ChangeEvent>> statements;
  std::vector<std::pair<std::string, Value>> createdOptions;  // by txn.created's order
};

Plan planOf(const Transaction& txn, bool withStatements) {
  Plan plan;
  for (const std::string& key : txn.order) {
    const Touch& t = txn.touched.at(key);
    auto [doc, viewRecord] = stored(txn.view->engine, t);
    plan.finals.push_back({&t, std::move(doc), viewRecord});
  }
  txn.view->engine.Read([&](const storage::Catalog& cat) {
    for (const Final& f : plan.finals) {
      if (const storage::Collection* c = cat.find(f.touch->db, f.touch->coll)) {
        plan.written.emplace(std::make_pair(f.touch->db, f.touch->coll), c->uuid);
      }
    }
  });
  for (const auto& ns : txn.created) plan.written.erase(ns);
  if (withStatements && txn.created.empty()) {
    repl::ReplicatedLog::Read written = txn.view->log.ReadAfter(repl::Position{}, SIZE_MAX);
    if (written.complete) {
      plan.statements.emplace();
      using Kind = storage::ChangeEvent::Kind;
      for (repl::LogEntry& e : written.entries) {
        const Kind k = e.change.kind;
        if (k == Kind::kInsert || k == Kind::kUpdate || k == Kind::kDelete) plan.statements->push_back(std::move(e.change));
      }
    }
  }
  for (const auto& ns : txn.created) {
    Value options = txn.view->engine.Read([&](const storage::Catalog& cat) {
      const storage::Collection* c = cat.find(ns.first, ns.second);
      return c != nullptr ? c->options : Value::OfType(storage::Type::kDocument);
    });
    plan.createdOptions.emplace_back(ns.first + "." + ns.second, std::move(options));
  }
  return plan;
}

// Whether a collection the transaction wrote is gone from the data, or is another one now.
bool replaced(const storage::Catalog& cat, const std::pair<std::string, std::string>& ns, const storage::Uuid& uuid) {
  const storage::Collection* c = cat.find(ns.first, ns.second);
  return c == nullptr || c->uuid != uuid;
}

// Whether the transaction's versions cannot go into the data as it is now: a collection it wrote was dropped, a
// document it wrote changed since its snapshot, a unique value it takes is someone else's, or a prepared
// transaction holds one of them. The same checks prepare and commit.
bool conflicts(const storage::Writer& w, const Plan& plan) {
  const storage::Catalog& cat = w.catalog();
  for (const auto& [ns, uuid] : plan.written) {
    if (replaced(cat, ns, uuid)) return true;
  }
  for (const Final& f : plan.finals) {
    const storage::Collection* c = cat.find(f.touch->db, f.touch->coll);
    std::optional<quarn::bsoncore::OwnedDocument> now;
    if (c != nullptr) {
      if (int64_t rid = c->findById(f.touch->id); rid != 0) now = c->records.at(rid);
    }
    if (!unchanged(now, *f.touch)) return true;
    if (w.HeldId(f.touch->db + "." + f.touch->coll, storage::IdKey(f.touch->id))) return true;
  }
  return uniqueClash(w, plan.finals);
}

// What a prepared transaction holds: every document it writes, and the values its versions take in the unique
// indexes of collections that exist (one it creates gets its indexes with its commit).
std::vector<storage::Hold> holdsOf(const storage::Catalog& cat, const Plan& plan) {
  std::map<std::pair<std::string, std::string>, storage::Hold> byNs;
  for (const Final& f : plan.finals) {
    storage::Hold& h = byNs[{f.touch->db, f.touch->coll}];
    h.db = f.touch->db;
    h.coll = f.touch->coll;
    h.ids.push_back(storage::IdKey(f.touch->id));
    const storage::Collection* c = cat.find(f.touch->db, f.touch->coll);
    if (c == nullptr || !f.doc) continue;
    const Value tree = storage::Tree(*f.doc);
    for (size_t k = 1; k < c->indexes.size(); ++k) {
      const storage::IndexSpec& spec = c->indexes[k].spec;
      if (!spec.unique && !spec.prepareUnique) continue;
      auto keys = storage::IndexKeys(spec, tree);
      if (!keys.ok()) continue;  // the checks refused such a version already
      for (const auto& key : *keys) h.values.emplace_back(spec.name, storage::IndexKey::Of(key));
    }
  }
  std::vector<storage::Hold> out;
  for (auto& [ns, h] : byNs) out.push_back(std::move(h));
  return out;
}

// Stores the transaction's versions. A collection it wrote that is gone (a prepared transaction's, dropped
// while it was prepared: its checks passed before) gets none of them, as if the drop had come just after the
// commit.
base::Status storeVersions(storage::Writer& w, Plan& plan, const std::vector<std::pair<std::string, std::string>>& created) {
  std::set<std::pair<std::string, std::string>> gone;
  for (const auto& [ns, uuid] : plan.written) {
    if (replaced(w.catalog(), ns, uuid)) gone.insert(ns);
  }
  auto kept = [&](const std::string& db, const std::string& coll) { return gone.count({db, coll}) == 0; };
  for (const Final& f : plan.finals) {
    if (!kept(f.touch->db, f.touch->coll)) continue;
    if (storage::Collection* c = w.find(f.touch->db, f.touch->coll)) {
      if (int64_t rid = c->findById(f.touch->id); rid != 0) w.Unindex(*c, rid);
    }
  }
  for (size_t k = 0; k < created.size(); ++k) {
    const auto& [db, coll] = created[k];
    KL_RETURN_IF_ERROR(w.CreateCollection(db, coll, plan.createdOptions[k].second, false));
  }
  for (const Final& f : plan.finals) {
    if (!kept(f.touch->db, f.touch->coll)) continue;
    storage::Collection* c = w.find(f.touch->db, f.touch->coll);
    int64_t rid = c != nullptr ? c->findById(f.touch->id) : 0;
    if (f.doc) {
      // The snapshot's documents were checked and encoded when the statements stored them: their bytes are
      // stored as they are, under the engine's lock.
      if (rid != 0) {
        KL_RETURN_IF_ERROR(w.ReplaceStored(*c, rid, *f.doc, f.touch->replaced));
      } else {
        KL_RETURN_IF_ERROR(w.InsertStored(f.touch->db, f.touch->coll, *f.doc));
      }
    } else if (rid != 0) {
      w.Delete(*c, rid);
    }
  }
  if (plan.statements) {
    for (storage::ChangeEvent& ev : *plan.statements) {
      if (kept(ev.db, ev.coll)) w.Record(std::move(ev));
    }
  }
  return nullptr;
}

CommandReply preparedInProgress() {
  CommandError e;
  e.code = kPreparedTransactionInProgress;
  e.codeName = "PreparedTransactionInProgress";
  e.errmsg = "Cannot call any operation other than abort, prepare or commit on a prepared transaction";
  return CommandReply::Failure(std::move(e));
}

}  // namespace

SessionStore::SessionStore(SessionOptions options)
    : options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      reaper_(std::make_shared<Reaper>()) {
  base::MutexLock lock(reaper_->mu);
  reaper_->store = this;
}

SessionStore::~SessionStore() {
  // A timer that fires from now on finds no store; one that is running is waited for.
  base::MutexLock lock(reaper_->mu);
  reaper_->store = nullptr;
}

SessionStore::Session* SessionStore::sessionLocked(const std::string& lsid) {
  auto it = sessions_.find(lsid);
  if (it == sessions_.end()) {
    if (sessions_.size() >= options_.maxSessions) return nullptr;
    it = sessions_.emplace(lsid, Session{}).first;
    it->second.place = byUse_.insert(byUse_.end(), lsid);
  } else {
    byUse_.splice(byUse_.end(), byUse_, it->second.place);
  }
  it->second.lastUse = clock_.Now();
  return &it->second;
}

void SessionStore::expireLocked() {
  const base::TimePoint now = clock_.Now();
  // Only the front can be due: the list is in order of last use. A session checked out that long is
  // still in use and moves to the back.
  size_t passes = byUse_.size();
  while (!byUse_.empty() && passes-- > 0) {
    auto it = sessions_.find(byUse_.front());
    if (now - it->second.lastUse < options_.sessionTimeout) break;
    // A prepared transaction waits for its commit or abort, and keeps its session for them.
    if (it->second.busy || (it->second.txn && it->second.txn->state == Transaction::State::kPrepared)) {
      byUse_.splice(byUse_.end(), byUse_, it->second.place);
      continue;
    }
    if (it->second.txn) abortLocked(*it->second.txn);
    byUse_.erase(it->second.place);
    sessions_.erase(it);
  }
}

SessionStore::Session* SessionStore::checkOutLocked(const std::string& lsid) {
  expireLocked();
  for (;;) {
    Session* s = sessionLocked(lsid);
    if (s == nullptr) return nullptr;
    if (!s->busy) {
      s->busy = true;
      return s;
    }
    returned_.Wait(mu_);
  }
}

void SessionStore::checkInLocked(const std::string& lsid) {
  auto it = sessions_.find(lsid);
  if (it != sessions_.end()) {
    it->second.busy = false;
    it->second.lastUse = clock_.Now();
  }
  returned_.NotifyAll();
}

void SessionStore::releaseLocked(Transaction& txn) {
  for (const std::string& key : txn.order) {
    auto it = owners_.find(key);
    if (it != owners_.end() && it->second == &txn) owners_.erase(it);
  }
}

void SessionStore::abortLocked(Transaction& txn) {
  if (txn.state != Transaction::State::kInProgress) return;
  if (txn.inUse) {
    txn.abortPending = true;
    return;
  }
  endLocked(txn, false);
}

void SessionStore::endLocked(Transaction& txn, bool committed) {
  releaseLocked(txn);
  txn.state = committed ? Transaction::State::kCommitted : Transaction::State::kAborted;
  // A timer left armed would stay queued until the lifetime limit passes, one per transaction.
  if (txn.expiry) txn.expiry->Stop();
  txn.view.reset();
  txn.touched.clear();
  txn.order.clear();
  txn.created.clear();
  txn.hold = 0;
  --open_;
}

void SessionStore::expireTransaction(const std::weak_ptr<Transaction>& weak) {
  std::shared_ptr<Transaction> txn = weak.lock();
  if (!txn) return;
  base::MutexLock lock(mu_);
  abortLocked(*txn);
}

void SessionStore::AbortAll() {
  base::MutexLock lock(mu_);
  for (auto& [lsid, s] : sessions_) {
    if (s.txn) abortLocked(*s.txn);
  }
}

size_t SessionStore::size() {
  base::MutexLock lock(mu_);
  return sessions_.size();
}

size_t SessionStore::openTransactions() {
  base::MutexLock lock(mu_);
  return open_;
}

CommandReply SessionStore::Run(Backend& main, CommandContext& /*ctx*/, const CommandRequest& req, const SessionArgs& a,
                               const std::function<CommandReply(Backend&)>& run) {
  if (!a.autocommit.has_value()) {
    if (!isRetryableWrite(req.name)) return run(main);
    return runRetryable(main, a, req, run);
  }
  if (*a.autocommit) return CommandReply::Failure(code::kInvalidOptions, "specifying autocommit=true is not allowed");
  if (!allowedInTransaction(req.name)) {
    return CommandReply::Failure(kOperationNotSupportedInTransaction,
                                 "Cannot run '" + req.name + "' in a multi-document transaction.");
  }
  return runInTransaction(main, a, req, run);
}

CommandReply SessionStore::runRetryable(Backend& main, const SessionArgs& a, const CommandRequest& /*req*/,
                                        const std::function<CommandReply(Backend&)>& run) {
  const int64_t txnNumber = *a.txnNumber;
  {
    base::MutexLock lock(mu_);
    // A second copy of the same write waits here until the first is done, then finds its answer.
    Session* s = checkOutLocked(a.lsid);
    if (s == nullptr) return tooManySessions();
    std::optional<CommandReply> refused;
    if (s->txn && s->txn->state == Transaction::State::kPrepared) {
      refused = preparedInProgress();
    } else if (txnNumber < s->txnNumber) {
      refused = CommandReply::Failure(kTransactionTooOld,
                                      "Retryable write with txnNumber " + std::to_string(txnNumber) +
                                          " is prohibited on session because a newer retryable write with txnNumber " +
                                          std::to_string(s->txnNumber) + " has already started on this session.");
    } else if (txnNumber == s->txnNumber && s->retryReply) {
      refused = *s->retryReply;
    } else if (txnNumber > s->txnNumber) {
      // A newer number ends the session's open transaction.
      if (s->txn) abortLocked(*s->txn);
      s->txnNumber = txnNumber;
      s->retryReply.reset();
    }
    if (refused) {
      checkInLocked(a.lsid);
      return *refused;
    }
  }
  CommandReply r = run(main);
  base::MutexLock lock(mu_);
  auto it = sessions_.find(a.lsid);
  if (r.ok() && it != sessions_.end() && it->second.txnNumber == txnNumber) it->second.retryReply = r;
  checkInLocked(a.lsid);
  return r;
}

CommandReply SessionStore::runInTransaction(Backend& main, const SessionArgs& a, const CommandRequest& /*req*/,
                                            const std::function<CommandReply(Backend&)>& run) {
  const int64_t txnNumber = *a.txnNumber;
  std::shared_ptr<Transaction> txn;
  bool fresh = false;
  {
    base::MutexLock lock(mu_);
    Session* s = checkOutLocked(a.lsid);
    if (s == nullptr) return tooManySessions();
    std::optional<CommandReply> refused;
    if (s->txn && s->txn->state == Transaction::State::kPrepared) {
      refused = preparedInProgress();
    } else if (txnNumber < s->txnNumber) {
      refused = CommandReply::Failure(kTransactionTooOld, "Cannot start transaction " + std::to_string(txnNumber) +
                                                              " on session because a newer transaction " +
                                                              std::to_string(s->txnNumber) + " has already started.");
    } else if (a.startTransaction) {
      if (txnNumber == s->txnNumber) {
        refused = CommandReply::Failure(kConflictingOperationInProgress,
                                        "Transaction " + std::to_string(txnNumber) + " has already been started.");
      } else {
        if (s->txn) abortLocked(*s->txn);
        s->txnNumber = txnNumber;
        s->retryReply.reset();
        s->txn = std::make_shared<Transaction>();
        s->txn->txnNumber = txnNumber;
        ++open_;
        fresh = true;
      }
    } else if (!s->txn || s->txn->txnNumber != txnNumber) {
      refused = noSuchTransaction(txnNumber, "does not match any in-progress transactions.");
    } else if (s->txn->state == Transaction::State::kAborted) {
      refused = noSuchTransaction(txnNumber, "has been aborted.");
    } else if (s->txn->state == Transaction::State::kCommitted) {
      refused = committed(txnNumber);
    }
    if (refused) {
      checkInLocked(a.lsid);
      return *refused;
    }
    txn = s->txn;
    txn->inUse = true;
  }
  if (fresh) {
    // The snapshot shares the live data (no copy), so taking it costs the same however much is stored.
    txn->view = std::make_shared<Backend>(main.engine.options());
    main.engine.CopyInto(txn->view->engine);
    txn->expiry = clock_.AfterFunc(clock_.Now() + options_.transactionLifetime,
                                   [reaper = reaper_, weak = std::weak_ptr<Transaction>(txn)] {
                                     base::MutexLock lock(reaper->mu);
                                     if (reaper->store != nullptr) reaper->store->expireTransaction(weak);
                                   });
  }
  CommandReply r = run(*txn->view);
  // What the statement wrote: each document must be as the snapshot saw it, and no other open transaction's.
  bool conflict = false;
  repl::ReplicatedLog::Read written = txn->view->log.ReadAfter(txn->seen, SIZE_MAX);
  for (const repl::LogEntry& e : written.entries) {
    txn->seen = e.pos;
    const storage::ChangeEvent& c = e.change;
    using Kind = storage::ChangeEvent::Kind;
    if (c.kind == Kind::kCreate) {
      txn->created.emplace_back(c.db, c.coll);
      continue;
    }
    if (c.kind != Kind::kInsert && c.kind != Kind::kUpdate && c.kind != Kind::kDelete) continue;
    const quarn::bsoncore::OwnedDocument& doc = c.kind == Kind::kInsert ? c.after : c.before;
    Value tree = storage::Tree(doc);
    const Value* id = tree.get("_id");
    if (id == nullptr) continue;
    std::string key = docKey(c.db, c.coll, *id);
    if (txn->touched.count(key) == 0) {
      Touch t{c.db, c.coll, *id, c.kind != Kind::kInsert,
              c.kind == Kind::kInsert ? quarn::bsoncore::OwnedDocument() : c.before};
      txn->touched.emplace(key, std::move(t));
      txn->order.push_back(key);
    }
    if (c.kind == Kind::kUpdate && c.replacement) txn->touched.at(key).replaced = true;
    conflict = !unchanged(current(main.engine, txn->touched.at(key)), txn->touched.at(key));
    base::MutexLock lock(mu_);
    auto [it, inserted] = owners_.emplace(key, txn.get());
    if (!inserted && it->second != txn.get()) conflict = true;
    if (conflict) break;
  }
  base::MutexLock lock(mu_);
  txn->inUse = false;
  if (conflict || txn->abortPending) abortLocked(*txn);
  checkInLocked(a.lsid);
  return conflict ? writeConflict() : r;
}

std::variant<SessionStore::Named, CommandReply> SessionStore::namedTransaction(const CommandRequest& req,
                                                                               std::string_view command) {
  auto args = ReadSessionArgs(req.command);
  if (!args.ok()) return ErrorReply(args.error());
  const SessionArgs& a = *args;
  if (a.lsid.empty() || !a.txnNumber) {
    return CommandReply::Failure(code::kInvalidOptions, std::string(command) + " must be run within a transaction");
  }
  base::MutexLock lock(mu_);
  Session* s = checkOutLocked(a.lsid);
  if (s == nullptr) return tooManySessions();
  if (!s->txn || s->txn->txnNumber != *a.txnNumber) {
    checkInLocked(a.lsid);
    return noSuchTransaction(*a.txnNumber, "does not match any in-progress transactions.");
  }
  s->txn->inUse = true;
  return Named{a, s->txn};
}

CommandReply SessionStore::checkedIn(const Named& named, CommandReply r) {
  base::MutexLock lock(mu_);
  named.txn->inUse = false;
  if (named.txn->abortPending) abortLocked(*named.txn);
  checkInLocked(named.args.lsid);
  return r;
}

CommandReply SessionStore::Prepare(Backend& main, CommandContext&, const CommandRequest& req) {
  auto named = namedTransaction(req, "prepareTransaction");
  if (auto* refused = std::get_if<CommandReply>(&named)) return *refused;
  const Named& n = std::get<Named>(named);
  Transaction& txn = *n.txn;
  const int64_t number = *n.args.txnNumber;
  switch (txn.state) {
    case Transaction::State::kPrepared:
      return checkedIn(n, CommandReply::Success({}));
    case Transaction::State::kCommitted:
      return checkedIn(n, committed(number));
    case Transaction::State::kAborted:
      return checkedIn(n, noSuchTransaction(number, "has been aborted."));
    case Transaction::State::kInProgress:
      break;
  }
  Plan plan = planOf(txn, false);
  // Checked and held under one write lock: nobody changes the data in between.
  const uint64_t hold = main.engine.Write([&](storage::Writer& w) -> uint64_t {
    if (conflicts(w, plan)) return 0;
    return w.Hold(holdsOf(w.catalog(), plan));
  });
  base::MutexLock lock(mu_);
  txn.inUse = false;
  if (hold == 0) {
    endLocked(txn, false);
    checkInLocked(n.args.lsid);
    return writeConflict();
  }
  // From here on only its commit or abort ends it: an abort asked for meanwhile (lifetime limit, step-down)
  // came too late.
  txn.state = Transaction::State::kPrepared;
  txn.hold = hold;
  txn.abortPending = false;
  if (txn.expiry) txn.expiry->Stop();
  checkInLocked(n.args.lsid);
  return CommandReply::Success({});
}

CommandReply SessionStore::Commit(Backend& main, CommandContext&, const CommandRequest& req) {
  auto named = namedTransaction(req, "commitTransaction");
  if (auto* refused = std::get_if<CommandReply>(&named)) return *refused;
  const Named& n = std::get<Named>(named);
  Transaction& txn = *n.txn;
  const int64_t number = *n.args.txnNumber;
  // A commit that succeeded answers its retries the same way.
  if (txn.state == Transaction::State::kCommitted) return checkedIn(n, *txn.commitReply);
  if (txn.state == Transaction::State::kAborted) return checkedIn(n, noSuchTransaction(number, "has been aborted."));
  const bool prepared = txn.state == Transaction::State::kPrepared;

  Plan plan = planOf(txn, true);
  auto tag = std::make_shared<const storage::TxnTag>(storage::TxnTag{n.args.lsid, number});
  base::Status applied = main.engine.Write([&](storage::Writer& w) -> base::Status {
    w.Within(tag);
    if (plan.statements) w.Unrecorded();
    if (prepared) {
      // Checked when it was prepared; what it holds has kept the checks true since.
      w.Release(txn.hold);
    } else if (conflicts(w, plan)) {
      // Checked before anything is written: a refused commit leaves the data as it was.
      return base::NewError("write conflict");
    }
    return storeVersions(w, plan, txn.created);
  });
  base::MutexLock lock(mu_);
  txn.inUse = false;
  endLocked(txn, applied.ok());
  if (applied.ok()) txn.commitReply = CommandReply::Success({});
  checkInLocked(n.args.lsid);
  return applied.ok() ? *txn.commitReply : writeConflict();
}

CommandReply SessionStore::Abort(Backend& main, CommandContext&, const CommandRequest& req) {
  auto named = namedTransaction(req, "abortTransaction");
  if (auto* refused = std::get_if<CommandReply>(&named)) return *refused;
  const Named& n = std::get<Named>(named);
  Transaction& txn = *n.txn;
  // Let go outside the store's lock, which a writer of the engine never waits for.
  if (txn.state == Transaction::State::kPrepared) main.engine.Write([&](storage::Writer& w) { w.Release(txn.hold); });
  base::MutexLock lock(mu_);
  txn.inUse = false;
  CommandReply r = CommandReply::Success({});
  if (txn.state == Transaction::State::kCommitted) {
    r = committed(*n.args.txnNumber);
  } else if (txn.state == Transaction::State::kPrepared) {
    endLocked(txn, false);
  } else if (txn.state == Transaction::State::kAborted || txn.abortPending) {
    // Aborted already, or by a step-down or the lifetime limit while this command waited.
    abortLocked(txn);
    r = noSuchTransaction(*n.args.txnNumber, "has been aborted.");
  } else {
    abortLocked(txn);
  }
  checkInLocked(n.args.lsid);
  return r;
}

void SessionStore::End(const std::string& lsid) {
  base::MutexLock lock(mu_);
  for (;;) {
    auto it = sessions_.find(lsid);
    if (it == sessions_.end()) return;
    if (it->second.busy) {
      // A command of the session is running: it ends first.
      returned_.Wait(mu_);
      continue;
    }
    // A prepared transaction outlives its session's end: only its commit or abort ends it.
    if (it->second.txn && it->second.txn->state == Transaction::State::kPrepared) return;
    if (it->second.txn) abortLocked(*it->second.txn);
    byUse_.erase(it->second.place);
    sessions_.erase(it);
    return;
  }
}

}  // namespace quarnsim::commands
