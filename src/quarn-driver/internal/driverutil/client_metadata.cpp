/*
 * Builds the handshake's metadata document as BSON and detects the host it runs on through the two
 * lookups of an Environment. encodeClientMetadata calls build again from an empty buffer for each
 * attempt, with one more member of Flags set each time. build writes the parts in a fixed order
 * and leaves the host part to appendClientEnv, which asks GetFaasEnvName and getContainerEnvInfo.
 * Nested documents are closed innermost first, each with the index its own start call returned.
 */
#include "quarn-driver/internal/driverutil/client_metadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace quarn::internal::driverutil {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "arm64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

// Clang also defines __GNUC__, so it has to be tested first, or a Clang build would report itself
// as gcc.
std::string Platform() {
#if defined(__clang__)
  return "C++20 clang " __clang_version__;
#elif defined(__GNUC__)
  return "C++20 gcc " __VERSION__;
#else
  return "C++20";
#endif
}

// Accepts a text only when all of it is one decimal number that fits: "512" gives 512, while
// "512MB" stops at the M and "3000000000" is past INT32_MAX, so both give nullopt.
std::optional<int32_t> Int32Of(const std::string& s) {
  // Without this test an empty text could pass the end check below and count as 0.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size() || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

struct Flags {
  bool omitEnvNonName = false, omitOSNonType = false, omitEnvDoc = false, truncatePlatform = false;
};

// Writes nothing when there is neither a host nor a container, so the document has no empty "env".
// With conflicting hosts the name is empty, yet a container is still reported.
base::Status appendClientEnv(bsoncore::Buffer& dst, bool omitNonName, const Environment& env) {
  std::string name = GetFaasEnvName(env);
  std::optional<containerInfo> container = getContainerEnvInfo(env);
  if (name.empty() && !container) return nullptr;
  int32_t idx = bsoncore::AppendDocumentElementStart(dst, "env");
  if (!name.empty()) bsoncore::AppendStringElement(dst, "name", name);
  // This drops memory, region and timeout; the container below is written either way.
  if (!omitNonName) {
    auto str = [&](const char* key, const char* var) {
      std::string v = env.Get(var);
      if (!v.empty()) bsoncore::AppendStringElement(dst, key, v);
    };
    // A value that is not a whole int32 leaves its field out instead of failing the document.
    auto num = [&](const char* key, const char* var) {
      if (auto n = Int32Of(env.Get(var))) bsoncore::AppendInt32Element(dst, key, *n);
    };
    if (name == "aws.lambda") {
      num("memory_mb", "AWS_LAMBDA_FUNCTION_MEMORY_SIZE");
      str("region", "AWS_REGION");
    } else if (name == "gcp.func") {
      num("memory_mb", "FUNCTION_MEMORY_MB");
      str("region", "FUNCTION_REGION");
      num("timeout_sec", "FUNCTION_TIMEOUT_SEC");
    } else if (name == "vercel") {
      str("region", "VERCEL_REGION");
    }
  }
  if (container) {
    int32_t c = bsoncore::AppendDocumentElementStart(dst, "container");
    if (!container->runtime.empty()) bsoncore::AppendStringElement(dst, "runtime", container->runtime);
    if (!container->orchestrator.empty()) bsoncore::AppendStringElement(dst, "orchestrator", container->orchestrator);
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, c));
  }
  return bsoncore::AppendDocumentEnd(dst, idx);
}

