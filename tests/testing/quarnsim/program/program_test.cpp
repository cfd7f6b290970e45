/*
 * Runs the built executable as a child process and tests it from outside, through its arguments,
 * its standard output, its exit status and client connections. A test starts a Program, reads the
 * lines it prints to learn the addresses, and only then connects clients to the ports taken from
 * them. The order of those lines matters, because the tests tell members, shards and routers apart
 * by it. The child is ended by Stop where the exit status is checked, and otherwise by the
 * destructor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/quarnsim/rawclient/raw_client.h"
#include "testing/quarnsim/text_client.h"

namespace quarnsim::testing {
namespace {

// The program, started with its arguments, its standard output read line by line; stopped with SIGTERM.
class Program {
 public:
  // If the pipe can't be made, no child is started and both members stay at -1, which the
  // destructor skips.
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe's write end. Both original descriptors can
      // then be closed, since the duplicate stays open across execv.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // Holds bare pointers into program and args, so both must outlive the execv call, and the
      // list must end with a null pointer.
      std::vector<char*> argv;
      std::string program = QUARNSIM_PROGRAM;
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only if execv fails. _exit ends the child without running the exit handlers or
      // flushing the buffered output it inherited from the test process.
      _exit(127);
    }
    // While the parent kept its own copy of the write end, read would never report end of file,
    // and Line would wait out its limit after the program had ended.
    close(out[1]);
    fd_ = out[0];
  }
  // Waits for the child as well as signalling it, so no zombie remains. After Stop, pid_ is -1 and
  // only the descriptor is left to close.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next line of output; empty when the program ended or printed nothing for `limit`.
  std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Buffered text is used before more is read, because one read may bring several lines or part
    // of one. If a read brings "a\nb", this call returns "a" and "b" stays in buf_ until its
    // newline arrives.
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait, not to the whole call, so output arriving in pieces starts
      // it anew. A timeout and a poll error both give the empty string, and an unfinished line
      // stays buffered.
      if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
      char chunk[256];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends SIGTERM and returns the exit status.
  int Stop() {
    // The result is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that has been reaped and may since belong
    // to another process.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(Program, StartsAReplicaSetAndPrintsEachMember) {
  Program p({"--mode", "replset", "--members", "3", "--port", "0"});
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; ++i) {
    std::string line = p.Line();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    // Keeps host and port together, the form in which the me and hosts fields are compared below.
    addresses.push_back(line.substr(std::string("listening on ").size()));
  }
  // Every member answers for the same set, the first as primary, and lists all three.
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    RawClient c(PortOf(addresses[i]));
    ASSERT_TRUE(c.connected());
    auto hello = c.Command("admin", Doc().Int32("hello", 1).Build());
    ASSERT_TRUE(hello);
    bsoncore::Document h = hello->document();
    EXPECT_EQ(h.Lookup("setName").StringValue(), "rs0");
    EXPECT_EQ(h.Lookup("me").StringValue(), addresses[i]);
    EXPECT_EQ(h.Lookup("isWritablePrimary").Boolean(), i == 0);
    auto hosts = h.Lookup("hosts").Array().Values();
    ASSERT_TRUE(hosts.ok());
    ASSERT_EQ(hosts->size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ((*hosts)[k].StringValue(), addresses[k]);
  }
  // One data set: a write on the primary is read on a secondary.
  RawClient primary(PortOf(addresses[0]));
  // The read on the secondary follows this write with no wait or retry, so the document must be
  // visible there as soon as the write is acknowledged.
  auto w =
      primary.Command("db", Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 7).Build()}).Build());
  ASSERT_TRUE(w);
  ASSERT_EQ(w->document().Lookup("n").Int32(), 1);
  RawClient secondary(PortOf(addresses[2]));
  auto r = secondary.Command(
      "db", Doc().String("find", "c").Sub("$readPreference", Doc().String("mode", "secondary").Build()).Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->document().Lookup("cursor").Document().Lookup("firstBatch").Array().Index(0).Document().Lookup("_id").Int32(),
      7);
  // WIFEXITED is false for a process killed by a signal, so this passes only if the program
  // handles SIGTERM and exits with 0 itself.
  int status = p.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two one-member sets of 6.0.17, as a migration's source and destination: each prints its address, reports the
// version, and answers what a migration reads from the source and writes to the destination.
TEST(Program, TwoOneMemberSetsStandAsSourceAndDestination) {
  Program source({"--mode", "replset", "--members", "1", "--version", "6.0.17", "--set-name", "src"});
  Program destination({"--mode", "replset", "--members", "1", "--version", "6.0.17", "--set-name", "dst"});
  std::string srcLine = source.Line(), dstLine = destination.Line();
  ASSERT_EQ(srcLine.rfind("listening on 127.0.0.1:", 0), 0u) << srcLine;
  ASSERT_EQ(dstLine.rfind("listening on 127.0.0.1:", 0), 0u) << dstLine;
  RawClient src(PortOf(srcLine)), dst(PortOf(dstLine));
  ASSERT_TRUE(src.connected() && dst.connected());
  for (RawClient* c : {&src, &dst}) {
    EXPECT_EQ(RenderAt(RunText(*c, "admin", "{ping: 1}"), "ok"), "1.0");
    EXPECT_EQ(RenderAt(RunText(*c, "admin", "{buildInfo: 1}"), "versionArray"), "[ 6, 0, 17, 0 ]");
    // The feature compatibility version has only the first two parts of the version, 6.0 for
    // 6.0.17.
    EXPECT_EQ(RenderAt(RunText(*c, "admin", "{find: 'system.version', filter: {_id: 'featureCompatibilityVersion'}}"),
                       "cursor.firstBatch.0.version"),
              "\"6.0\"");
  }
  EXPECT_EQ(RenderAt(RunText(src, "admin", "{hello: 1}"), "setName"), "\"src\"");
  EXPECT_EQ(RenderAt(RunText(dst, "admin", "{hello: 1}"), "setName"), "\"dst\"");

  // The source's data and the catalog entry of its collection, with its options.
  RunText(src, "app", "{create: 'orders', clusteredIndex: {key: {_id: 1}, unique: true, name: '_id_'}}");
  RunText(src, "app", "{insert: 'orders', documents: [{_id: 1, qty: 2}, {_id: 2, qty: 5, tags: ['a', 'b']}]}");
  storage::Value catalog = RunText(src, "admin",
                                   "{aggregate: 1, pipeline: [{$listCatalog: {}}, {$match: {db: 'app'}}, {$project: "
                                   "{_id: 0, name: 1, options: '$md.options'}}], cursor: {}}");
  EXPECT_EQ(RenderAt(catalog, "cursor.firstBatch.0.name"), "\"orders\"");
  // A copy, so that uuid can be removed without changing the reply it came from.
  storage::Value options = *catalog.get("cursor")->get("firstBatch")->elems[0].get("options");
  // The uuid identifies the source's own collection. It would break the fixed text compared next,
  // and would be passed on to the destination's create.
  options.remove("uuid");
  // The v field was not in the create command; the server adds it to the stored options.
  EXPECT_EQ(storage::Render(options), "{ clusteredIndex: { v: 2, key: { _id: 1 }, name: \"_id_\", unique: true } }");

  // Destination: the collection created from those options, the documents copied as read.
  storage::Value create = V("{create: 'orders'}");
  // Appended after create, as a command's name has to be its first field.
  for (const storage::Field& f : options.fields) create.append(f.name, f.value);
  EXPECT_EQ(RenderAt(RunValue(dst, "app", create), "ok"), "1.0");
  storage::Value docs = RunText(src, "app", "{find: 'orders', sort: {$natural: 1}, noCursorTimeout: true}");
  storage::Value insert = V("{insert: 'orders', bypassDocumentValidation: true, bypassEmptyTsReplacement: true}");
  insert.append("documents", *docs.get("cursor")->get("firstBatch"));
  EXPECT_EQ(RenderAt(RunValue(dst, "app", insert), "n"), "2");

  // A change on the source, replayed on the destination from its raw update description.
  storage::Value stream = RunText(src, "app",
                                  "{aggregate: 'orders', pipeline: [{$changeStream: {showRawUpdateDescription: "
                                  "true}}], cursor: {}}");
  // Turns document 2 from qty 5 and tags a, b into qty 6 and tags z, b, so one description carries
  // both a plain field and a change inside an array.
  RunText(src, "app", "{update: 'orders', updates: [{q: {_id: 2}, u: {$set: {'tags.0': 'z'}, $inc: {qty: 1}}}]}");
  storage::Value more =
      RunText(src, "app",
              "{getMore: NumberLong(" + RenderAt(stream, "cursor.id") + "), collection: 'orders', maxTimeMS: 5000}");
  // Refers into more, which must stay alive until the description has been copied into the
  // command.
  const storage::Value& event = more.get("cursor")->get("nextBatch")->elems.at(0);
  storage::Value apply = V("{update: 'orders', updates: [{q: {_id: 2}, u: [{$_internalApplyOplogUpdate: {}}]}]}");
  // Replaces the stage's empty argument with a document that wraps the description in oplogUpdate.
  apply.get("updates")->elems[0].get("u")->elems[0].fields[0].value =
      storage::Value::Doc({{"oplogUpdate", *event.get("rawUpdateDescription")}});
  EXPECT_EQ(RenderAt(RunValue(dst, "app", apply), "nModified"), "1");
  EXPECT_EQ(RenderAt(RunText(dst, "app", "{find: 'orders'}"), "cursor.firstBatch"),
            RenderAt(RunText(src, "app", "{find: 'orders'}"), "cursor.firstBatch"));
  // Still 2 after the replay: the update changed a copied document and added none.
  EXPECT_EQ(RenderAt(RunText(dst, "app",
                             "{aggregate: 'orders', pipeline: [{$collStats: {storageStats: {}}}], "
                             "cursor: {}}"),
                     "cursor.firstBatch.0.storageStats.count"),
            "2");
}

// Roles come from the users file, before the user and after or before the mechanisms.
TEST(Program, UsersFileGivesRoles) {
  // An array and not a string literal, because mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/quarnsim-users-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The third user has no roles entry and is expected to get root. A role without @ belongs to
  // admin, while readWrite@app names its own database. The passwords contain a space, so a
  // password runs on to the end of its line.
  std::string users =
      "PLAIN roles=clusterManager,readWrite@app admin.manager:pw one\nroles=restore PLAIN admin.sync:pw two\n"
      "PLAIN admin.root:pw three\n";
  ASSERT_EQ(write(fd, users.data(), users.size()), static_cast<ssize_t>(users.size()));
  close(fd);
  Program p({"--mode", "replset", "--auth", "--users-file", path});
  std::string line = p.Line();
  // The file must exist until the program has read it, so it is removed only after the first
  // output line, when the users are expected to be loaded.
  unlink(path);
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"manager:pw one", "[ { role: \"clusterManager\", db: \"admin\" }, { role: \"readWrite\", db: \"app\" } ]"},
      {"sync:pw two", "[ { role: \"restore\", db: \"admin\" } ]"},
      {"root:pw three", "[ { role: \"root\", db: \"admin\" } ]"},
  };
  for (const auto& [credentials, roles] : cases) {
    SCOPED_TRACE(credentials);
    // Each user logs in on a connection of its own, so the roles reported belong to that login
    // alone.
    RawClient c(PortOf(line));
    std::string user = credentials.substr(0, credentials.find(':'));
    // A PLAIN payload is an authorization identity, the user and the password, separated by NUL
    // bytes. The identity is left empty, so the first case sends NUL, manager, NUL, pw one. The
    // leading NUL is built by count, since a "\0" literal would convert to an empty string.
    std::string payload = std::string(1, '\0') + user + '\0' + credentials.substr(credentials.find(':') + 1);
    auto r =
        c.Command("admin", Doc().Int32("saslStart", 1).String("mechanism", "PLAIN").Binary("payload", payload).Build());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->document().Lookup("ok").Double(), 1.0);
    EXPECT_EQ(RenderAt(RunText(c, "admin", "{connectionStatus: 1}"), "authInfo.authenticatedUserRoles"), roles);
  }
}

TEST(Program, StartsAShardedClusterFromOneCommand) {
  Program p({"--mode", "sharded", "--shards", "2", "--members", "2", "--routers", "1"});
  std::vector<std::string> lines;
  // One router, one config server and two shards of two members each make six lines.
  for (int i = 0; i < 6; ++i) lines.push_back(p.Line());
  auto address = [](const std::string& line) {
    return line.substr(std::string("listening on ").size(), line.find(" (") - std::string("listening on ").size());
  };
  ASSERT_EQ(lines[0].rfind("listening on 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find(" (")), " (router)");
  EXPECT_EQ(lines[1].substr(lines[1].find(" (")), " (configRepl)");
  EXPECT_EQ(lines[2].substr(lines[2].find(" (")), " (shard0)");
  EXPECT_EQ(lines[3].substr(lines[3].find(" (")), " (shard0)");
  EXPECT_EQ(lines[5].substr(lines[5].find(" (")), " (shard1)");
  RawClient router(PortOf(address(lines[0])));
  ASSERT_TRUE(router.connected());
  EXPECT_EQ(RenderAt(RunText(router, "admin", "{hello: 1}"), "msg"), "\"isdbgrid\"");
  // The host string lists the set's members in the order they were printed, which also ties the
  // fifth line to shard1.
  EXPECT_EQ(RenderAt(RunText(router, "admin", "{listShards: 1}"), "shards.1.host"),
            "\"shard1/" + address(lines[4]) + "," + address(lines[5]) + "\"");
  RawClient shard(PortOf(address(lines[2])));
  EXPECT_EQ(RenderAt(RunText(shard, "admin", "{hello: 1}"), "setName"), "\"shard0\"");
  int status = p.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Program, RefusesMembersOutsideAReplicaSet) {
  // No mode is given, so asking for three members must be refused at startup.
  Program p({"--members", "3"});
  // Nothing is printed on standard output, and the pipe closes when the program exits, so Line
  // returns without waiting out its limit.
  EXPECT_EQ(p.Line(), "");
  // An exited child keeps its status until it is waited for, so Stop still returns the code the
  // program chose.
  int status = p.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

}  // namespace
}  // namespace quarnsim::testing
