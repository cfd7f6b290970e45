/*
 * Checks that objects added while building a sub-logger become fixed fields of each later line,
 * either nested under a key or spread into the line itself.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/log/logger/writers.h"

namespace kelvane::logger {
namespace {

struct Range final : LogObject {
  void MarshalLogObject(Event& e) const override { e.Str("lower", "a").Int64("n", 3); }
};
struct Empty final : LogObject {
  void MarshalLogObject(Event&) const override {}
};

TEST(ContextBuilder, ObjectsBecomeContextFieldsOfEveryLine) {
  auto w = std::make_shared<MemoryWriter>();
  Logger base = NewLogger(w, Level::kTrace);
  Range r;
  Empty none;
  // An object first (no comma before it), an empty one (nothing at all), then plain and embedded fields.
  Logger l = base.WithSubLogger([&](FacilityLogger z) {
    // The same Range is used in both ways: Object puts it under "partition", and EmbedObject
    // writes "lower" and "n" at the top level, so the keys do not clash.
    return z.With().EmbedObject(none).Object("partition", r).Str("k", "v").EmbedObject(r).Logger();
  });
  l.Info().Msg("one");
  l.Info().Msg("two");
  auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    // Parsing throws on a stray or missing comma, so this also checks how the fields are joined.
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["partition"], nlohmann::json({{"lower", "a"}, {"n", 3}}));
    EXPECT_EQ(j["k"], "v");
    EXPECT_EQ(j["lower"], "a");
    EXPECT_EQ(j["n"], 3);
  }
}

}  // namespace
}  // namespace kelvane::logger
