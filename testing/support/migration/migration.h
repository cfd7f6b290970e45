#pragma once
// What a whole-migration test and the demo need around the two clusters: a source seeded with every kind of
// collection a migration must carry over, a writer that changes the source while the migration runs, and a
// comparison of the two clusters (every database, collection and view with its options, every index, every
// document) that names what differs.
//
//   testsupport::migration::Seed(*src, {.docsPerCollection = 1000});
//   testsupport::migration::LiveWriter w(srcClient);  ...  w.Stop();
//   auto diffs = testsupport::migration::Compare(*src, *dst, {});   // empty: equal
//
// Seed and Compare are plain functions of the clients; a LiveWriter owns one thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"

namespace testsupport::migration {

struct SeedSpec {
  // Databases "shop0", "shop1", ... each with the same collections.
  int databases = 2;
  // Documents of the large collection of each database ("orders"); the others hold a few dozen.
  int64_t docsPerCollection = 1000;
  // Documents of "dollars", a collection whose _ids are strings beginning with "$" (none: not created).
  int64_t dollarIDDocs = 0;
  // Documents per insert batch.
  int batch = 1000;
};

// Per database: "orders" (plain, _ids of several BSON types), "events" (clustered), "log" (capped), "users" (a
// unique index on email and a TTL index on lastSeen), "names" (a collation), the view "bigOrders" on orders, and
// with dollarIDDocs "dollars" (string _ids beginning with "$", 4 more than dollarIDDocs).
base::Status Seed(quarn::Client& source, const SeedSpec& spec);

struct CompareSpec {
  // Databases left out on both sides besides admin, config and local (the sync's own metadata).
  std::vector<std::string> ignoreDatabases{"kelvane_reserved_for_internal_use"};
  // Compare only the index keys and names, not options such as unique or expireAfterSeconds (while a migration
  // runs, the destination's constraints are the commit's to set).
  bool indexKeysOnly = false;
  // Leave capped collections' size and max out (while a migration runs the destination's differ).
  bool ignoreCappedSize = false;
  // Stop listing differences after this many.
  size_t maxDifferences = 20;
};

// The differences between the two clusters, each as one line; empty when they hold the same databases,
// collections, views, options, indexes and documents (documents compared as bytes, in _id order).
std::vector<std::string> Compare(quarn::Client& source, quarn::Client& destination, const CompareSpec& spec);

// Inserts, updates, replaces and deletes on the seeded databases' "orders" and "users" collections (some in
// transactions when asked), as fast as the source takes them (or paced by opsPerSecond), until stopped. Every
// write's failure is counted and its error kept (the first few, with the write that met it), not fatal: a
// migration test decides what a failed write means, and shows why one failed.
class LiveWriter {
 public:
  struct Options {
    int databases = 2;
    // 0: unpaced.
    int opsPerSecond = 0;
    // Every this many rounds (0: never) one transaction writes a new "orders" document three times and an
    // existing one twice: events of one cluster time that touch one document.
    int transactionEvery = 0;
  };
  LiveWriter(std::shared_ptr<quarn::Client> source, Options opts);
  explicit LiveWriter(std::shared_ptr<quarn::Client> source) : LiveWriter(std::move(source), Options{}) {}
  ~LiveWriter();
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;

  void Stop();
  int64_t Ops() const { return ops_.load(); }
  int64_t Failures() const { return failures_.load(); }
  // One line per failed write (at most kKeptFailures): the write, its namespace and the error's text.
  std::vector<std::string> FailureTexts() const;
  static constexpr size_t kKeptFailures = 50;

 private:
  void run();
  std::shared_ptr<quarn::Client> source_;
  Options opts_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ops_{0};
  std::atomic<int64_t> failures_{0};
  mutable base::Mutex mu_;
  std::vector<std::string> failureTexts_ GUARDED_BY(mu_);
  base::Thread thread_;
};

}  // namespace testsupport::migration
