// quarnsim: the in-memory test server as a program, for manual runs, demos and benchmarks.
//
//   quarnsim --port 27017 --version 7.0.13 --mode replset --set-name rs0 --auth --users-file users.txt
//   quarnsim --mode replset --members 3          # a whole replica set, one port per member
//   quarnsim --mode sharded --shards 2 --members 1 --routers 1   # routers in front of replica-set shards
//
// Prints "listening on <host>:<port>" once it accepts connections (one line per member, the primary first; in
// sharded mode "listening on <host>:<port> (<role>)", the routers first, then the config server and each
// shard's members, the role naming the router or the set) and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>

#include "testing/quarnsim/main/cloud_flags.h"
#include "testing/quarnsim/quarnsim.h"

namespace {

using quarnsim::server::Mode;
using quarnsim::server::UserOptions;

// One user per line: "<db>.<name>:<password>". Options after the password are not possible (passwords may hold
// ':' and blanks), so they come first, each followed by a blank: mechanisms ("SCRAM-SHA-1,SCRAM-SHA-256") and
// built-in roles ("roles=root" or "roles=clusterManager,readWrite@app"; none given: root). Blank lines and lines
// starting with '#' are skipped.
bool readUsers(const std::string& path, std::vector<UserOptions>* out, std::string* err) {
  // Reads the file line by line and appends to *out. The first malformed line stops it with false
  // and a message in *err, while users parsed before that line stay in *out, so a caller must not
  // use the list after a failure. An empty file succeeds and adds no one.
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read users file " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    UserOptions u;
    // Cuts at commas and keeps empty pieces: the loop runs while start <= size, so "a,b" gives "a"
    // and "b", "a," gives "a" and "", and an empty list gives one empty string. Role names are not
    // checked here; Server::Start parses each one and fails on a bad name.
    auto split = [](const std::string& list, std::vector<std::string>* out) {
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        out->push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    };
    size_t space = line.find(' ');
    size_t colon = line.find(':');
    // A blank ends an option only when it comes before the first colon; later blanks belong to the
    // password. For "roles=root SCRAM-SHA-1 app.bob:p w:x" two rounds strip the options and leave
    // "app.bob:p w:x", where the blank at 9 lies behind the colon at 7, so the loop ends. Without
    // a colon, npos compares greater than any blank, so the whole line is eaten word by word and
    // the check below rejects the rest.
    while (space != std::string::npos && space < colon) {
      std::string option = line.substr(0, space);
      line = line.substr(space + 1);
      if (option.starts_with("roles=")) {
        split(option.substr(6), &u.roles);
      } else {
        split(option, &u.mechanisms);
      }
      // Both positions refer to the shortened line, so they must be found again before the loop
      // condition is tested.
      space = line.find(' ');
      colon = line.find(':');
    }
    size_t dot = line.find('.');
    // The first dot separates database and name, so it must come before the colon; a dot found
    // later is part of the password. An empty database (dot == 0) or an empty name (dot + 1 ==
    // colon) is refused, an empty password is not. The message carries only the path and the
    // 1-based line number, which keeps the password out of the terminal.
    if (colon == std::string::npos || dot == std::string::npos || dot > colon || dot == 0 || dot + 1 == colon) {
      *err = path + ":" + std::to_string(n) + ": expected <db>.<name>:<password>";
      return false;
    }
    // For "app.a.b:x:y" the dot is at 3 and the colon at 7, giving database "app", name "a.b" and
    // password "x:y".
    u.db = line.substr(0, dot);
    u.name = line.substr(dot + 1, colon - dot - 1);
    u.password = line.substr(colon + 1);
    out->push_back(std::move(u));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quarnsim: an in-memory test server speaking the QuarnDB wire protocol"};
  quarnsim::StartOptions opts;
  std::string mode = "standalone";
  std::string usersFile;
  std::string hosts;
  int members = 1;
  int shards = 2;
  int routers = 1;
  app.add_option("--host", opts.server.host, "loopback address to listen on")->capture_default_str();
  app.add_option("--port", opts.server.port, "port (0 picks a free one)")->capture_default_str();
  app.add_option("--version", opts.server.version, "server version to report")->capture_default_str();
  app.add_option("--mode", mode, "standalone, replset, secondary, router or sharded")
      ->check(CLI::IsMember({"standalone", "replset", "secondary", "router", "sharded"}))
      ->capture_default_str();
  app.add_option("--set-name", opts.server.setName, "replica set name")->capture_default_str();
  app.add_option("--members", members,
                 "replica set members to start (replset mode; per shard in sharded mode), on consecutive ports")
      ->check(CLI::Range(1, 50))
      ->capture_default_str();
  app.add_option("--shards", shards, "shards of a sharded cluster (sharded mode)")
      ->check(CLI::Range(1, 50))
      ->capture_default_str();
  app.add_option("--routers", routers, "routers of a sharded cluster (sharded mode)")
      ->check(CLI::Range(1, 50))
      ->capture_default_str();
  app.add_option("--hosts", hosts, "comma-separated members to report (default: this server)");
  app.add_flag("--auth", opts.server.authEnabled, "require authentication");
  app.add_option("--users-file", usersFile, "users, one \"<db>.<name>:<password>\" per line");
  app.add_option("--compressors", opts.server.compressors, "accepted compressors")->delimiter(',');
  app.add_option("--max-message-size", opts.server.maxMessageSizeBytes, "largest message accepted")
      ->capture_default_str();
  app.add_option("--record-capacity", opts.server.recordCapacity, "received commands kept for inspection")
      ->capture_default_str();
  app.add_option("--record-max-bytes", opts.server.recordMaxBytes, "bytes those commands may hold")
      ->capture_default_str();
  std::string tlsKeyFile, tlsCAFile, tlsClientCerts = "none", tlsStapleFile;
  app.add_option("--tls-certificate-key-file", tlsKeyFile, "speak TLS with this PEM chain and key");
  app.add_option("--tls-ca-file", tlsCAFile, "roots that client certificates must chain to");
  app.add_option("--tls-client-certificates", tlsClientCerts, "none, optional or required")
      ->check(CLI::IsMember({"none", "optional", "required"}))
      ->capture_default_str();
  app.add_option("--tls-ocsp-response-file", tlsStapleFile, "a DER OCSP response to staple");
  std::string gssapiKeytab;
  app.add_option("--gssapi-keytab", gssapiKeytab, "accept GSSAPI with the service keys of this keytab");
  // The options are bound to this object's fields as to the locals above, so it has to stay alive
  // until the parse has filled them.
  quarnsim::flags::CloudAuthFlags cloud;
  cloud.Register(app);
  // The macro returns from main by itself for --help and for parse errors. Further down, status 2
  // means unusable settings and status 1 a server that did not start.
  CLI11_PARSE(app, argc, argv);
  if (base::Status st = cloud.Apply(opts.server); !st.ok()) {
    std::cerr << "quarnsim: " << st.error().Message() << "\n";
    return 2;
  }

  // "standalone" and "sharded" leave the mode as it is: in sharded mode
  // ShardedClusterServer::Start picks the mode of each server it creates.
  if (mode == "replset") opts.server.mode = Mode::kReplicaSetPrimary;
  if (mode == "secondary") opts.server.mode = Mode::kReplicaSetSecondary;
  if (mode == "router") opts.server.mode = Mode::kRouter;
  // Unlike the lists in the users file, empty pieces are dropped here: "a:1,,b:2" gives two hosts.
  for (size_t start = 0; start < hosts.size();) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string::npos) comma = hosts.size();
    if (comma > start) opts.server.hosts.push_back(hosts.substr(start, comma - start));
    start = comma + 1;
  }
  if (!usersFile.empty()) {
    std::string err;
    if (!readUsers(usersFile, &opts.server.users, &err)) {
      std::cerr << "quarnsim: " << err << "\n";
      return 2;
    }
  }

  if (!gssapiKeytab.empty()) opts.server.gssapi = quarnsim::server::GSSAPIOptions{gssapiKeytab};
  // The key file is what turns TLS on; the other TLS settings are read only inside this block.
  // "none" leaves clientCerts at its default.
  if (!tlsKeyFile.empty()) {
    base::net::TLSServerConfig tls;
    tls.certificateKeyFile = tlsKeyFile;
    tls.caFile = tlsCAFile;
    if (tlsClientCerts == "optional") tls.clientCerts = base::net::ClientCertMode::kOptional;
    if (tlsClientCerts == "required") tls.clientCerts = base::net::ClientCertMode::kRequired;
    if (!tlsStapleFile.empty()) {
      // Binary mode keeps the DER bytes unchanged. Only opening the file is checked here, not what
      // it contains.
      std::ifstream in(tlsStapleFile, std::ios::binary);
      if (!in) {
        std::cerr << "quarnsim: cannot read " << tlsStapleFile << "\n";
        return 2;
      }
      tls.ocspResponseDER.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    opts.server.tls = std::move(tls);
  }

  // Signals are taken by sigwait below; the server's threads must not receive them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so this must come before any
  // Start call. A signal that arrives during start-up stays pending and is taken as soon as
  // sigwait is reached.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The default of 1 passes in every mode, so only an explicit larger number is refused.
  if (members > 1 && mode != "replset" && mode != "sharded") {
    std::cerr << "quarnsim: --members needs --mode replset or sharded\n";
    return 2;
  }
  int sig = 0;
  if (mode == "sharded") {
    auto cluster = quarnsim::ShardedClusterServer::Start(
        std::move(opts), quarnsim::ShardedLayout{.shards = shards, .members = members, .routers = routers});
    if (!cluster.ok()) {
      std::cerr << "quarnsim: " << cluster.error().Message() << "\n";
      return 1;
    }
    quarnsim::ShardedClusterServer& c = **cluster;
    for (int i = 0; i < c.routerCount(); ++i) std::cout << "listening on " << c.router(i).address() << " (router)\n";
    for (const std::string& a : c.configServer().addresses()) std::cout << "listening on " << a << " (configRepl)\n";
    for (int i = 0; i < c.shardCount(); ++i) {
      for (const std::string& a : c.shard(i).addresses()) {
        // The set name comes from the cluster ("shard0", "shard1", ...), not from --set-name.
        std::cout << "listening on " << a << " (" << c.shard(i).replicaSet().setName() << ")\n";
      }
    }
    // Output to a pipe is buffered in full, so without the flush a script waiting for these lines
    // would see nothing while the program sits in sigwait.
    std::cout << std::flush;
    sigwait(&sigs, &sig);
    c.Stop();
    return 0;
  }
  // Only replset mode gets here with several members: sharded mode has returned and the check
  // above refused the others. A replset with one member goes on to Server::Start, which makes its
  // own one-member set.
  if (members > 1) {
    auto set = quarnsim::ReplicaSetServer::Start(std::move(opts), members);
    if (!set.ok()) {
      std::cerr << "quarnsim: " << set.error().Message() << "\n";
      return 1;
    }
    for (const std::string& a : (*set)->addresses()) std::cout << "listening on " << a << "\n";
    std::cout << std::flush;
    sigwait(&sigs, &sig);
    (*set)->Stop();
    return 0;
  }
  auto sim = quarnsim::Server::Start(std::move(opts));
  if (!sim.ok()) {
    std::cerr << "quarnsim: " << sim.error().Message() << "\n";
    return 1;
  }
  std::cout << "listening on " << (*sim)->address() << std::endl;
  sigwait(&sigs, &sig);
  (*sim)->Stop();
  return 0;
}
