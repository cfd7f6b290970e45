#pragma once
// Verifier: the embedded checker the coordinator builds when a migration with verification starts or
// restarts. It owns an auditor of the source and one of the destination, runs both for the life of the
// replication, hands out their progress, and at commit finishes both at given times and compares what they
// hashed, collection by collection and document by document. It persists nothing: a restart or a resume
// builds a new Verifier, which hashes everything again from the beginning.
//
// Threads: Run in a task of its own; GenerateResult once, from another task, while Run runs; Progress from
// any task at any time.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "kelvane/config/publicapi/publicapi.h"
#include "kelvane/log/logger/level.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/errgroup/errgroup.h"
#include "verifier/auditor/auditor.h"

namespace verifier {

using Timestamp = quarn::bson::primitive::Timestamp;

struct Options {
  kelvane::logger::Logger Logger;
  // Replaces the level of Logger for the whole verifier.
  std::optional<kelvane::logger::Level> LogLevel;
  std::string SrcClusterURI;
  std::string DstClusterURI;
  int MaxNumInitialHashers = 0;
  bool IsPre60GA = false;
  std::vector<kelvane::publicapi::NamespaceFilterEntry> IncludeNamespaces;
  std::vector<kelvane::publicapi::NamespaceFilterEntry> ExcludeNamespaces;
  bool FailOnTTLIndex = false;
  // Where the verifier's clients read the Azure variables of OIDC connections.
  kelvane::access::connect::Settings ClientSettings{};
};

class Result {
 public:
  virtual ~Result() = default;
  virtual bool IsSuccess() const = 0;
};

class resultImpl final : public Result {
 public:
  explicit resultImpl(bool isSuccess) : isSuccess_(isSuccess) {}
  bool IsSuccess() const override { return isSuccess_; }

 private:
  bool isSuccess_;
};

// One auditor's progress.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual uint64_t EstimatedDocumentCount() const = 0;
  virtual uint64_t HashedDocumentCount() const = 0;
  virtual std::optional<int64_t> LagTimeSeconds() const = 0;
  virtual verifier::controller::Phase Phase() const = 0;
  virtual int64_t ScannedCollectionCount() const = 0;
  virtual int64_t TotalCollectionCount() const = 0;
};

class progressImpl final : public Progress {
 public:
  explicit progressImpl(auditor::Progress p) : p_(std::move(p)) {}
  uint64_t EstimatedDocumentCount() const override { return p_.estimatedDocumentCount; }
  uint64_t HashedDocumentCount() const override { return p_.hashedDocumentCount; }
  std::optional<int64_t> LagTimeSeconds() const override { return p_.lagTimeSeconds; }
  verifier::controller::Phase Phase() const override { return p_.phase; }
  int64_t ScannedCollectionCount() const override { return p_.scannedCollectionCount; }
  int64_t TotalCollectionCount() const override { return p_.totalCollectionCount; }

 private:
  auditor::Progress p_;
};

class Verifier {
 public:
  // Builds both auditors (their clients connected); the first auditor error, unchanged.
  static base::Result<std::unique_ptr<Verifier>> New(const base::Context& ctx, Options opts);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Runs both auditors until both have ended; the first error of either.
  base::Error Run(const base::Context& ctx);
  // Finishes the auditors at their times and compares them. Every error comes with a false result.
  std::pair<std::shared_ptr<const Result>, base::Error> GenerateResult(const base::Context& ctx, Timestamp srcClusterTime,
                                                                       Timestamp dstClusterTime);
  // The source's progress, then the destination's.
  std::pair<std::shared_ptr<const verifier::Progress>, std::shared_ptr<const verifier::Progress>> Progress() const;

 private:
  Verifier(kelvane::logger::Logger logger, std::unique_ptr<auditor::ClusterAuditor> src,
           std::unique_ptr<auditor::ClusterAuditor> dst);

  // Finishes both auditors' hashing at their final times and waits for Run to end; the first error of either,
  // or Run's.
  base::Error finishAuditors(const base::Context& ctx, Timestamp srcClusterTime, Timestamp dstClusterTime);
  bool compareAuditors();
  bool compareHashAggregators(aggregator::HashAggregator& src, aggregator::HashAggregator& dst,
                              const components::CollectionOptions& srcColl);
  void setPhase(const verifier::controller::Phase& phase);
  // The run group, once Run has made it; null when ctx ends first.
  quarnlib::errgroup::Group* runGroup(const base::Context& ctx);

  kelvane::logger::Logger logger_;
  std::unique_ptr<auditor::ClusterAuditor> srcAuditor_;
  std::unique_ptr<auditor::ClusterAuditor> dstAuditor_;
  base::Mutex mu_;
  std::unique_ptr<quarnlib::errgroup::Group> runGroup_ GUARDED_BY(mu_);
  // Ended once Run has made its group.
  base::CancelableContext groupReady_ = base::WithCancel(base::Context::Background());
  // Ended when Run returns, with Run's error stored first.
  base::Error runErr_;
  base::CancelableContext runDone_ = base::WithCancel(base::Context::Background());
};

}  // namespace verifier
