/*
 * Fills a source cluster with test data, keeps changing it from a background thread, and lists how
 * two clusters differ. Seed goes database by database, sets up the indexes and the view before the
 * documents go in, and returns at the first error. Compare works down from database names to
 * catalog entries to documents, and each level appends lines of text to one list. LiveWriter
 * relies on the names and _ids that Seed chose, so a change to orderID or to the "users" documents
 * changes which of its writes find a document. Its thread reports back through atomic counters and
 * a mutex-guarded list of error texts.
 */
#include "testing/support/migration/migration.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/options/readoptions.h"

namespace testsupport::migration {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

// The error names the command by its first key, such as "createIndexes on shop0", so the command's
// name must come first in the document.
base::Status commandOK(quarn::Database db, const D& cmd) {
  auto [raw, err] = db.RunCommand(base::Context::Background(), cmd).Raw();
  if (err) return base::Wrap(err, fmt::format("{} on {}", cmd.empty() ? "" : cmd[0].Key, db.Name()));
  return {};
}

// Empties docs whether or not the insert succeeds, so that Seed can go on filling the same vector
// for the next batch or collection.
base::Status insertAll(quarn::Collection coll, std::vector<D>& docs) {
  // Seed's last flush arrives here empty when the batches came out even: 1000 documents with a
  // batch of 1000 all go out inside its loop.
  if (docs.empty()) return {};
  std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
  auto out = coll.InsertMany(base::Context::Background(), enc);
  docs.clear();
  if (out.Err) return base::Wrap(out.Err, fmt::format("inserting into {}", coll.Name()));
  return {};
}

// _ids of several BSON types, none equal to another: most int32, every seventh a string, every eleventh an
// int64 far above the int32 ones, every thirteenth a double between two int32s.
quarn::bson::primitive::Any orderID(int64_t i) {
  // The order of the tests settles numbers that several of them fit: 77 becomes the string
  // "o00000077", 143 the int64 1000000000143, and 13 the double 13.5. Zero is divisible by 7, so
  // the first order has the string _id "o00000000".
  if (i % 7 == 0) return fmt::format("o{:08}", i);
  if (i % 11 == 0) return int64_t{1'000'000'000'000} + i;
  if (i % 13 == 0) return static_cast<double>(i) + 0.5;
  return static_cast<int32_t>(i);
}

// Everything derives from i, so equal numbers give equal documents on any cluster. The amount runs
// from 0 to 499, and the view "bigOrders" (amount above 400) therefore shows 99 of every 500
// seeded orders.
D orderDoc(int64_t i) {
  return D{{"_id", orderID(i)},
           {"customer", fmt::format("c{}", i % 1000)},
           {"amount", static_cast<int32_t>(i % 500)},
           {"items", A{static_cast<int32_t>(i % 3), static_cast<int32_t>(i % 5)}},
           {"note", std::string(120, static_cast<char>('a' + i % 26))}};
}

std::vector<std::string> databaseNames(quarn::Client& c, const CompareSpec& spec) {
  auto names = c.ListDatabaseNames(base::Context::Background(), D{});
  std::vector<std::string> out;
  if (!names.ok()) return out;
  std::set<std::string> skip{"admin", "config", "local"};
  skip.insert(spec.ignoreDatabases.begin(), spec.ignoreDatabases.end());
  for (auto& n : *names) {
    if (!skip.count(n)) out.push_back(std::move(n));
  }
  // Compare tests the two lists with !=, so they need one order whatever order the servers answer
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

// An index specification as text, its TTL as a plain number: collMod stores the TTL as a 64-bit integer
// whatever integer type the index was created with, so only the value is the source's to keep.
std::string indexText(const quarn::bson::Raw& s) {
  // Parsing without exceptions gives a discarded value on bad input, which is no object, so such a
  // specification is compared as its raw text.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(s.String(), nullptr, false);
  if (!j.is_object() || !j.contains("expireAfterSeconds")) return s.String();
  nlohmann::ordered_json& ttl = j["expireAfterSeconds"];
  for (const char* k : {"$numberInt", "$numberLong"}) {
    // {"$numberInt": "2592000"} and {"$numberLong": "2592000"} both become the string "2592000".
    // After that ttl is no longer an object, which is why is_object is tested again for the second
    // key.
    if (ttl.is_object() && ttl.contains(k) && ttl[k].is_string()) ttl = ttl[k].get<std::string>();
  }
  return j.dump();
}

// One collection or view as the catalog lists it: its type and options, and (for a collection) every index by name.
struct CatalogEntry {
  // The type, a space and the options as JSON, for example "collection {}". isCollection reads the
  // type back from the start of this text, so the type has to stay in front.
  std::string options;
  std::map<std::string, std::string> indexes;
  bool isCollection() const { return options.rfind("collection", 0) == 0; }
};

// name -> entry, for every collection and view of one database.
std::map<std::string, CatalogEntry> catalog(quarn::Client& c, const std::string& db, const CompareSpec& spec,
                                            std::vector<std::string>& errors) {
  std::map<std::string, CatalogEntry> out;
  auto [raw, err] = c.Database(db).RunCommand(base::Context::Background(), D{{"listCollections", 1}}).Raw();
  if (err) {
    errors.push_back(fmt::format("listCollections on {}: {}", db, err.Message()));
    return out;
  }
  auto colls = raw.Lookup("cursor", "firstBatch").Array().Values();
  if (!colls.ok()) {
    errors.push_back(fmt::format("listCollections on {}: {}", db, colls.error().Message()));
    return out;
  }
  for (const auto& el : *colls) {
    quarn::bson::Raw info = el.Document();
    const std::string name(info.Lookup("name").StringValue());
    if (name.rfind("system.", 0) == 0) continue;
    nlohmann::ordered_json options = nlohmann::ordered_json::parse(info.Lookup("options").String(), nullptr, false);
    options.erase("idIndex");
    // The options are already a JSON tree here, so size and max can be dropped while "capped"
    // itself stays and is still compared.
    if (spec.ignoreCappedSize && options.value("capped", false)) {
      options.erase("size");
      options.erase("max");
    }
    const std::string type(info.Lookup("type").StringValue());
    CatalogEntry entry{.options = type + " " + options.dump(), .indexes = {}};
    if (type == "collection") {
      auto [ix, ierr] = c.Database(db).RunCommand(base::Context::Background(), D{{"listIndexes", name}}).Raw();
      if (ierr) {
        errors.push_back(fmt::format("listIndexes on {}.{}: {}", db, name, ierr.Message()));
        // A collection whose indexes can't be read is left out of the map, so next to this error
        // Compare may also list it as present on one side only.
        continue;
      }
      auto indexes = ix.Lookup("cursor", "firstBatch").Array().Values();
      if (!indexes.ok()) {
        errors.push_back(fmt::format("listIndexes on {}.{}: {}", db, name, indexes.error().Message()));
        continue;
      }
      for (const auto& iv : *indexes) {
        quarn::bson::Raw s = iv.Document();
        // With indexKeysOnly the text is just the key document, so a unique index equals a plain
        // one of the same name and keys.
        entry.indexes[std::string(s.Lookup("name").StringValue())] =
            spec.indexKeysOnly ? s.Lookup("key").String() : indexText(s);
      }
    }
    out[name] = std::move(entry);
  }
  return out;
}

// The differences of one collection's or view's options and indexes.
void compareEntries(const std::string& ns, const CatalogEntry& a, const CatalogEntry& b, std::vector<std::string>& out) {
  // Indexes are paired by name. An index that has the same keys under another name gives two
  // lines, one missing on the destination and one only there.
  if (a.options != b.options) out.push_back(fmt::format("{}: options: source {} destination {}", ns, a.options, b.options));
  for (const auto& [name, s] : a.indexes) {
    auto it = b.indexes.find(name);
    if (it == b.indexes.end()) {
      out.push_back(fmt::format("{}: index {} missing on the destination ({})", ns, name, s));
    } else if (it->second != s) {
      out.push_back(fmt::format("{}: index {}: source {} destination {}", ns, name, s, it->second));
    }
  }
  for (const auto& [name, s] : b.indexes) {
    if (!a.indexes.count(name)) out.push_back(fmt::format("{}: index {} only on the destination ({})", ns, name, s));
  }
}

// Shortens text for messages only; the comparisons themselves use the full text or bytes.
std::string shorten(std::string s) {
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  return s;
}

// Walks both collections in _id order side by side; reports the first few documents that differ and the counts.
void compareDocuments(quarn::Client& src, quarn::Client& dst, const std::string& db, const std::string& coll,
                      const CompareSpec& spec, std::vector<std::string>& out) {
  // The walk needs the same order on both sides, and since _id is unique within a collection,
  // sorting by it leaves no ties.
  auto opts = quarn::options::Find().SetSort(D{{"_id", 1}});
  auto a = src.Database(db).Collection(coll).Find(base::Context::Background(), D{}, {opts});
  auto b = dst.Database(db).Collection(coll).Find(base::Context::Background(), D{}, {opts});
  if (!a.ok() || !b.ok()) {
    out.push_back(fmt::format("{}.{}: find failed: {}", db, coll, (!a.ok() ? a.error() : b.error()).Message()));
    return;
  }
  int64_t na = 0, nb = 0, differing = 0;
  bool moreA = (*a)->Next(base::Context::Background()), moreB = (*b)->Next(base::Context::Background());
  while (moreA || moreB) {
    // Documents are paired by position, not by _id. With _ids 1, 2, 3 on the source and 1, 3 on
    // the destination, position 1 differs (2 against 3) and the source's last document has no
    // partner, which gives 3 against 2 documents and 1 differing position.
    if (moreA && moreB) {
      const auto x = (*a)->Current.bytes(), y = (*b)->Current.bytes();
      if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) {
        // The increment stands first so that differing counts every mismatch, even when the list
        // is full and no line is added. While both sides still have documents na equals nb, so na
        // serves as the position in the message.
        if (++differing <= 3 && out.size() < spec.maxDifferences) {
          out.push_back(fmt::format("{}.{}: document {} differs: source {} destination {}", db, coll, na,
                                    shorten((*a)->Current.String()), shorten((*b)->Current.String())));
        }
      }
    }
    // Each side advances on its own, so the longer collection is still counted to its end after
    // the other has run out.
    if (moreA) ++na, moreA = (*a)->Next(base::Context::Background());
    if (moreB) ++nb, moreB = (*b)->Next(base::Context::Background());
  }
  if (na != nb || differing > 0) {
    out.push_back(fmt::format("{}.{}: {} documents on the source, {} on the destination, {} positions differ", db,
                              coll, na, nb, differing));
  }
}

}  // namespace

