#pragma once
// Helpers the replay suites share: events written as Extended JSON, and an applier that records what it is
// given and can be held at a gate.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/replay/pipeline/progress.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::replay::testing {

// A raw event from canonical or relaxed Extended JSON; the test fails on a text that does not parse.
inline quarn::bson::Raw Ev(std::string_view json) {
  quarn::bson::Raw raw;
  base::Status s = quarn::bson::UnmarshalExtJSON(json, false, raw);
  EXPECT_TRUE(s.ok()) << json << ": " << (s.ok() ? "" : s.error().Message());
  return raw;
}

// One call an applier received: "batch" or "single", and the events' texts in order.
struct ApplierCall {
  std::string kind;
  std::vector<quarn::bson::Raw> events;
};

// The order in which events were applied across several appliers: each applied event's "n".
struct OrderLog {
  std::mutex mu;
  std::vector<int> applied;
};

class RecordingApplier final : public pipeline::ChangeEventApplier {
 public:
  explicit RecordingApplier(std::string name, std::shared_ptr<OrderLog> log = nullptr)
      : name_(std::move(name)), log_(std::move(log)) {}

  labelederror::LabeledError ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& event) override {
    return record(ctx, "single", {event});
  }
  labelederror::LabeledError ApplyEventsBatch(const opcontext::C& ctx,
                                              const std::vector<pipeline::ApplyEvent>& events) override {
    return record(ctx, "batch", events);
  }
  std::string String() const override { return name_; }

  std::vector<ApplierCall> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Every event applied, in order.
  std::vector<quarn::bson::Raw> Applied() const {
    std::vector<quarn::bson::Raw> out;
    for (const auto& c : Calls()) out.insert(out.end(), c.events.begin(), c.events.end());
    return out;
  }
  // Calls wait at the gate (before they are recorded) until it opens.
  void CloseGate() {
    std::lock_guard<std::mutex> lk(mu_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until a call waits at the closed gate.
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return held_ > 0; });
  }
  // Called (without the lock) before each call is recorded; may return an error to fail the call.
  std::function<labelederror::LabeledError(const std::string& kind, size_t n)> onCall;
  // Off: calls are recorded without their events, so the applier keeps no event's bytes alive.
  bool keepEvents = true;

 private:
  labelederror::LabeledError record(const opcontext::C&, const std::string& kind,
                                    const std::vector<pipeline::ApplyEvent>& events) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return gateOpen_; });
      --held_;
    }
    if (onCall) {
      if (auto err = onCall(kind, events.size())) return err;
    }
    ApplierCall c{kind, {}};
    if (keepEvents) {
      for (const auto& e : events) c.events.push_back(e.Event);
    }
    if (log_) {
      std::lock_guard<std::mutex> lk(log_->mu);
      for (const auto& e : events) log_->applied.push_back(e.Event.Lookup("n").AsInt32OK().value_or(-1));
    }
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
    return nullptr;
  }

  const std::string name_;
  std::shared_ptr<OrderLog> log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gateOpen_ = true;
  int held_ = 0;
  std::vector<ApplierCall> calls_;
};

class CountingStats final : public pipeline::ProgressStats {
 public:
  void AddTotalEventsApplied(uint32_t n) override { applied += n; }
  void IncrementTotalEventsApplied() override { ++applied; }
  void SetLastAppliedCrudTs(const std::optional<quarn::bson::primitive::Timestamp>& ts) override {
    if (ts) lastCrud.store(uint64_t{ts->T} << 32 | ts->I);
  }
  void SetLastAppliedDDLTs(const opcontext::C&, const std::optional<quarn::bson::primitive::Timestamp>& ts) override {
    if (ts) lastDDL.store(uint64_t{ts->T} << 32 | ts->I);
  }
  std::atomic<uint32_t> applied{0};
  std::atomic<uint64_t> lastCrud{0};
  std::atomic<uint64_t> lastDDL{0};
};

}  // namespace kelvane::replay::testing
