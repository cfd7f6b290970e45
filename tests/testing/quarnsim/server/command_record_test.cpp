#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/quarnsim/server/command_record.h"

namespace quarnsim::server {
namespace {

// A command named `name` whose body and one sequence document hold `bodyBytes` and `seqBytes` bytes.
ReceivedCommand command(std::string name, size_t bodyBytes, size_t seqBytes = 0) {
  ReceivedCommand c;
  c.name = std::move(name);
  c.body.assign(bodyBytes, 0);
  if (seqBytes > 0) c.sequences.push_back({"", {base::Buffer(seqBytes, 0)}});
  return c;
}

std::string names(const CommandRecord& r) {
  std::string out;
  for (const ReceivedCommand& c : r.Snapshot()) out += c.name;
  return out;
}

TEST(CommandRecord, KeepsTheNewestWithinCountAndBytes) {
  struct Step {
    ReceivedCommand add;
    const char* kept;  // the names kept afterwards, oldest first
  };
  // At most 3 commands and 100 bytes (names count: one byte each here).
  CommandRecord r(3, 100);
  std::vector<Step> steps;
  steps.push_back({command("a", 39), "a"});
  steps.push_back({command("b", 29, 30), "ab"});  // 40 + 60 = 100: exactly the budget
  steps.push_back({command("c", 0), "bc"});       // 101 bytes would be over: a goes
  steps.push_back({command("d", 0), "bcd"});
  steps.push_back({command("e", 0), "cde"});  // the count bound
  steps.push_back({command("f", 99), "f"});   // 100 bytes alone: everything older goes
  steps.push_back({command("g", 100), "f"});  // larger than the whole budget: not kept
  for (Step& s : steps) {
    std::string name = s.add.name;
    r.Add(std::move(s.add));
    EXPECT_EQ(names(r), s.kept) << "after " << name;
  }
  r.Clear();
  r.Add(command("h", 99));
  EXPECT_EQ(names(r), "h");  // Clear gave the whole budget back
}

}  // namespace
}  // namespace quarnsim::server