base::Status Seed(quarn::Client& source, const SeedSpec& spec) {
  // Fixed values only, so that two clusters seeded alike hold the same bytes; the TTL dates lie far ahead.
  const auto lastSeen = std::chrono::system_clock::time_point(std::chrono::seconds(4'102'444'800));  // 2100-01-01
  for (int d = 0; d < spec.databases; ++d) {
    quarn::Database db = source.Database(fmt::format("shop{}", d));
    KL_RETURN_IF_ERROR(commandOK(db, D{{"create", "orders"}}));
    KL_RETURN_IF_ERROR(commandOK(db, D{{"create", "events"}, {"clusteredIndex", D{{"key", D{{"_id", 1}}}, {"unique", true}}}}));
    // The capped size is 4 MiB (4194304 bytes), far more than the 50 short lines inserted below,
    // so none of them is pushed out.
    KL_RETURN_IF_ERROR(commandOK(db, D{{"create", "log"}, {"capped", true}, {"size", int64_t{4} << 20}}));
    KL_RETURN_IF_ERROR(commandOK(db, D{{"create", "users"}}));
    // The unique index exists before the users are inserted; their emails user0 to user49 are
    // distinct, so it accepts them all. The TTL is 30 days, 2592000 seconds.
    KL_RETURN_IF_ERROR(commandOK(db, D{{"createIndexes", "users"},
                                       {"indexes", A{D{{"key", D{{"email", 1}}}, {"name", "email_1"}, {"unique", true}},
                                                     D{{"key", D{{"lastSeen", 1}}},
                                                       {"name", "lastSeen_1"},
                                                       {"expireAfterSeconds", int32_t{30 * 24 * 3600}}}}}}));
    KL_RETURN_IF_ERROR(commandOK(db, D{{"create", "names"}, {"collation", D{{"locale", "en"}, {"strength", 2}}}}));
    KL_RETURN_IF_ERROR(commandOK(db, D{{"create", "bigOrders"},
                                       {"viewOn", "orders"},
                                       {"pipeline", A{D{{"$match", D{{"amount", D{{"$gt", 400}}}}}}}}}));
    std::vector<D> docs;
    for (int64_t i = 0; i < spec.docsPerCollection; ++i) {
      docs.push_back(orderDoc(i));
      // Sends a batch whenever it is full: 2500 documents with a batch of 1000 go out as two
      // batches here and 500 after the loop. With a batch of zero or less the sizes never match,
      // and everything goes out in the one insert after the loop.
      if (static_cast<int>(docs.size()) == spec.batch) KL_RETURN_IF_ERROR(insertAll(db.Collection("orders"), docs));
    }
    KL_RETURN_IF_ERROR(insertAll(db.Collection("orders"), docs));
    for (int32_t i = 0; i < 50; ++i) {
      docs.push_back(D{{"_id", i}, {"kind", i % 2 ? "click" : "view"}});
    }
    KL_RETURN_IF_ERROR(insertAll(db.Collection("events"), docs));
    for (int32_t i = 0; i < 50; ++i) docs.push_back(D{{"_id", i}, {"line", fmt::format("started worker {}", i)}});
    KL_RETURN_IF_ERROR(insertAll(db.Collection("log"), docs));
    for (int32_t i = 0; i < 50; ++i) {
      docs.push_back(D{{"_id", i},
                       {"email", fmt::format("user{}@example.test", i)},
                       {"lastSeen", quarn::bson::primitive::NewDateTimeFromTime(lastSeen)}});
    }
    KL_RETURN_IF_ERROR(insertAll(db.Collection("users"), docs));
    for (int32_t i = 0; i < 50; ++i) docs.push_back(D{{"_id", fmt::format("Name{}", i)}, {"n", i}});
    KL_RETURN_IF_ERROR(insertAll(db.Collection("names"), docs));
    if (spec.dollarIDDocs > 0) {
      // String _ids that an aggregation expression reads as a variable or a field path: "$$min" the smallest,
      // variables up to the middle, field paths after it, "$~" the largest.
      docs.push_back(D{{"_id", "$$min"}, {"n", -1}});
      docs.push_back(D{{"_id", "$$x"}, {"n", -2}});
      docs.push_back(D{{"_id", "$x"}, {"n", -3}});
      docs.push_back(D{{"_id", "$~"}, {"n", -4}});
      for (int64_t i = 0; i < spec.dollarIDDocs; ++i) {
        // Odd numbers give "$$v0000001" and even ones "$f0000002". The zero padding makes string
        // order follow number order within each kind, and both kinds sort between "$$min" and
        // "$~".
        const std::string id = i % 2 ? fmt::format("$$v{:07}", i) : fmt::format("$f{:07}", i);
        docs.push_back(D{{"_id", id}, {"pad", std::string(100, 'd')}});
        if (static_cast<int>(docs.size()) == spec.batch) KL_RETURN_IF_ERROR(insertAll(db.Collection("dollars"), docs));
      }
      KL_RETURN_IF_ERROR(insertAll(db.Collection("dollars"), docs));
    }
  }
  return {};
}

std::vector<std::string> Compare(quarn::Client& source, quarn::Client& destination, const CompareSpec& spec) {
  std::vector<std::string> out;
  const auto srcDBs = databaseNames(source, spec), dstDBs = databaseNames(destination, spec);
  if (srcDBs != dstDBs) {
    out.push_back(fmt::format("databases: source [{}] destination [{}]", fmt::join(srcDBs, ", "),
                              fmt::join(dstDBs, ", ")));
  }
  // Only the source's databases are walked. One that exists on the destination alone shows up in
  // the line of database names above, without its collections.
  for (const auto& db : srcDBs) {
    std::vector<std::string> errors;
    const auto a = catalog(source, db, spec, errors), b = catalog(destination, db, spec, errors);
    // Catalog errors become lines of the result, so a collection list that couldn't be read
    // doesn't pass for equality.
    for (auto& e : errors) out.push_back(std::move(e));
    for (const auto& [name, entry] : a) {
      // Ends the comparison before another collection is read, since walking the documents is the
      // costly part.
      if (out.size() >= spec.maxDifferences) return out;
      const std::string ns = db + "." + name;
      auto it = b.find(name);
      if (it == b.end()) {
        out.push_back(fmt::format("{}: missing on the destination ({})", ns, shorten(entry.options)));
        continue;
      }
      compareEntries(ns, entry, it->second, out);
      // A view is compared by its definition only; its documents come from a collection that is
      // compared in its own right.
      if (entry.isCollection()) compareDocuments(source, destination, db, name, spec, out);
    }
    for (const auto& [name, entry] : b) {
      if (!a.count(name)) out.push_back(fmt::format("{}.{}: only on the destination ({})", db, name, shorten(entry.options)));
    }
  }
  if (out.size() > spec.maxDifferences) out.resize(spec.maxDifferences);
  return out;
}

namespace {

// One transaction that writes the new order "txn<n>" three times and the order `existing` twice.
base::Error writeOrdersTwiceInATransaction(const quarn::Client& source, const quarn::Database& db, int64_t n,
                                           const std::string& id, int32_t existing) {
  const auto bg = base::Context::Background();
  auto started = source.StartSession();
  if (!started.ok()) return started.error();
  std::shared_ptr<quarn::Session> session = std::move(started).value();
  // The callback hands back the first error instead of leaving the outer function, so EndSession
  // runs after success and failure alike.
  quarn::TransactionOutcome out = session->WithTransaction(bg, [&](quarn::SessionContext& sctx) {
    auto orders = db.Collection("orders");
    const std::vector<std::pair<D, D>> updates{{D{{"_id", id}}, D{{"$inc", D{{"amount", 1}}}}},
                                               {D{{"_id", id}}, D{{"$set", D{{"paid", true}}}}},
                                               {D{{"_id", existing}}, D{{"$inc", D{{"amount", 1}}}}},
                                               {D{{"_id", existing}}, D{{"$set", D{{"lastTxn", n}}}}}};
    if (base::Error err = orders.InsertOne(sctx, D{{"_id", id}, {"amount", int32_t{1}}}).Err) {
      return quarn::TransactionOutcome{{}, err};
    }
    for (const auto& [filter, update] : updates) {
      if (base::Error err = orders.UpdateOne(sctx, filter, update).Err) return quarn::TransactionOutcome{{}, err};
    }
    return quarn::TransactionOutcome{};
  });
  session->EndSession(bg);
  return out.Err;
}

}  // namespace

// Writing begins during construction. The thread is the last member declared, so everything run()
// uses is already initialized when it starts.
LiveWriter::LiveWriter(std::shared_ptr<quarn::Client> source, Options opts)
    : source_(std::move(source)), opts_(opts), thread_("live-writer", [this] { run(); }) {}

// Joining here keeps run() from using the members while they are being destroyed.
LiveWriter::~LiveWriter() { Stop(); }

// The flag is set before the join, or the loop would never end. The thread finishes its current
// round first, including any pacing sleep, so the counters are final once this returns. After an
// explicit Stop the destructor calls it again, so Join has to accept a second call.
void LiveWriter::Stop() {
  stop_ = true;
  thread_.Join();
}

// Returns a copy made under the lock, so it can be called while the thread is still adding texts.
std::vector<std::string> LiveWriter::FailureTexts() const {
  base::MutexLock lock(mu_);
  return failureTexts_;
}

void LiveWriter::run() {
  // The fixed seed repeats the same sequence of random picks in each run; only the tag below
  // differs between writers.
  std::mt19937_64 rng(42);
  // The last eight documents a writer inserts are never deleted, and they travel with the migration: a later
  // writer (the application moving to the destination after a commit, or back after a reversal) must not
  // insert them again, so each writer's _ids carry a tag of its own.
  const std::string tag = quarn::bson::primitive::NewObjectID().Hex();
  auto liveID = [&tag](int64_t n) { return fmt::format("live-{}-{:010}", tag, n); };
  const auto bg = base::Context::Background();
  const auto start = std::chrono::steady_clock::now();
  // The operation is counted first, so the number in a text is the position of the failed write,
  // starting at 1. Failures past kKeptFailures still raise the counter but leave no text.
  auto count = [this](std::string_view what, const quarn::Database& db, const base::Error& err) {
    ++ops_;
    if (!err) return;
    ++failures_;
    base::MutexLock lock(mu_);
    if (failureTexts_.size() < kKeptFailures) {
      failureTexts_.push_back(fmt::format("write {} ({} on {}): {}", ops_.load(), what, db.Name(), err.Message()));
    }
  };
  for (int64_t n = 0; !stop_; ++n) {
    // Rounds take the databases in turn; the max keeps the modulo from dividing by zero when
    // databases is 0.
    quarn::Database db = source_->Database(fmt::format("shop{}", n % std::max(opts_.databases, 1)));
    auto orders = db.Collection("orders");
    count("insert", db,
          orders.InsertOne(bg, D{{"_id", liveID(n)}, {"amount", static_cast<int32_t>(n % 600)}}).Err);
    // Picks a number from 0 to 996 as an int32, but orderID stored some of those under other
    // types. A pick of 14 finds no seeded order, because that one has the _id "o00000014".
    count("update", db,
          orders.UpdateOne(bg, D{{"_id", static_cast<int32_t>(rng() % 997)}}, D{{"$inc", D{{"amount", 1}}}}).Err);
    // Keeps eight live documents at a time. With the default two databases, rounds n and n - 8 use
    // the same one, so round 8 deletes from "shop0" what round 0 inserted there.
    if (n >= 8) count("delete", db, orders.DeleteOne(bg, D{{"_id", liveID(n - 8)}}).Err);
    if (n % 10 == 0) {
      const int32_t id = static_cast<int32_t>(rng() % 50);
      // The replacement keeps the email that Seed gave this _id, so the unique index isn't
      // violated. It drops lastSeen, and a document without that field is never expired by the TTL
      // index.
      count("replace", db,
            db.Collection("users")
                .ReplaceOne(bg, D{{"_id", id}},
                            D{{"email", fmt::format("user{}@example.test", id)}, {"visits", static_cast<int64_t>(n)}})
                .Err);
    }
    // The offset of half a period moves transactions away from the start: with transactionEvery at
    // 10 they run in rounds 5, 15 and 25, between the replaces of rounds 10 and 20. At 1 the
    // offset is 0 and every round has one.
    if (opts_.transactionEvery > 0 && n % opts_.transactionEvery == opts_.transactionEvery / 2) {
      count("transaction", db,
            writeOrdersTwiceInATransaction(*source_, db, n, fmt::format("txn-{}-{:010}", tag, n),
                                           static_cast<int32_t>(rng() % 997)));
    }
    if (opts_.opsPerSecond > 0) {
      // The due time counts from the start over all writes so far: 300 writes at 100 per second
      // are due 3 seconds in. A writer that has fallen behind gets a time in the past, doesn't
      // sleep, and so catches up. The pause comes once per round, after its several writes.
      const auto due = start + std::chrono::microseconds(ops_.load() * 1'000'000 / opts_.opsPerSecond);
      std::this_thread::sleep_until(due);
    }
  }
}

}  // namespace testsupport::migration
