/*
 * Runs named routines on an error group whose context is a cancellable child of the creator's.
 * NewRoutine lists the name as pending and starts a wrapper that runs the routine, takes the name
 * off the list and, on failure, keeps the first error and cancels the group with it. Waiting
 * closes the group to new routines, joins those started and returns the kept error in preference
 * to the error group's own. RunTimedLoop builds on this: it calls back at intervals and ends by
 * waiting for whatever the callback started.
 */
#include "kelvane/core/routinegroup/routinegroup.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/wait_any.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/util/slowness/slowness.h"

namespace kelvane::routinegroup {

namespace {

// Space-separated in brackets: names a and b give "[a b]", an empty list gives "[]".
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// Reads the pending names when the line is written, not when the wait began.
class pendingNow final : public logger::LogObject {
 public:
  explicit pendingNow(const Group& g) : g_(g) {}
  void MarshalLogObject(logger::Event& e) const override {
    components c;
    c.names = g_.PendingComponents();
    c.MarshalLogObject(e);
  }

 private:
  // A reference is enough, because wait keeps this object on its stack only while it is waiting on
  // the same group.
  const Group& g_;
};

}  // namespace

std::string AllRoutinesSucceededError::Message() const {
  return "all " + base::QuoteBackquote(Name) + " routines finished successfully";
}

void components::MarshalLogObject(logger::Event& e) const {
  if (!names.empty()) e.Strs("pendingComponents", names);
}

// The initialisers depend on the declaration order of the members: child_ feeds group_, and ctx_
// wraps the context of group_, so ctx_ must stay declared last.
Group::Group(const opcontext::C& ctx, std::string_view name)
    : name_(name),
      child_(base::WithCancel(ctx.Context())),
      canceler_(child_.cancel),
      group_(std::make_unique<base::ErrGroup>(child_.ctx, std::string(name))),
      ctx_(ctx.WithNewWrappedCtx(group_->Ctx()).WithLoggerComponent(name)) {}

Group::~Group() {
  // Both steps come before any member is destroyed. Left to the implicit order, ctx_ would go
  // first, while routines that use this group could still be running.
  canceler_();
  group_.reset();  // cancels the error group and joins every routine
}

std::unique_ptr<Group> Group::NewDependentGroup(const Group& main, std::string_view name) {
  return std::make_unique<Group>(main.ctx_.WithoutLoggerComponent(main.name_), name);
}

std::vector<std::string> Group::PendingComponents() const {
  std::vector<std::string> out;
  pendingComponents_.Load([&](const components& c) { out = c.names; });
  return out;
}

void Group::SetLimit(int n) { group_->SetLimit(n); }

void Group::cancelWithSuccess() {
  // Code that tests the context's error for plain cancellation still recognises this cause.
  base::Error succeeded = base::MakeError<AllRoutinesSucceededError>(name_);
  canceler_(base::WrapWithText(base::ContextCanceled().Message() + ": " + succeeded.Message(),
                               {base::ContextCanceled(), succeeded}));
}

void Group::NewRoutine(std::string_view routineName, Routine fn) {
  // An owned copy, since the routine may outlive the caller's string view.
  const std::string rname(routineName);
  invariant::Assert(&ctx_, !waitCalled_.load(), "Add routine {} to group {}: group should be un-wait()ed",
                    base::QuoteBackquote(rname), base::QuoteBackquote(name_));
  opcontext::C rctx = ctx_.WithLoggerComponent(rname);
  // Listed before the start, so a routine that ends at once finds its name to remove, and one
  // still waiting for a slot counts as pending.
  pendingComponents_.Store([&](components c) {
    c.names.push_back(rname);
    return c;
  });
  base::Status started = group_->Go([this, rname, rctx, fn = std::move(fn)]() -> base::Error {
    rctx.Logger().Debug().Msg("Quarn routine group started.");
    labelederror::LabeledError err;
    try {
      err = fn(rctx);
    } catch (const std::exception& e) {
      // A programming error inside one routine fails the group rather than the process.
      err = labelederror::Newf("routine raised a programming error: {}", e.what());
    }
    {
      logger::Event e = rctx.Logger().Debug();
      if (err) e.HandledError(err);
      e.Msg("Quarn routine group exited.");
    }

    std::vector<std::string> before, after;
    pendingComponents_.Store([&](components c) {
      before = c.names;
      // Names may repeat, and only the first match goes: ending one "a" in [a b a] leaves [b a],
      // so the count stays right.
      auto it = std::find(c.names.begin(), c.names.end(), rname);
      if (it != c.names.end()) c.names.erase(it);
      after = c.names;
      return c;
    });
    invariant::Assert(&rctx, before.size() == after.size() + 1, "should remove one, before: {}, after: {}",
                      listText(before), listText(after));

    if (err) {
      labelederror::LabeledError wrapped = labelederror::Wrapf(err, "{} failed", base::QuoteBackquote(rname));
      {
        base::MutexLock lk(firstErrMu_);
        if (!firstErr_) firstErr_ = wrapped;
      }
      canceler_(wrapped);
      // The error group needs the error too: wait looks at firstErr_ only when group_->Wait
      // returns an error.
      return wrapped;
    }
    // The name is removed before the flag is read, while wait sets the flag before reading the
    // list. Whichever side comes second therefore sees both, and the success cancellation is not
    // missed. Before waiting begins, an empty list proves nothing, as more routines may follow.
    if (waitCalled_.load() && after.empty()) cancelWithSuccess();
    return nullptr;
  });
  if (!started.ok()) {
    // The group ended while this routine waited for a slot: it never runs, and the group's own error (or
    // success) is what Wait reports.
    pendingComponents_.Store([&](components c) {
      auto it = std::find(c.names.begin(), c.names.end(), rname);
      if (it != c.names.end()) c.names.erase(it);
      return c;
    });
    rctx.Logger().Debug().Err(started.error()).Msg("Quarn routine not started: its group has ended.");
  }
}

labelederror::LabeledError Group::Wait() { return wait(true); }

labelederror::LabeledError Group::WaitWithoutLoggingSlowRoutines() { return wait(false); }

labelederror::LabeledError Group::wait(bool logSlowRoutines) {
  labelederror::LabeledError result;
  auto steps = [&] {
    waitCalled_.store(true);
    // Covers a group that never had a routine, or whose routines all ended before the wait: no
    // routine is left to do the success cancellation.
    if (PendingComponents().empty()) cancelWithSuccess();
    base::Error err = group_->Wait();
    if (!err) return;
    {
      base::MutexLock lk(firstErrMu_);
      result = firstErr_;
    }
    if (result) return;
    // No routine recorded a failure, so the error came from the group itself. It must convert to a
    // labeled error, or the assertion fails.
    result = labelederror::FromError(err);
    invariant::Assert(&ctx_, static_cast<bool>(result),
                      "The error returned ({}) from the error group must be a {}, not a {}.", err.Message(),
                      base::DemangledName(typeid(labelederror::implLabeledError)), err.TypeName());
  };
  if (logSlowRoutines) {
    pendingNow pending(*this);
    util::slowness::RunAndDetectAfterCtxDone(ctx_.Context(), ctx_.Logger(), longRunningOpTickerInterval,
                                             "waiting for all components to finish", &pending, steps);
  } else {
    steps();
  }
  return result;
}

labelederror::LabeledError RunTimedLoop(
    const opcontext::C& ctx, const base::Context& done, std::string_view description, base::Duration interval,
    const std::function<labelederror::LabeledError(const opcontext::C&, Group&)>& callback) {
  const std::string every = base::FormatDuration(interval);
  Group group(ctx, std::string(description) + " (every " + every + ")");
  ctx.Logger().Info().Msgf("Running {} every {}.", base::QuoteBackquote(description), every);
  base::Clock& clock = ctx.Context().GetClock();
  for (;;) {
    // The deadline is taken afresh on each pass, so the callback's own time adds to the period:
    // with a 10 s interval and a 4 s callback, calls start at 10, 24 and 38 s.
    int which = base::WaitAnyUntil({done, group.Ctx().Context()}, clock, clock.Now() + interval);
    if (which != base::kWaitTimedOut) break;
    if (labelederror::LabeledError err = callback(group.Ctx(), group)) return err;
  }
  // Nothing here cancels the group when done ends: routines the callback started are left to
  // finish, and a failure among them becomes the result.
  return group.Wait();
}

}  // namespace kelvane::routinegroup
