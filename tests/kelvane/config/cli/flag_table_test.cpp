#include "kelvane/config/cli/flag_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/programming_error.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::cli {
namespace {

using ::testing::HasSubstr;

struct Rec {
  std::string name;
  int64_t count = 0;
  int32_t small = 0;
  bool on = false;
  double rate = 0;
  quarnlib::option::Option<std::string> path;
  std::chrono::nanoseconds wait{0};
  int64_t derived = 0;
};

std::chrono::nanoseconds Millis(int64_t n) { return std::chrono::milliseconds(n); }

std::vector<FlagDescriptor<Rec>> GoodFlags() {
  return {
      {StringFlag("name", "dflt", "a name"), Into(&Rec::name), {}, {Log("name", &Rec::name)}},
      {IntFlag("count", 3, "how many"), Into(&Rec::count), {}, {LogUnless("nested.count", &Rec::count, 3)}},
      {IntFlag("small", 0, "cut to 32 bits"), Into(&Rec::small), {}, {Log("nested.small", &Rec::small)}},
      {BoolFlag("on", false, "a switch"), Into(&Rec::on), {}, {Log("on", &Rec::on)}},
      {FloatFlag("rate", 0.5, "not logged"), Into(&Rec::rate), {}, {}},
      {StringFlag("path", "", "present only when given"), Into(&Rec::path), {}, {Log("path", &Rec::path)}},
      {IntFlag("waitMS", 100, "a duration"), Converted<int64_t>(&Rec::wait, &Millis), {}, {Log("wait", &Rec::wait)}},
      {StringFlag("config", "", "read by the application itself"), {}, "the before-hook", {}},
  };
}

std::vector<LogField<Rec>> GoodExtras() { return {Log("nested.derived", &Rec::derived)}; }

const std::vector<std::string_view> kGoodOrder = {"on",   "nested.small", "nested.derived", "nested.count", "name",
                                                  "path", "wait"};

// The log fields the table writes for the record, between the logger's own fields and the message.
std::string LogFields(const FlagTable<Rec>& table, const Rec& r) {
  struct View : logger::LogObject {
    const FlagTable<Rec>& t;
    const Rec& r;
    View(const FlagTable<Rec>& t, const Rec& r) : t(t), r(r) {}
    void MarshalLogObject(logger::Event& e) const override { t.WriteLog(r, e); }
  };
  auto mem = std::make_shared<logger::MemoryWriter>();
  logger::NewLogger(mem, logger::Level::kDebug).Info().EmbedObject(View(table, r)).Msg("m");
  std::string line = mem->Text();
  size_t id = line.find("\"serverID\":\"");
  size_t from = line.find("\",", id + 12) + 2;
  size_t to = line.rfind(",\"message\"");
  if (id == std::string::npos || to == std::string::npos) return line;
  return line.substr(from, to - from);
}

TEST(FlagTable, GeneratesTheDefinitionsTheReadAndTheLogLine) {
  FlagTable<Rec> table(GoodFlags(), GoodExtras(), kGoodOrder);
  std::vector<Flag> defs = table.Definitions();
  ASSERT_EQ(defs.size(), 8u);
  EXPECT_EQ(defs[0].name, "name");
  EXPECT_EQ(defs[6].name, "waitMS");
  EXPECT_EQ(defs[7].name, "config");

  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string log;
  };
  const Case cases[] = {
      {{}, R"("on":false,"nested":{"small":0,"derived":42},"name":"dflt","wait":"100ms")"},
      {{{"count", "4"}, {"small", "4294967297"}, {"on", "true"}, {"path", ""}, {"waitMS", "1500"}, {"name", "x"}},
       R"("on":true,"nested":{"small":1,"derived":42,"count":4},"name":"x","path":"","wait":"1.5s")"},
  };
  for (const Case& c : cases) {
    Context ctx(defs);
    for (const auto& [name, text] : c.set) ASSERT_TRUE(ctx.SetFromText(name, text, Source::kCommandLine).ok());
    Rec r;
    r.derived = 42;
    table.Read(ctx, r);
    EXPECT_EQ(LogFields(table, r), c.log);
    EXPECT_EQ(r.rate, 0.5);
  }
}

TEST(FlagTable, ReadingAFlagTheContextDoesNotDefineIsAProgrammingError) {
  FlagTable<Rec> table(GoodFlags(), GoodExtras(), kGoodOrder);
  std::vector<Flag> defs = table.Definitions();
  defs.erase(defs.begin() + 2);  // "small"
  Context ctx(defs);
  Rec r;
  EXPECT_THROW(table.Read(ctx, r), base::ProgrammingError);
}

