#pragma once
// A lone replica-set primary with one raw client, for the request → reply tables written in the text form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_fixture.h"
#include "text_client.h"

namespace quarnsim::testing {

// "ok", "error <code>", or "write error <code>" for a write whose first statement failed.
inline std::string Outcome(const storage::Value& r) {
  if (RenderAt(r, "ok") != "1.0") return "error " + RenderAt(r, "code");
  if (r.get("writeErrors") != nullptr) return "write error " + RenderAt(r, "writeErrors.0.code");
  return "ok";
}

// One command of a table: who sends it, where, and its Outcome.
struct ClientStep {
  RawClient* client;
  const char* db;
  const char* command;
  const char* outcome;
};

inline void ExpectOutcomes(const std::vector<ClientStep>& steps) {
  for (const ClientStep& k : steps) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(Outcome(RunText(*k.client, k.db, k.command)), k.outcome);
  }
}

class TextSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = StartSim(ReplSet());
    ASSERT_TRUE(sim);
    client = std::make_unique<RawClient>(sim->port());
  }
  storage::Value run(std::string_view db, const std::string& text) { return RunText(*client, db, text); }
  // The first batch of a cursor reply, rendered, or "error <code>".
  std::string batch(std::string_view db, const std::string& text) {
    storage::Value r = run(db, text);
    if (RenderAt(r, "ok") != "1.0") return "error " + RenderAt(r, "code");
    return RenderAt(r, "cursor.firstBatch");
  }

  std::unique_ptr<Server> sim;
  std::unique_ptr<RawClient> client;
};

}  // namespace quarnsim::testing
