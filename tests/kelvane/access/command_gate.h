#pragma once
// Holds the commands a failpoint blocks on a quarnsim server until the test opens the gate, instead of a real
// wait: the test acts while a command (a partition's getMore, say) is held.
//
//   auto gate = CommandGate::On(clusters->source->Primary());
//   clusters->source->FailCommand({"getMore"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1}}, 1);
//   ...; gate->Entered(); <act>; gate->Open();
//
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/server/server_state.h"

namespace kelvane::testing {

class CommandGate {
 public:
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

}  // namespace kelvane::testing
