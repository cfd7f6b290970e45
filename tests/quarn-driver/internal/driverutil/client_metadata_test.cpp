/*
 * Checks how the client metadata document is built: which hosting service is detected, which
 * fields appear, and what is dropped when a size limit is too tight. FakeEnv stands in for
 * environment variables and the file check, so results do not depend on the machine's own
 * settings. The documents are compared as text where exact values matter, and as key lists where
 * only the remaining parts matter.
 */
#include <gtest/gtest.h>

#include <map>

#include "quarn-driver/internal/driverutil/client_metadata.h"

namespace quarn::internal::driverutil {
namespace {

// The callbacks from env() capture this, so a FakeEnv must outlive the Environment it hands out.
// An unset variable reads as an empty string, the same as one set to nothing.
struct FakeEnv {
  std::map<std::string, std::string, std::less<>> vars;
  // env() returns the negation for whatever path is asked: true here makes the callback answer
  // false, which yields the docker runtime in the "containers only" case.
  bool dockerenv = false;
  Environment env() const {
    return Environment{[this](std::string_view n) {
                         auto it = vars.find(n);
                         return it == vars.end() ? std::string() : it->second;
                       },
                       [this](std::string_view) { return !dockerenv; }};
  }
};

// An empty buffer means no metadata and is not a valid document, so it is handled before Document
// sees it.
std::string Text(const bsoncore::Buffer& b) { return b.empty() ? "" : bsoncore::Document(b).String(); }

TEST(ClientMetadata, FaasHosts) {
  // The value counts for AWS_EXECUTION_ENV: "AWS_Lambda_java8" is accepted and "EC2" is not.
  // VERCEL wins over the AWS variables, but two other hosts together give no name, and an empty
  // VERCEL counts as unset.
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"}}, "aws.lambda"},
      {{{"AWS_EXECUTION_ENV", "EC2"}}, ""},
      {{{"AWS_LAMBDA_RUNTIME_API", "x"}}, "aws.lambda"},
      {{{"FUNCTIONS_WORKER_RUNTIME", "node"}}, "azure.func"},
      {{{"K_SERVICE", "s"}, {"FUNCTION_NAME", "f"}}, "gcp.func"},
      {{{"AWS_LAMBDA_RUNTIME_API", "x"}, {"VERCEL", "1"}}, "vercel"},
      {{{"FUNCTIONS_WORKER_RUNTIME", "node"}, {"K_SERVICE", "s"}}, ""},
      {{{"FUNCTIONS_WORKER_RUNTIME", "node"}, {"K_SERVICE", "s"}, {"VERCEL", "1"}}, ""},  // conflict is final
      {{{"VERCEL", ""}}, ""},
  };
  for (const Case& c : cases) {
    FakeEnv e{c.vars};
    EXPECT_EQ(GetFaasEnvName(e.env()), c.want);
  }
}

TEST(ClientMetadata, Documents) {
  // The platform text is read back from a real build, so the expected documents follow it. The
  // driver version, os type and architecture are literals and must change here when they change
  // there.
  const std::string platform = [] {
    FakeEnv e;
    auto doc = std::move(encodeClientMetadata("", 512, e.env())).value();
    return std::string(bsoncore::Document(doc).Lookup("platform").StringValue());
  }();
  std::string base =
      R"("driver": {"name": "quarn-driver-cpp","version": "1.17.0"},"os": {"type": "linux","architecture": "amd64"},"platform": ")" +
      platform + "\"";
  // Comparing text also pins field order and number types: $numberInt shows that 1024 is stored as
  // an int32. The memory size "lots" is not a number, so memory_mb is left out while timeout_sec
  // stays.
  struct Case {
    const char* name;
    FakeEnv env;
    std::string want;
  } cases[] = {
      {"nothing detected", {}, "{" + base + "}"},
      {"lambda",
       {{{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"},
         {"AWS_REGION", "us-east-2"},
         {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"}}},
       "{" + base + R"(,"env": {"name": "aws.lambda","memory_mb": {"$numberInt":"1024"},"region": "us-east-2"}})"},
      {"gcp with an unreadable memory size",
       {{{"K_SERVICE", "s"}, {"FUNCTION_MEMORY_MB", "lots"}, {"FUNCTION_TIMEOUT_SEC", "60"}}},
       "{" + base + R"(,"env": {"name": "gcp.func","timeout_sec": {"$numberInt":"60"}}})"},
      {"containers only",
       {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, true},
       "{" + base + R"(,"env": {"container": {"runtime": "docker","orchestrator": "kubernetes"}}})"},
      {"conflicting hosts, no container", {{{"FUNCTIONS_WORKER_RUNTIME", "n"}, {"K_SERVICE", "s"}}}, "{" + base + "}"},
  };
  for (const Case& c : cases) {
    auto doc = encodeClientMetadata("", 512, c.env.env());
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(Text(*doc), c.want) << c.name;
  }
}

TEST(ClientMetadata, Reductions) {
  FakeEnv e{{{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"}, {"AWS_REGION", "us-east-2"}}, true};
  auto full = std::move(encodeClientMetadata("app", 512, e.env())).value();
  // Lists top-level keys in order and opens only os and env, so what is inside container does not
  // show.
  auto keysOf = [](const bsoncore::Buffer& b) {
    std::string out;
    // The elements are held in a local so that they live through the whole loop, rather than being
    // ranged over inside a temporary Result.
    std::vector<bsoncore::Element> elems = std::move(bsoncore::Document(b).Elements()).value();
    for (const auto& el : elems) {
      out += (out.empty() ? "" : ",") + el.Key();
      if (el.Key() == "os" || el.Key() == "env") {
        out += "{";
        std::string inner;
        std::vector<bsoncore::Element> innerElems = std::move(el.Value().Document().Elements()).value();
        for (const auto& i : innerElems) inner += (inner.empty() ? "" : ",") + i.Key();
        out += inner + "}";
      }
    }
    return out;
  };
  EXPECT_EQ(keysOf(full), "application,driver,os{type,architecture},platform,env{name,region,container}");
  // Each smaller limit drops the next part; the sizes come from the builds themselves.
  size_t size = full.size();
  // Region goes first, then the os architecture, then the whole env, then platform. The env name
  // and container outlast the architecture.
  std::vector<std::string> expected = {"application,driver,os{type,architecture},platform,env{name,container}",
                                       "application,driver,os{type},platform,env{name,container}",
                                       "application,driver,os{type},platform", "application,driver,os{type}"};
  for (const std::string& want : expected) {
    // A limit one byte below the last document rules that form out, so the next smaller one has to
    // be chosen.
    auto doc = std::move(encodeClientMetadata("app", size - 1, e.env())).value();
    ASSERT_FALSE(doc.empty()) << want;
    EXPECT_EQ(keysOf(doc), want);
    EXPECT_LE(doc.size(), size - 1);
    size = doc.size();
  }
  // When even driver and os type do not fit, the result is a successful empty buffer, not an
  // error.
  EXPECT_TRUE(std::move(encodeClientMetadata("app", size - 1, e.env())).value().empty());
  // An application name too long for any form: no metadata at all.
  EXPECT_TRUE(std::move(encodeClientMetadata(std::string(600, 'a'), 512, e.env())).value().empty());
}

}  // namespace
}  // namespace quarn::internal::driverutil