TEST(FlagTable, AnInconsistentTableIsAProgrammingError) {
  struct Case {
    std::string name;
    std::function<void(std::vector<FlagDescriptor<Rec>>&, std::vector<LogField<Rec>>&, std::vector<std::string_view>&)>
        spoil;
    std::string message;
  };
  const Case cases[] = {
      {"a flag read into nothing", [](auto& f, auto&, auto&) { f[4].fill = {}; }, "flag rate is read into nothing"},
      {"a flag read twice", [](auto& f, auto&, auto&) { f[4].readBy = "someone"; },
       "flag rate is read into the record and by someone"},
      {"a flag read as another kind", [](auto& f, auto&, auto&) { f[0].fill = Into(&Rec::count); },
       "flag name (string) is read as integer"},
      {"a name declared twice", [](auto& f, auto&, auto&) { f[3].flag.aliases = {"count"}; },
       "flag name count is declared twice"},
      {"a log field without a place", [](auto&, auto&, auto& order) { order.erase(order.begin()); },
       "log field on has no single place in the line"},
      {"a log field placed twice", [](auto&, auto&, auto& order) { order.push_back("on"); },
       "log field on has no single place in the line"},
      {"a place nothing writes", [](auto&, auto&, auto& order) { order.push_back("ghost"); },
       "log field ghost is written 0 times, not once"},
      {"a field written twice", [](auto&, auto& extra, auto&) { extra.push_back(Log("on", &Rec::on)); },
       "log field on is written 2 times, not once"},
      {"a field without a writer", [](auto&, auto& extra, auto&) { extra[0].write = nullptr; },
       "log field nested.derived has no writer"},
      {"a nested object split in two",
       [](auto&, auto&, auto& order) { std::swap(order[2], order[4]); },  // nested.derived after name
       "log field nested.count stands apart from its object"},
  };
  for (const Case& c : cases) {
    auto flags = GoodFlags();
    auto extras = GoodExtras();
    auto order = kGoodOrder;
    c.spoil(flags, extras, order);
    try {
      FlagTable<Rec> table(std::move(flags), std::move(extras), order);
      ADD_FAILURE() << c.name << ": built";
    } catch (const base::ProgrammingError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}


// The field-by-field form: the fields the flags name and those named beside the table, in the record's
// declaration order whatever order they were named in, each read from its own member.
TEST(FlagTable, NamedFieldsFormTheRecordInItsOwnOrder) {
  std::vector<FlagDescriptor<Rec>> flags = {
      {IntFlag("waitMS", 100, ""), Converted<int64_t>("Wait", &Rec::wait, &Millis), {}, {}},
      {BoolFlag("on", false, ""), Into("On", &Rec::on), {}, {}},
      {StringFlag("name", "dflt", ""), Into("Name", &Rec::name), {}, {}},
      {IntFlag("small", 0, ""), Into(&Rec::small), {}, {}},  // unnamed: left out of the form
      {FloatFlag("rate", 0.5, ""), Into("Rate", &Rec::rate), {}, {}},
  };
  FlagTable<Rec> table(std::move(flags), {}, {}, {Field("Derived", &Rec::derived), Field("Count", &Rec::count)});
  Rec r;
  r.name = "n";
  r.count = 2;
  r.small = 3;
  r.on = true;
  r.rate = 0.25;
  r.wait = std::chrono::milliseconds(7);
  r.derived = 9;
  std::vector<std::pair<std::string, FieldValue>> got;
  for (const RecordField<Rec>& f : table.Fields()) got.emplace_back(f.name, f.read(r));
  const std::vector<std::pair<std::string, FieldValue>> want = {
      {"Name", std::string_view("n")}, {"Count", int64_t{2}}, {"On", true}, {"Rate", 0.25},
      {"Wait", std::chrono::nanoseconds(7'000'000)}, {"Derived", int64_t{9}}};
  EXPECT_EQ(got, want);
}

TEST(FlagTable, AFieldNamedTwiceIsAProgrammingError) {
  struct Case {
    std::string name;
    std::vector<RecordField<Rec>> extra;
    std::string message;
  };
  const Case cases[] = {
      {"one name for two fields", {Field("On", &Rec::count)}, "record field name On is given twice"},
      {"two names for one field", {Field("Switch", &Rec::on)}, "record fields On and Switch are one field"},
      {"a field without a reader", {RecordField<Rec>{"Count", 8, nullptr}}, "a record field has no name or no reader"},
  };
  for (const Case& c : cases) {
    std::vector<FlagDescriptor<Rec>> flags = {{BoolFlag("on", false, ""), Into("On", &Rec::on), {}, {}}};
    try {
      FlagTable<Rec> table(std::move(flags), {}, {}, c.extra);
      ADD_FAILURE() << c.name << ": built";
    } catch (const base::ProgrammingError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::cli
