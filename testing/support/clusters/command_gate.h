#pragma once
// Holds the commands a blocking failpoint catches on a server until the test opens the gate, instead of a real
// wait: the test acts while the command is held (a partition's read between two batches, a copy before it
// reads), then lets it go on.
//
//   auto gate = testsupport::CommandGate::On(cluster->Primary());
//   cluster->FailCommand({"find"}, {{"blockConnection", true}, {"blockTimeMS", 1}});
//   ... ASSERT_TRUE(gate->Entered()); act; gate->Open();
//
// Thread-safe. A held command waits at most 60 seconds; Entered waits as long for the first one.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "testing/quarnsim/quarnsim.h"

namespace testsupport {

class CommandGate {
 public:
  // Install before the blocking failpoint can fire: the server's waits then go through the gate.
  static std::shared_ptr<CommandGate> On(quarnsim::Server& s) {
    auto g = std::make_shared<CommandGate>();
    s.state().setSleeper([g](std::chrono::milliseconds) { g->hold(); });
    return g;
  }
  // Waits (bounded) until a command is held.
  bool Entered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace testsupport
