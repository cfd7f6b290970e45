#pragma once
// The embedded verifier as the coordinator sees it: three operations (the result at commit, the progress of
// both clusters, the run), the options it is built from, and the builder the coordinator calls. The verifier
// itself lives in src/verifier; the coordinator holds one only while it verifies this migration.
//
// Implementations must let Progress run from any thread beside Run and GenerateResult.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/connect/connect.h"
#include "kelvane/config/publicapi/publicapi.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/level.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::coordinator::verification {

// One cluster's verification progress: the six values of the verifier's progress, copied.
struct VerifierProgress {
  int64_t ScannedCollectionCount = 0;
  int64_t TotalCollectionCount = 0;
  // The verifier's phase name.
  std::string Phase{};
  std::optional<int64_t> LagTimeSeconds{};
  uint64_t HashedDocumentCount = 0;
  uint64_t EstimatedDocumentCount = 0;
};

// The verdict at commit.
class VerificationResult {
 public:
  virtual ~VerificationResult() = default;
  virtual bool IsSuccess() const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // The verdict once both clusters are hashed up to the given final times; an error is a failed verification.
  virtual std::pair<std::shared_ptr<const VerificationResult>, labelederror::LabeledError> GenerateResult(
      const opcontext::C& ctx, const quarn::bson::primitive::Timestamp& srcFinalTs,
      const quarn::bson::primitive::Timestamp& dstFinalTs) = 0;
  // (source progress, destination progress).
  virtual std::pair<VerifierProgress, VerifierProgress> Progress() const = 0;
  // Runs until the verifier finishes or ctx ends.
  virtual labelederror::LabeledError Run(const opcontext::C& ctx) = 0;
};

// What a verifier is built from.
struct VerifierOptions {
  logger::Logger Logger{};
  std::optional<logger::Level> LogLevel{};
  std::string SrcClusterURI{};
  std::string DstClusterURI{};
  int64_t MaxNumInitialHashers = 0;
  bool IsPre60GA = false;
  std::vector<publicapi::NamespaceFilterEntry> IncludeNamespaces{};
  std::vector<publicapi::NamespaceFilterEntry> ExcludeNamespaces{};
  bool FailOnTTLIndex = false;
  // Where the verifier's own clients read the environment of OIDC connections (the coordinator's settings).
  access::connect::Settings ClientSettings{};
};

using VerifierBuilderFunc = std::function<std::pair<std::shared_ptr<Verifier>, labelederror::LabeledError>(
    const opcontext::C& ctx, const VerifierOptions& opts)>;

// Pages of docs/ that the verifier's memory messages point to.
inline constexpr std::string_view kVerificationDocs = "docs/verification.md";
inline constexpr std::string_view kEmbeddedVerificationDocs = "docs/embedded-verification.md";

// The embedded verifier of src/verifier from the given options, completed with the context's logger and the
// hidden settings (pre-6.0 switch, verifier log level); its clients are connected to both clusters.
std::pair<std::shared_ptr<Verifier>, labelederror::LabeledError> defaultVerifierBuilder(const opcontext::C& ctx,
                                                                                        const VerifierOptions& opts);

}  // namespace kelvane::coordinator::verification
