/*
 * Parses a failpoint document into a rule and decides, command by command, whether that rule
 * fires. Configure builds the whole rule in a local and swaps it in under the lock as its last
 * step, so a rejected document leaves the earlier rule running. CheckFailCommand then matches each
 * command against the stored rule and updates its counter under the same lock, so concurrent
 * connections cannot spend one use twice. There is a single rule: a new configuration replaces the
 * old one entirely, counter and filters included.
 */
#include "testing/quarnsim/server/failpoints.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/docutil.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;
using bsoncore::Type;

namespace {

CommandReply bad(std::string msg) { return CommandReply::Failure(code::kBadValue, std::move(msg)); }

}  // namespace

CommandReply FailPoints::Configure(base::ByteView command) {
  bsoncore::Document doc(command);
  auto nameV = doc.LookupErr("configureFailPoint");
  std::optional<std::string> name = nameV.ok() ? nameV->StringValueOK() : std::nullopt;
  if (!name) return bad("configureFailPoint must name a failpoint as a string");
  if (*name != "failCommand") return bad(fmt::format("Cannot find failpoint: {}", *name));

  FailCommand fc;
  auto modeV = doc.LookupErr("mode");
  if (!modeV.ok()) return bad("configureFailPoint requires 'mode'");
  if (auto s = modeV->StringValueOK()) {
    if (*s == "off") {
      fc.mode = Mode::kOff;
    } else if (*s == "alwaysOn") {
      fc.mode = Mode::kAlwaysOn;
    } else {
      return bad(fmt::format("unknown failpoint mode '{}'", *s));
    }
  } else if (auto m = modeV->DocumentOK()) {
    auto times = m->LookupErr("times");
    auto skip = m->LookupErr("skip");
    std::optional<int64_t> n;
    // When both fields are present and numeric, 'times' wins; a non-numeric 'times' falls through
    // to 'skip'.
    if (times.ok() && (n = times->AsInt64OK())) {
      fc.mode = Mode::kTimes;
      fc.count = *n;
    } else if (skip.ok() && (n = skip->AsInt64OK())) {
      fc.mode = Mode::kSkip;
      fc.count = *n;
    } else {
      return bad("failpoint mode document needs a numeric 'times' or 'skip'");
    }
    if (fc.count < 0) return bad("failpoint mode count must not be negative");
    // CheckFailCommand fires before it looks at the decremented count, so {times: 0} left in
    // kTimes would still fire once. {skip: 0} needs no such case: it fires from the first match.
    if (fc.mode == Mode::kTimes && fc.count == 0) fc.mode = Mode::kOff;
  } else {
    return bad("failpoint mode must be a string or a document");
  }

  auto dataV = doc.LookupErr("data");
  if (dataV.ok()) {
    auto data = dataV->DocumentOK();
    if (!data) return bad("failpoint 'data' must be a document");
    bool blockConnection = false;
    int64_t blockTimeMS = 0;
    auto elems = data->Elements();
    if (!elems.ok()) return bad("failpoint 'data' is malformed");
    // Keys not listed here are ignored without an error, and a repeated key overwrites the earlier
    // value.
    for (const bsoncore::Element& e : *elems) {
      auto keyR = e.KeyErr();
      auto valueR = e.ValueErr();
      if (!keyR.ok() || !valueR.ok()) return bad("failpoint 'data' is malformed");
      const std::string& key = *keyR;
      const bsoncore::Value& v = *valueR;
      if (key == "failCommands") {
        auto names = StringArray(v);
        if (!names) return bad("failCommands must be an array of strings");
        fc.commands = std::move(*names);
      } else if (key == "errorCode") {
        auto c = v.AsInt32OK();
        if (!c) return bad("errorCode must be a number");
        fc.action.errorCode = *c;
      } else if (key == "errorLabels") {
        auto labels = StringArray(v);
        if (!labels) return bad("errorLabels must be an array of strings");
        fc.action.errorLabels = std::move(*labels);
      } else if (key == "closeConnection") {
        auto b = v.BooleanOK();
        if (!b) return bad("closeConnection must be a boolean");
        fc.action.closeConnection = *b;
      } else if (key == "blockConnection") {
        auto b = v.BooleanOK();
        if (!b) return bad("blockConnection must be a boolean");
        blockConnection = *b;
      } else if (key == "blockTimeMS") {
        auto ms = v.AsInt64OK();
        if (!ms || *ms < 0) return bad("blockTimeMS must be a non-negative number");
        blockTimeMS = *ms;
      } else if (key == "writeConcernError") {
        auto d = v.DocumentOK();
        if (!d) return bad("writeConcernError must be a document");
        // An empty BSON document still takes five bytes, so {} given here is not mistaken for the
        // empty buffer that means no error.
        fc.action.writeConcernError.assign(d->bytes().begin(), d->bytes().end());
      } else if (key == "appName") {
        auto s = v.StringValueOK();
        if (!s) return bad("appName must be a string");
        fc.appName = *s;
      } else if (key == "namespace") {
        auto s = v.StringValueOK();
        if (!s) return bad("namespace must be a string");
        fc.ns = *s;
      }
    }
    // Decided after the loop because the two keys may come in either order. blockTimeMS without
    // blockConnection: true has no effect.
    if (blockConnection) fc.action.block = ClientWait(blockTimeMS);
  }
  // Turning the failpoint off needs no data; an active rule without command names could never
  // match.
  if (fc.mode != Mode::kOff && fc.commands.empty()) return bad("failCommand requires a non-empty 'failCommands'");

  base::MutexLock lock(mu_);
  failCommand_ = std::move(fc);
  return CommandReply::Success({});
}

std::optional<FailCommandAction> FailPoints::CheckFailCommand(std::string_view command, std::string_view appName,
                                                             std::string_view ns) {
  // Without this exemption, a rule listing configureFailPoint could block the very command that
  // turns it off.
  if (command == "configureFailPoint") return std::nullopt;
  base::MutexLock lock(mu_);
  FailCommand& fc = failCommand_;
  if (fc.mode == Mode::kOff) return std::nullopt;
  // All filters come before the counter, so a command that fails one of them uses up neither a
  // 'times' nor a 'skip'. An empty appName or ns in the rule matches everything.
  if (std::find(fc.commands.begin(), fc.commands.end(), command) == fc.commands.end()) return std::nullopt;
  if (!fc.appName.empty() && fc.appName != appName) return std::nullopt;
  if (!fc.ns.empty() && fc.ns != ns) return std::nullopt;
  // With {skip: 2} the first two matches pass while the count goes 2, 1, 0; the third and all
  // later ones fire.
  if (fc.mode == Mode::kSkip) {
    if (fc.count > 0) {
      --fc.count;
      return std::nullopt;
    }
  } else if (fc.mode == Mode::kTimes) {
    // With {times: 2} the first match leaves 1, the second leaves 0 and switches the mode off, yet
    // both fire, since the action is returned after this step.
    if (--fc.count <= 0) fc.mode = Mode::kOff;
  }
  // Returns a copy, so the caller can block or reply after the lock is released, even if the rule
  // is replaced meanwhile.
  return fc.action;
}

void FailPoints::Reset() {
  base::MutexLock lock(mu_);
  failCommand_ = FailCommand{};
}

}  // namespace quarnsim::server
