#pragma once
// The shard balancer's state read through a client, and the wait until balancing has stopped. No state is
// kept between calls; every function may run in several tasks at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/quarn/client.h"

namespace quarnlib::quarn {

// The reply of balancerStatus. Keys match by the codec's untagged rule, so "inBalancerRound" fills
// InBalancerRound; other reply fields are skipped.
struct BalancerStatus {
  std::string Mode;  // "off", "full", …
  bool InBalancerRound = false;
  int64_t NumBalancerRounds = 0;
};

QUARN_BSON_RECORD(BalancerStatus, (Mode, "")(InBalancerRound, "")(NumBalancerRounds, ""));

// "expected balancer to be disabled, but it is not"; made once, with the stack of its first use.
const base::Error& ErrBalancerEnabled();

// The longest WaitToEnsureBalancerIsOff waits, and its pause between two polls.
inline constexpr std::chrono::seconds EnsureBalancerIsOffTimeout{30};
inline constexpr std::chrono::seconds waitTick{1};

// Where the wait's progress lines go; the program's logger supplies it (the library sits below it).
enum class LogLevel { kDebug, kInfo };
using WaitLogger = std::function<void(LogLevel, const std::string& message)>;

// {balancerStatus: 1} on "admin"; the command's error or the reply's decoding error as they come.
base::Result<BalancerStatus> GetBalancerStatus(const base::Context& ctx, const ::quarn::Client& client);

// The status when its mode is exactly "off"; otherwise ErrBalancerEnabled (or the status command's error).
base::Result<BalancerStatus> CheckBalancerModeIsOff(const base::Context& ctx, const ::quarn::Client& client);

// Waits, up to EnsureBalancerIsOffTimeout by the context's clock, until the balancer's round count moves
// with its mode still "off" (a round that was under way has ended). A mode of "full" fails at once, since
// waiting cannot help. Polls every waitTick; a cancelled context ends the wait between polls too.
base::Status WaitToEnsureBalancerIsOff(const base::Context& ctx, const ::quarn::Client& client, const WaitLogger& log);

}  // namespace quarnlib::quarn
