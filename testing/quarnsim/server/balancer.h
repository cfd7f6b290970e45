#pragma once
// A sharded cluster's balancer as far as clients read it: balancerStatus answers {mode, inBalancerRound,
// numBalancerRounds} on "admin". quarnsim has no shards to balance, so the state is whatever the test sets,
// and nothing answers balancerStatus unless a test registers it (StartOptions::registerCommands).
//
// Thread-safe: the handler runs on connection threads while the test changes the state.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

class Balancer {
 public:
  struct Status {
    std::string mode = "off";
    bool inBalancerRound = false;
    int64_t numBalancerRounds = 0;
  };

  // The statuses the next commands report, one each in turn; the last one stays from then on. An empty
  // list reports the default status.
  void Script(std::vector<Status> statuses);
  void Set(Status status) { Script({std::move(status)}); }
  // The status the next command reports, moving the script on.
  Status Next();

 private:
  mutable base::Mutex mu_;
  std::vector<Status> script_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
};

void RegisterBalancerCommands(CommandTable& table, std::shared_ptr<Balancer> balancer);

}  // namespace quarnsim::server
