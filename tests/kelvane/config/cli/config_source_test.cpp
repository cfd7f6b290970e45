#include "kelvane/config/cli/config_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace kelvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<Flag> Flags() {
  std::vector<Flag> f;
  f.push_back(StringFlag("id", "", "instance"));
  f.push_back(IntFlag("loadLevel", 3, "level"));
  f.push_back(FloatFlag("rate", 0.5, "rate"));
  f.push_back(BoolFlag("acceptDisclaimer", false, "accept"));
  f.push_back(StringFlag("config", "", "config"));
  f.back().fromConfigFile = false;
  f.push_back(BoolFlag("version", false, "version"));
  f.back().aliases = {"v"};
  f.back().fromConfigFile = false;
  return f;
}

struct KindCase {
  std::string yaml;
  bool ok;
  std::string errPart;  // when !ok
};

TEST(ApplyYAML, ValuesMustAlreadyHaveTheFlagsKind) {
  const KindCase cases[] = {
      {"id: shard1", true, ""},
      {"id: 'shard1'", true, ""},
      {"id: \"12\"", true, ""},
      {"id: !!str 12", true, ""},
      {"id: 12", false,
       "mismatched type for flag 'id' in the configuration file: expected a string, got a integer \"12\""},
      {"id: true", false, "got a boolean"},
      {"id: ~", false, "got a null"},
      {"id: [a]", false, "got a list"},
      {"loadLevel: 2", true, ""},
      {"loadLevel: 0x2", true, ""},
      {"loadLevel: 2.0", false, "expected a integer, got a floating point number"},
      {"loadLevel: '2'", false, "got a string"},
      {"loadLevel: 99999999999999999999", false, "out of range"},
      {"rate: 1.5", true, ""},
      {"rate: .nan", true, ""},
      {"rate: 1", false, "expected a floating point number, got a integer"},
      {"acceptDisclaimer: true", true, ""},
      {"acceptDisclaimer: FALSE", true, ""},
      {"acceptDisclaimer: yes", false, "expected a boolean, got a string"},
      {"acceptDisclaimer: 1", false, "got a integer"},
      {"unknownKey: [1, 2]\nid: a", true, ""},  // keys that match no flag are ignored
  };
  for (const auto& c : cases) {
    Context ctx(Flags());
    base::Status st = ApplyYAML(ctx, c.yaml, "f.yaml");
    EXPECT_EQ(st.ok(), c.ok) << c.yaml << ": " << (st.ok() ? "" : st.error().Message());
    if (!c.ok && !st.ok()) {
      EXPECT_THAT(st.error().Message(), HasSubstr(c.errPart)) << c.yaml;
    }
  }
}

TEST(ApplyYAML, SetsFlagsAsSetByTheFileAndTheCommandLineWins) {
  Context ctx(Flags());
  ASSERT_TRUE(ctx.SetFromText("id", "fromCLI", Source::kCommandLine).ok());
  base::Status st =
      ApplyYAML(ctx, "id: fromFile\nloadLevel: 2\nrate: 2.25\nconfig: other.yaml\nversion: true\nv: true\n", "f");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(ctx.String("id"), "fromCLI");
  EXPECT_TRUE(ctx.IsSetOnCommandLine("id"));
  EXPECT_EQ(ctx.Int("loadLevel"), 2);
  EXPECT_EQ(ctx.SourceOf("loadLevel"), Source::kConfigFile);
  EXPECT_TRUE(ctx.IsSet("loadLevel"));
  EXPECT_EQ(ctx.Float("rate"), 2.25);
  // config and version are never taken from the file.
  EXPECT_FALSE(ctx.IsSet("config"));
  EXPECT_FALSE(ctx.IsSet("version"));
  EXPECT_FALSE(ctx.IsSet("acceptDisclaimer"));
}

