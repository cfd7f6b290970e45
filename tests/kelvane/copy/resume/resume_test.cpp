// A copy killed with SIGKILL in the middle of its partitions and run again: the source and the destination are
// quarnsim processes, the copy is a program of its own (kelvane_copy_run). The source holds its getMores after a
// few, so the first run is certain to be inside partitions when it is killed; the second run starts from the
// partition progress the first left on the destination, and the collection ends up as on the source, with no
// document missing or doubled.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/copy/partitions/partitioning.h"
#include "kelvane/copy/partitions/partitions.h"
#include "quarn-driver/options/readoptions.h"
#include "testing/support/helperprocess/helperprocess.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::copy::testing {
namespace {

namespace bp = quarn::bson::primitive;
using access::testing::LoggedCtx;
using copy::partitions::PartitionPtr;

base::Context bg() { return base::Context::Background(); }

// One quarnsim replica-set member in a process of its own on a free loopback port; killed when dropped.
class simProcess {
 public:
  static base::Result<std::unique_ptr<simProcess>> Start(const std::string& setName, const std::string& dir) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = testsupport::FreeLoopbackPort();
      if (port == 0) continue;
      KL_ASSIGN_OR_RETURN(pid_t pid,
                          testsupport::SpawnLogged({QUARNSIM_PROGRAM, "--host", "127.0.0.1", "--port",
                                                    std::to_string(port), "--mode", "replset", "--set-name", setName},
                                                   dir + "/" + setName + ".log"));
      std::unique_ptr<simProcess> s(new simProcess(pid, port, setName));
      // Bounded: a server that cannot take the port exits, and another port is tried.
      for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          s->pid_ = 0;
          break;
        }
        if (testsupport::LoopbackAccepts(port)) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return base::NewError("quarnsim did not start: " + testsupport::ReadText(dir + "/" + setName + ".log"));
  }
  ~simProcess() { testsupport::StopProcess(pid_, SIGKILL); }

  std::string ConnectionString(std::string_view extra = "") const {
    std::string uri = "quarndb://127.0.0.1:" + std::to_string(port_) + "/?replicaSet=" + setName_;
    if (!extra.empty()) uri += "&" + std::string(extra);
    return uri;
  }

 private:
  simProcess(pid_t pid, int port, std::string setName) : pid_(pid), port_(port), setName_(std::move(setName)) {}
  pid_t pid_;
  int port_;
  std::string setName_;
};

