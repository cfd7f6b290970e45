// The collection copy of one instance as a program of its own, for the tests that kill it with SIGKILL and run
// it again: the instance's partitions are read from the partition store on the destination (what an earlier run
// left there), the UUID map is made from both clusters' collections of one database, and the copy runs with
// small buffers and batches so that a partition takes many round trips.
//
//   kelvane_copy_run <source connection string> <destination connection string> <database> <instance id>
//
// Exits 0 when the copy finished, 1 with the error on standard error otherwise.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/access/connect/connect.h"
#include "kelvane/copy/run/collection_copy.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "quarnlib/uuid/uuid.h"
#include "tests/kelvane/copy/test_record.h"

namespace kelvane::copy::testing {
namespace {

namespace bp = quarn::bson::primitive;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

opcontext::C runCtx() {
  auto f = std::make_shared<flagvalues::HiddenFlagValues>();
  f->NumParallelPartitions = 2;
  f->NumInsertersPerPartition = 2;
  f->NumDocBuffersPerInserter = 2;
  f->DocBufferMaxNumDocs = 100;
  f->DocBufferFlushBytes = 15728640;
  f->PartitionCursorBatchSize = 100;
  f->SlowOperationWarningThreshold = std::chrono::seconds(60);
  return opcontext::New(base::Context::Background(), nullptr,
                        logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kWarn), f,
                        "kelvane_reserved_for_internal_use", "");
}

struct connected {
  std::shared_ptr<quarn::Client> plain;
  quarnlib::quarn::buildinfo::BuildInfo info;
  std::shared_ptr<quarn::options::ClientOptions> opts;
};

base::Result<connected> connect(const opcontext::C& ctx, const std::string& uri, const access::handles::ClientType& side) {
  auto [opts, err] = access::connect::newClientOptions(ctx, uri, side, "copy-run", "copy-run-process");
  if (err) return base::NewError("options: " + err.Error());
  auto [client, cerr] = access::connect::NewConnectedClient(ctx, opts, retry::Retryer::New(std::chrono::seconds(30)));
  if (cerr) return base::NewError("connect: " + cerr.Error());
  auto info = quarnlib::quarn::buildinfo::GetFromClient(ctx.Context(), *client);
  if (!info.ok()) return base::NewError("buildInfo: " + info.error().Message());
  return connected{client, *info, opts};
}

// The instance as the copy sees it, with the source's real operation time.
class runRecord final : public TestCopyRecord {
 public:
  // As a ping reports it: a partition records when its copy started and ended.
  std::pair<bp::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const opcontext::C& ctx) const override {
    auto [reply, err] = srcPlain->Database("admin").RunCommand(ctx.Context(), bp::D{{"ping", 1}}).Raw();
    if (err) return {{}, labelederror::New("ping: " + err.Message())};
    auto op = reply.LookupErr("operationTime");
    if (!op.ok()) return {{}, labelederror::New("the ping reply has no operationTime")};
    auto [t, i] = op->Timestamp();
    return {bp::Timestamp{t, i}, nullptr};
  }

  std::shared_ptr<quarn::Client> srcPlain;
};

// Name → UUID of the database's collections.
base::Result<std::map<std::string, quarnlib::uuid::UUID>> collectionUUIDs(quarn::Client& c, const std::string& db) {
  auto specs = c.Database(db).ListCollectionSpecifications(base::Context::Background(), bp::D{});
  if (!specs.ok()) return base::NewError("listCollections: " + specs.error().Message());
  std::map<std::string, quarnlib::uuid::UUID> out;
  for (const auto& s : *specs) {
    if (!s.UUID) continue;
    auto u = quarnlib::uuid::ParseBinary(*s.UUID);
    if (u.ok()) out[s.Name] = *u;
  }
  return out;
}

int run(int argc, char** argv) {
  if (argc != 5) return fail("usage: kelvane_copy_run <source uri> <destination uri> <database> <instance id>");
  const std::string db = argv[3];
  const opcontext::C ctx = runCtx();
  runRecord k;
  k.id = argv[4];
  auto src = connect(ctx, argv[1], access::handles::SourceClientType);
  if (!src.ok()) return fail("source " + src.error().Message());
  auto dst = connect(ctx, argv[2], access::handles::DestinationClientType);
  if (!dst.ok()) return fail("destination " + dst.error().Message());
  k.srcPlain = src->plain;
  k.src = access::handles::NewSourceClient(src->plain, src->opts, src->info.ServerVersion(), false);
  k.dst = access::handles::NewDestinationClient(dst->plain, dst->opts, dst->info.ServerVersion(), false);
  auto srcColls = collectionUUIDs(*src->plain, db);
  auto dstColls = collectionUUIDs(*dst->plain, db);
  if (!srcColls.ok() || !dstColls.ok()) return fail("the collections could not be listed");
  for (const auto& [name, uuid] : *srcColls) {
    auto there = dstColls->find(name);
    if (there == dstColls->end()) return fail("no destination collection " + db + "." + name);
    state::globalstate::UUIDEntry e;
    e.SrcUUID = uuid;
    e.DstUUID = there->second;
    e.SrcDBName = e.DstDBName = db;
    e.SrcCollName = e.DstCollName = name;
    k.uuidMap->InsertCachedEntry(ctx, e);
  }
  auto [stored, err] = copy::partitions::GetAssignedPartitions(ctx, k.id, k.retryer, k.dst);
  if (err) return fail("partitions: " + err.Error());
  k.list = std::move(stored);
  if (labelederror::LabeledError cerr = copy::run::runCollectionCopy(k, ctx)) return fail("copy: " + cerr.Error());
  (void)k.src.Disconnect(ctx);
  (void)k.dst.Disconnect(ctx);
  return 0;
}

}  // namespace
}  // namespace kelvane::copy::testing

int main(int argc, char** argv) { return kelvane::copy::testing::run(argc, argv); }