base::Result<bsoncore::Buffer> build(std::string_view appName, const Flags& f, const Environment& env) {
  bsoncore::Buffer dst;
  int32_t idx = bsoncore::AppendDocumentStart(dst);
  if (!appName.empty()) {
    int32_t a = bsoncore::AppendDocumentElementStart(dst, "application");
    bsoncore::AppendStringElement(dst, "name", appName);
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, a));
  }
  int32_t d = bsoncore::AppendDocumentElementStart(dst, "driver");
  bsoncore::AppendStringElement(dst, "name", kDriverName);
  bsoncore::AppendStringElement(dst, "version", kDriverVersion);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, d));
  int32_t os = bsoncore::AppendDocumentElementStart(dst, "os");
  bsoncore::AppendStringElement(dst, "type", "linux");
  if (!f.omitOSNonType) bsoncore::AppendStringElement(dst, "architecture", kArchitecture);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, os));
  if (!f.truncatePlatform) bsoncore::AppendStringElement(dst, "platform", Platform());
  if (!f.omitEnvDoc) KL_RETURN_IF_ERROR(appendClientEnv(dst, f.omitEnvNonName, env));
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, idx));
  return dst;
}

}  // namespace

const Environment& ProcessEnvironment() {
  static const Environment env{[](std::string_view name) {
                                 const char* v = std::getenv(std::string(name).c_str());
                                 return v ? std::string(v) : std::string();
                               },
                               [](std::string_view path) {
                                 struct stat st;
                                 // A failure other than ENOENT, such as a denied permission,
                                 // counts as present, and getContainerEnvInfo then reports docker.
                                 return ::stat(std::string(path).c_str(), &st) != 0 && errno == ENOENT;
                               }};
  return env;
}

std::string GetFaasEnvName(const Environment& env) {
  // A set, so two variables of one host (K_SERVICE and FUNCTION_NAME) count once, while two
  // different hosts make the answer empty.
  std::set<std::string> names;
  struct Var {
    const char* name;
    const char* host;
  } vars[] = {{"AWS_EXECUTION_ENV", "aws.lambda"},
              {"AWS_LAMBDA_RUNTIME_API", "aws.lambda"},
              {"FUNCTIONS_WORKER_RUNTIME", "azure.func"},
              {"K_SERVICE", "gcp.func"},
              {"FUNCTION_NAME", "gcp.func"},
              {"VERCEL", "vercel"}};
  for (const Var& v : vars) {
    std::string value = env.Get(v.name);
    if (value.empty()) continue;
    // The variable can also be set outside Lambda: a value such as "AWS_ECS_FARGATE" must not
    // count.
    if (std::string_view(v.name) == "AWS_EXECUTION_ENV" && !value.starts_with("AWS_Lambda_")) continue;
    // Vercel takes precedence over Lambda: with AWS_LAMBDA_RUNTIME_API and VERCEL set,
    // {aws.lambda} is emptied and becomes {vercel}. This relies on VERCEL being the last row.
    if (std::string_view(v.name) == "VERCEL") names.erase("aws.lambda");
    names.insert(v.host);
    if (names.size() > 1) return "";
  }
  return names.empty() ? "" : *names.begin();
}

std::optional<containerInfo> getContainerEnvInfo(const Environment& env) {
  bool docker = !env.FileMissing("/.dockerenv");
  bool kubernetes = !env.Get("KUBERNETES_SERVICE_HOST").empty();
  if (!docker && !kubernetes) return std::nullopt;
  return containerInfo{docker ? "docker" : "", kubernetes ? "kubernetes" : ""};
}

// Makes at most five attempts: step 0 is the full document, and steps 1 to 4 each add one
// reduction to those already made. A size equal to maxLen fits. The empty buffer is a successful
// result, so callers must test for it apart from errors.
base::Result<bsoncore::Buffer> encodeClientMetadata(std::string_view appName, size_t maxLen, const Environment& env) {
  Flags f;
  bool* reductions[] = {&f.omitEnvNonName, &f.omitOSNonType, &f.omitEnvDoc, &f.truncatePlatform};
  for (size_t step = 0;; ++step) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer doc, build(appName, f, env));
    if (doc.size() <= maxLen) return doc;
    // Also keeps the index below within the four reductions.
    if (step == 4) return bsoncore::Buffer();
    *reductions[step] = true;
  }
}

}  // namespace quarn::internal::driverutil