TEST(ApplyYAML, TheTextMustBeAYamlMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"id: [unclosed", "Unable to load Yaml file 'f.yaml': inner error: \n'"},
      {"- a\n- b\n", "Unable to load Yaml file 'f.yaml': inner error: \n'the top level is not a mapping"},
      {"just text", "Unable to load Yaml file 'f.yaml'"},
  };
  for (const auto& [yaml, want] : cases) {
    Context ctx(Flags());
    base::Status st = ApplyYAML(ctx, yaml, "f.yaml");
    ASSERT_FALSE(st.ok()) << yaml;
    EXPECT_THAT(st.error().Message(), StartsWith(want));
  }
  Context ctx(Flags());
  EXPECT_TRUE(ApplyYAML(ctx, "", "f.yaml").ok());  // an empty file sets nothing
  EXPECT_TRUE(ApplyYAML(ctx, "# only a comment\n", "f.yaml").ok());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane_cfg_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

using ConfigSource = TempDir;

TEST_F(ConfigSource, LoadsLocalFilesAndReportsTheirErrors) {
  std::string good = Write("good.yaml", "id: a\nloadLevel: 4\n");
  Context ctx(Flags());
  ASSERT_TRUE(ApplyConfigSource(ctx, good, {}).ok());
  EXPECT_EQ(ctx.Int("loadLevel"), 4);

  Context ctx2(Flags());
  ASSERT_TRUE(ApplyConfigSource(ctx2, "file://" + good, {}).ok());
  EXPECT_EQ(ctx2.String("id"), "a");

  std::string missing = dir_ + "/missing.yaml";
  base::Status st = ApplyConfigSource(ctx, missing, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "Unable to create input source with context: inner error: \n'Cannot read from file: '" + missing +
                "' because it does not exist.'");

  std::string bad = Write("bad.yaml", "id: [x");
  st = ApplyConfigSource(ctx, bad, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("Unable to create input source with context: inner error: \n'Unable to "
                                               "load Yaml file '" +
                                               bad + "': inner error: \n'"));

  // A kind mismatch is the source's own error, not wrapped as a load failure.
  std::string mismatch = Write("mismatch.yaml", "id: 5\n");
  st = ApplyConfigSource(ctx, mismatch, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("mismatched type for flag 'id'"));

  // A file larger than the cap (or an endless one) is refused rather than read whole.
  std::string big = Write("big.yaml", std::string(2000, '#'));
  ConfigLoadOptions small;
  small.maxBytes = 1000;
  st = ApplyConfigSource(ctx, big, small);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("larger than 1000 bytes"));
  // Exactly the cap is read; one byte more is not.
  EXPECT_TRUE(ApplyConfigSource(ctx, Write("cap.yaml", std::string(1000, '#')), small).ok());
  EXPECT_FALSE(ApplyConfigSource(ctx, Write("cap1.yaml", std::string(1001, '#')), small).ok());
  // An endless device is not even opened: only regular files are read.
  st = ApplyConfigSource(ctx, "/dev/zero", small);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("Cannot read from file: '/dev/zero': not a regular file"));

  st = ApplyConfigSource(ctx, dir_, {});  // a directory
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("Cannot read from file: '" + dir_ + "'"));
}

TEST(ConfigAddress, OnlyHttpsAddressesAreFetched) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://config.example/k.yaml",
       "refusing to load the configuration file over plain http from http://config.example/k.yaml: use an https "
       "address"},
      {"HTTP://user:hunter2@config.example/k.yaml",
       "refusing to load the configuration file over plain http from HTTP://user:<REDACTED>@config.example/k.yaml"},
      {"ftp://config.example/k.yaml", "unsupported scheme \"ftp\" in the configuration address"},
      {"gopher:///k.yaml", "unsupported scheme \"gopher\""},
  };
  for (const auto& [addr, want] : cases) {
    auto text = LoadConfigText(addr, {});
    ASSERT_FALSE(text.ok()) << addr;
    EXPECT_THAT(text.error().Message(), HasSubstr(want));
    EXPECT_THAT(text.error().Message(), ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST(ConfigAddress, RedactsTheUserInformationPassword) {
  EXPECT_EQ(RedactAddressPassword("https://u:p@h:1/x?y=1"), "https://u:<REDACTED>@h:1/x?y=1");
  EXPECT_EQ(RedactAddressPassword("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(RedactAddressPassword("https://h/a@b"), "https://h/a@b");
  EXPECT_EQ(RedactAddressPassword("/plain/path"), "/plain/path");
}

}  // namespace
}  // namespace kelvane::cli
