#pragma once
// Fault injection: the "failCommand" failpoint, set through the configureFailPoint command or directly by a
// test. Thread-safe: every member takes the failpoints' own lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

// What a triggered failCommand does to one command, in this order: block, then close the connection without
// a reply, or reply with the error, or run the command and add the write-concern error to its reply.
struct FailCommandAction {
  std::optional<std::chrono::milliseconds> block;
  bool closeConnection = false;
  std::optional<int32_t> errorCode;
  std::vector<std::string> errorLabels;
  base::Buffer writeConcernError;  // empty: none
};

class FailPoints {
 public:
  // Applies a configureFailPoint command document ({configureFailPoint: name, mode, data}). A malformed
  // document or an unknown failpoint gives an error reply and changes nothing.
  CommandReply Configure(base::ByteView command);

  // Whether failCommand fires for this command on a connection whose client reported `appName`; a firing
  // use counts against `times`. `ns` is the command's namespace ("db.collection" when its first field names a
  // collection, else the database), matched when the failpoint's data names one. configureFailPoint itself is
  // never failed.
  std::optional<FailCommandAction> CheckFailCommand(std::string_view command, std::string_view appName,
                                                    std::string_view ns = {});

  // Turns every failpoint off.
  void Reset();

 private:
  enum class Mode { kOff, kAlwaysOn, kTimes, kSkip };
  struct FailCommand {
    Mode mode = Mode::kOff;
    int64_t count = 0;  // times left (kTimes) or matches still to skip (kSkip)
    std::vector<std::string> commands;
    std::string appName;
    std::string ns;  // empty: any
    FailCommandAction action;
  };

  base::Mutex mu_;
  FailCommand failCommand_ GUARDED_BY(mu_);
};

}  // namespace quarnsim::server