// Every document of db.c in _id order, as Extended JSON.
std::vector<std::string> all(quarn::Client& c) {
  auto cursor = c.Database("db").Collection("c").Find(bg(), bp::D{}, {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
  std::vector<std::string> out;
  if (!cursor.ok()) {
    ADD_FAILURE() << cursor.error().Message();
    return out;
  }
  while ((*cursor)->Next(bg())) out.push_back((*cursor)->Current.String());
  return out;
}

quarnlib::uuid::UUID uuidOf(quarn::Client& c) {
  auto specs = c.Database("db").ListCollectionSpecifications(bg(), bp::D{{"name", "c"}});
  if (!specs.ok() || specs->empty() || !(*specs)[0].UUID) return {};
  return quarnlib::uuid::ParseBinary(*(*specs)[0].UUID).value();
}

// How a child ended: its exit status, or 128 + the signal that ended it; -1 while it still runs after the bound.
int waitFor(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class CopyResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/copy_resume_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto s = simProcess::Start("rsSrc", dir);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    src = std::move(*s);
    auto d = simProcess::Start("rsDst", dir);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dst = std::move(*d);
    const opcontext::C ctx = lc.Make();
    source = access::testing::Connect<access::handles::SourceClient>(ctx, *src, access::handles::SourceClientType);
    destination = access::testing::Connect<access::handles::DestinationClient>(ctx, *dst, access::handles::DestinationClientType);
    auto sp = srcSlot.Get(src->ConnectionString());
    auto dp = dstSlot.Get(dst->ConnectionString());
    ASSERT_TRUE(sp.ok() && dp.ok());
    srcPlain = *sp;
    dstPlain = *dp;
  }
  void TearDown() override {
    const opcontext::C ctx = lc.Make();
    if (!source.IsNil()) (void)source.Disconnect(ctx);
    if (!destination.IsNil()) (void)destination.Disconnect(ctx);
    srcSlot.Disconnect();
    dstSlot.Disconnect();
    src.reset();
    dst.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  pid_t startRun(const std::string& log) {
    auto pid = testsupport::SpawnLogged(
        {COPY_RUN_PROGRAM, src->ConnectionString(), dst->ConnectionString(), "db", "A"}, dir + "/" + log);
    EXPECT_TRUE(pid.ok()) << pid.error().Message();
    return pid.ok() ? *pid : 0;
  }

  std::vector<PartitionPtr> stored() {
    auto [list, err] = copy::partitions::GetAssignedPartitions(lc.Make(), "A", retryer, destination);
    EXPECT_FALSE(err) << err.Error();
    return list;
  }

  void configureGetMores(bp::D mode) {
    bp::D cmd{{"configureFailPoint", "failCommand"}, {"mode", std::move(mode)}};
    cmd.push_back({"data", bp::D{{"failCommands", bp::A{"getMore"}}, {"blockConnection", true},
                                 {"blockTimeMS", int64_t{600000}}}});
    ASSERT_FALSE(srcPlain->Database("admin").RunCommand(bg(), cmd).Err());
  }

  std::string dir;
  LoggedCtx lc;
  std::unique_ptr<simProcess> src, dst;
  testsupport::ClientSlot srcSlot, dstSlot;
  std::shared_ptr<quarn::Client> srcPlain, dstPlain;
  access::handles::SourceClient source;
  access::handles::DestinationClient destination;
  const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
};

TEST_F(CopyResumeTest, KilledMidPartitionAndRunAgainLosesAndDoublesNothing) {
  const opcontext::C ctx = lc.Make();
  // Mixed _id types, sampled into partitions as the initialization makes them.
  constexpr int kDocs = 20000;
  for (quarn::Client* c : {srcPlain.get(), dstPlain.get()}) {
    ASSERT_FALSE(c->Database("db").RunCommand(bg(), bp::D{{"create", "c"}}).Err());
  }
  for (int from = 0; from < kDocs; from += 2000) {
    std::vector<bp::D> docs;
    for (int i = from; i < from + 2000; ++i) {
      bp::D d;
      switch (i % 4) {
        case 0: d.push_back({"_id", int32_t(i)}); break;
        case 1: d.push_back({"_id", fmt::format("s{:06}", i)}); break;
        case 2: d.push_back({"_id", bp::NewObjectID()}); break;
        default: d.push_back({"_id", bp::D{{"k", int64_t(i)}}}); break;
      }
      d.push_back({"pad", std::string(40, 'p')});
      docs.push_back(std::move(d));
    }
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    auto res = srcPlain->Database("db").Collection("c").InsertMany(bg(), enc);
    ASSERT_TRUE(res.Err == nullptr) << res.Err.Message();
  }
  state::globalstate::UUIDEntry e;
  e.SrcUUID = uuidOf(*srcPlain);
  e.DstUUID = uuidOf(*dstPlain);
  e.SrcDBName = e.DstDBName = "db";
  e.SrcCollName = e.DstCollName = "c";
  lc.flags->PartitionSizeInBytes = 1 << 17;
  lc.flags->MaxNumDocsToSamplePerPartition = 10;
  const std::vector<state::globalstate::Replicator> reps{{"A"}};
  auto [made, perr] = copy::partitions::PartitionCollection(ctx, e, bp::Timestamp{1, 1}, retryer, source, reps);
  ASSERT_FALSE(perr) << perr.Error();
  ASSERT_GE(made.partitions.size(), 4u);
  ASSERT_FALSE(copy::partitions::CreatePartitionColl(ctx, destination, retryer));
  ASSERT_FALSE(copy::partitions::Partitions(made.partitions).Persist(ctx, destination));

  // The first run: once it has copied part of some partition, its reads stall and it is killed.
  configureGetMores(bp::D{{"skip", int32_t{6}}});
  pid_t first = startRun("run1.log");
  ASSERT_GT(first, 0);
  std::vector<PartitionPtr> atKill;
  int64_t copiedAtKill = 0;
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(waitFor(first, std::chrono::seconds(0)), -1) << testsupport::ReadText(dir + "/run1.log");
    atKill = stored();
    auto n = dstPlain->Database("db").Collection("c").CountDocuments(bg(), bp::D{});
    copiedAtKill = n.ok() ? *n : 0;
    bool inProgress = false;
    for (const PartitionPtr& p : atKill) inProgress |= p->Phase == copy::partitions::PartitionInProgress;
    if (inProgress && copiedAtKill > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testsupport::StopProcess(first, SIGKILL);
  ASSERT_GT(copiedAtKill, 0);
  ASSERT_LT(copiedAtKill, kDocs);
  std::map<std::string, PartitionPtr> before;
  for (const PartitionPtr& p : atKill) before[p->Key.Lower.String()] = p;
  ASSERT_EQ(before.size(), made.partitions.size());

  // The source moves on between the runs, so that a partition started again would get a later start time.
  configureGetMores(bp::D{{"times", int32_t{0}}});
  ASSERT_FALSE(srcPlain->Database("elsewhere").Collection("x").InsertOne(bg(), bp::D{{"_id", 1}}).Err);

  pid_t second = startRun("run2.log");
  ASSERT_GT(second, 0);
  const int status = waitFor(second, std::chrono::seconds(300));
  if (status == -1) testsupport::StopProcess(second, SIGKILL);
  ASSERT_EQ(status, 0) << testsupport::ReadText(dir + "/run2.log");

  const std::vector<std::string> want = all(*srcPlain);
  ASSERT_EQ(want.size(), size_t(kDocs));
  EXPECT_TRUE(all(*dstPlain) == want);
  int resumed = 0;
  for (const PartitionPtr& p : stored()) {
    EXPECT_EQ(p->Phase, copy::partitions::PartitionDone) << p->String();
    const PartitionPtr& was = before[p->Key.Lower.String()];
    ASSERT_TRUE(was) << p->String();
    // Progress the first run recorded is kept: a partition it started keeps its start time, one it finished
    // is not copied again.
    if (was->Phase == copy::partitions::PartitionInProgress) {
      ++resumed;
      EXPECT_EQ(p->StartedAtTs, was->StartedAtTs) << p->String();
    }
    if (was->Phase == copy::partitions::PartitionDone) {
      EXPECT_EQ(p->FinishedAtTs, was->FinishedAtTs) << p->String();
    }
  }
  EXPECT_GT(resumed, 0);
}

}  // namespace
}  // namespace kelvane::copy::testing
