#include "testing/quarnsim/commands/sessions.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/codec.h"

namespace quarnsim::commands {

namespace bsoncore = quarn::bsoncore;
using server::CommandContext;
using server::CommandError;
using server::CommandReply;
using server::CommandRequest;
using storage::Value;
namespace code = server::code;

namespace {

constexpr int32_t kTransactionTooOld = 225;
constexpr int32_t kTransactionCommitted = 256;
constexpr int32_t kOperationNotSupportedInTransaction = 263;
constexpr int32_t kConflictingOperationInProgress = 117;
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

}  // namespace

SessionArgs ReadSessionArgs(base::ByteView command) {
  SessionArgs a;
  bsoncore::Document cmd(command);
  if (auto l = cmd.LookupErr("lsid"); l.ok()) {
    if (auto d = l->DocumentOK()) a.lsid.assign(d->bytes().begin(), d->bytes().end());
  }
  if (auto t = cmd.LookupErr("txnNumber"); t.ok()) a.txnNumber = t->AsInt64OK();
  if (auto ac = cmd.LookupErr("autocommit"); ac.ok()) a.autocommit = ac->BooleanOK();
  if (auto st = cmd.LookupErr("startTransaction"); st.ok()) a.startTransaction = st->BooleanOK().value_or(false);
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

struct Transaction {
  enum class State { kInProgress, kCommitted, kAborted };
  int64_t txnNumber = 0;
  State state = State::kInProgress;
  // The snapshot: a backend of its own whose engine the statements read and write.
  std::shared_ptr<Backend> view;
  repl::Position seen;  // the view's log entries already examined
  std::map<std::string, Touch> touched;
  std::vector<std::string> order;  // touched keys in first-write order
  std::vector<std::pair<std::string, std::string>> created;
  std::optional<CommandReply> commitReply;
  base::Mutex mu;
};

namespace {

std::string docKey(const std::string& db, const std::string& coll, const Value& id) {
  std::vector<uint8_t> idBytes = storage::EncodeDocument(Value::Doc({{"_id", id}}));
  std::string k = db + "." + coll;
  k.push_back('\0');
  k.append(idBytes.begin(), idBytes.end());
  return k;
}

// The document's current version in the engine, if any.
std::optional<quarn::bsoncore::OwnedDocument> current(const storage::Engine& e, const Touch& t) {
  return e.Read([&](const storage::Catalog& cat) -> std::optional<quarn::bsoncore::OwnedDocument> {
    const storage::Collection* c = cat.find(t.db, t.coll);
    if (c == nullptr) return std::nullopt;
    int64_t rid = c->findById(t.id);
    if (rid == 0) return std::nullopt;
    return c->records.at(rid);
  });
}

bool unchanged(const std::optional<quarn::bsoncore::OwnedDocument>& now, const Touch& t) {
  if (!t.existed) return !now.has_value();
  return now.has_value() && std::ranges::equal(now->bytes(), t.before.bytes());
}

}  // namespace

SessionStore::Session& SessionStore::sessionLocked(const std::string& lsid) {
  Session& s = sessions_[lsid];
  s.lastUse = ++uses_;
  if (sessions_.size() > kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    if (oldest->second.txn == nullptr || oldest->second.txn->state != Transaction::State::kInProgress) {
      sessions_.erase(oldest);
    }
  }
  return sessions_[lsid];
}

CommandReply SessionStore::Run(Backend& main, CommandContext& /*ctx*/, const CommandRequest& req,
                               const std::function<CommandReply(Backend&)>& run) {
  SessionArgs a = ReadSessionArgs(req.command);
  const int64_t txnNumber = *a.txnNumber;
  if (!a.autocommit.has_value()) {
    if (!isRetryableWrite(req.name)) return run(main);
    {
      base::MutexLock lock(mu_);
      Session& s = sessionLocked(a.lsid);
      if (txnNumber < s.txnNumber) {
        return CommandReply::Failure(kTransactionTooOld,
                                     "Retryable write with txnNumber " + std::to_string(txnNumber) +
                                         " is prohibited on session because a newer retryable write with txnNumber " +
                                         std::to_string(s.txnNumber) + " has already started on this session.");
      }
      if (txnNumber == s.txnNumber && s.retryReply) return *s.retryReply;
      if (txnNumber > s.txnNumber) {
        s.txnNumber = txnNumber;
        s.retryReply.reset();
      }
    }
    CommandReply r = run(main);
    if (r.ok()) {
      base::MutexLock lock(mu_);
      Session& s = sessionLocked(a.lsid);
      if (s.txnNumber == txnNumber) s.retryReply = r;
    }
    return r;
  }

  if (*a.autocommit) return CommandReply::Failure(code::kInvalidOptions, "specifying autocommit=true is not allowed");
  if (!allowedInTransaction(req.name)) {
    return CommandReply::Failure(kOperationNotSupportedInTransaction,
                                 "Cannot run '" + req.name + "' in a multi-document transaction.");
  }
  std::shared_ptr<Transaction> txn;
  {
    base::MutexLock lock(mu_);
    Session& s = sessionLocked(a.lsid);
    if (txnNumber < s.txnNumber) {
      return CommandReply::Failure(kTransactionTooOld, "Cannot start transaction " + std::to_string(txnNumber) +
                                                           " on session because a newer transaction " +
                                                           std::to_string(s.txnNumber) + " has already started.");
    }
    if (a.startTransaction) {
      if (txnNumber == s.txnNumber) {
        return CommandReply::Failure(kConflictingOperationInProgress,
                                     "Transaction " + std::to_string(txnNumber) + " has already been started.");
      }
      if (s.txn && s.txn->state == Transaction::State::kInProgress) {
        releaseLocked(s.txn.get());
        s.txn->state = Transaction::State::kAborted;
      }
      s.txnNumber = txnNumber;
      s.retryReply.reset();
      s.txn = std::make_shared<Transaction>();
      s.txn->txnNumber = txnNumber;
      s.txn->view = std::make_shared<Backend>(main.engine.options());
      main.engine.CopyInto(s.txn->view->engine);
    } else if (!s.txn || s.txn->txnNumber != txnNumber) {
      return noSuchTransaction(txnNumber, "does not match any in-progress transactions.");
    }
    txn = s.txn;
  }
  base::MutexLock tl(txn->mu);
  if (txn->state == Transaction::State::kAborted) return noSuchTransaction(txnNumber, "has been aborted.");
  if (txn->state == Transaction::State::kCommitted) return committed(txnNumber);
  CommandReply r = run(*txn->view);
  // What the statement wrote: each document must be as the snapshot saw it, and no other open transaction's.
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
    bool conflict = !unchanged(current(main.engine, txn->touched.at(key)), txn->touched.at(key));
    {
      base::MutexLock lock(mu_);
      auto [it, inserted] = owners_.emplace(key, txn.get());
      if (!inserted && it->second != txn.get()) conflict = true;
      if (conflict) {
        releaseLocked(txn.get());
        txn->state = Transaction::State::kAborted;
      }
    }
    if (conflict) return writeConflict();
  }
  return r;
}

std::variant<std::shared_ptr<Transaction>, CommandReply> SessionStore::namedTransaction(const SessionArgs& a,
                                                                                        std::string_view command) {
  if (a.lsid.empty() || !a.txnNumber) {
    return CommandReply::Failure(code::kInvalidOptions, std::string(command) + " must be run within a transaction");
  }
  base::MutexLock lock(mu_);
  Session& s = sessionLocked(a.lsid);
  if (!s.txn || s.txn->txnNumber != *a.txnNumber) {
    return noSuchTransaction(*a.txnNumber, "does not match any in-progress transactions.");
  }
  return s.txn;
}

void SessionStore::releaseLocked(const Transaction* txn) {
  std::erase_if(owners_, [&](const auto& o) { return o.second == txn; });
}

CommandReply SessionStore::Commit(Backend& main, CommandContext&, const CommandRequest& req) {
  SessionArgs a = ReadSessionArgs(req.command);
  auto named = namedTransaction(a, "commitTransaction");
  if (auto* refused = std::get_if<CommandReply>(&named)) return *refused;
  std::shared_ptr<Transaction> txn = std::get<std::shared_ptr<Transaction>>(std::move(named));
  base::MutexLock tl(txn->mu);
  // A commit that succeeded answers its retries the same way.
  if (txn->state == Transaction::State::kCommitted) return *txn->commitReply;
  if (txn->state == Transaction::State::kAborted) return noSuchTransaction(*a.txnNumber, "has been aborted.");

  struct Final {
    const Touch* touch;
    std::optional<quarn::bsoncore::OwnedDocument> doc;
  };
  std::vector<Final> finals;
  for (const std::string& key : txn->order) {
    const Touch& t = txn->touched.at(key);
    finals.push_back({&t, current(txn->view->engine, t)});
  }
  std::vector<std::pair<std::string, Value>> createdOptions;
  for (const auto& ns : txn->created) {
    Value options = txn->view->engine.Read([&](const storage::Catalog& cat) {
      const storage::Collection* c = cat.find(ns.first, ns.second);
      return c != nullptr ? c->options : Value::OfType(storage::Type::kDocument);
    });
    createdOptions.emplace_back(ns.first + "." + ns.second, std::move(options));
  }
  auto tag = std::make_shared<const storage::TxnTag>(storage::TxnTag{a.lsid, *a.txnNumber});
  base::Status applied = main.engine.Write([&](storage::Writer& w) -> base::Status {
    w.Within(tag);
    for (const Final& f : finals) {
      storage::Collection* c = w.find(f.touch->db, f.touch->coll);
      std::optional<quarn::bsoncore::OwnedDocument> now;
      if (c != nullptr) {
        if (int64_t rid = c->findById(f.touch->id); rid != 0) now = c->records.at(rid);
      }
      if (!unchanged(now, *f.touch)) return base::NewError("write conflict");
    }
    for (size_t k = 0; k < txn->created.size(); ++k) {
      const auto& [db, coll] = txn->created[k];
      KL_RETURN_IF_ERROR(w.CreateCollection(db, coll, createdOptions[k].second, false));
    }
    for (const Final& f : finals) {
      storage::Collection* c = w.find(f.touch->db, f.touch->coll);
      int64_t rid = c != nullptr ? c->findById(f.touch->id) : 0;
      if (f.doc) {
        if (rid != 0) {
          KL_RETURN_IF_ERROR(w.Replace(*c, rid, storage::Tree(*f.doc), f.touch->replaced));
        } else {
          KL_RETURN_IF_ERROR(w.Insert(f.touch->db, f.touch->coll, storage::Tree(*f.doc)));
        }
      } else if (rid != 0) {
        w.Delete(*c, rid);
      }
    }
    return nullptr;
  });
  {
    base::MutexLock lock(mu_);
    releaseLocked(txn.get());
  }
  if (!applied.ok()) {
    txn->state = Transaction::State::kAborted;
    return writeConflict();
  }
  txn->state = Transaction::State::kCommitted;
  txn->view.reset();
  txn->commitReply = CommandReply::Success({});
  return *txn->commitReply;
}

CommandReply SessionStore::Abort(Backend&, CommandContext&, const CommandRequest& req) {
  SessionArgs a = ReadSessionArgs(req.command);
  auto named = namedTransaction(a, "abortTransaction");
  if (auto* refused = std::get_if<CommandReply>(&named)) return *refused;
  std::shared_ptr<Transaction> txn = std::get<std::shared_ptr<Transaction>>(std::move(named));
  base::MutexLock tl(txn->mu);
  if (txn->state == Transaction::State::kCommitted) return committed(*a.txnNumber);
  if (txn->state == Transaction::State::kAborted) return noSuchTransaction(*a.txnNumber, "has been aborted.");
  txn->state = Transaction::State::kAborted;
  txn->view.reset();
  base::MutexLock lock(mu_);
  releaseLocked(txn.get());
  return CommandReply::Success({});
}

void SessionStore::End(const std::string& lsid) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(lsid);
  if (it == sessions_.end()) return;
  if (it->second.txn && it->second.txn->state == Transaction::State::kInProgress) {
    Transaction* t = it->second.txn.get();
    releaseLocked(t);
    t->state = Transaction::State::kAborted;
  }
  sessions_.erase(it);
}

}  // namespace quarnsim::commands
