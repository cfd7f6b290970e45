#include "testing/quarnsim/server/redaction.h"

#include <algorithm>
#include <array>
#include <span>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

namespace {

constexpr std::string_view kRedacted = "###";

// The secret fields of an authentication command; empty for other commands.
std::span<const std::string_view> secretFields(std::string_view name) {
  static constexpr std::array<std::string_view, 1> kSasl = {"payload"};
  static constexpr std::array<std::string_view, 1> kAuthenticate = {"key"};
  if (name == "saslStart" || name == "saslContinue") return kSasl;
  if (name == "authenticate") return kAuthenticate;
  return {};
}

// The principal step of the token mechanism names only the user, as other commands the record keeps do; its
// token step (a "jwt" field) is a secret.
bool isOIDCPrincipalStep(base::ByteView doc) {
  bsoncore::Document d(doc);
  auto mechanism = d.LookupErr("mechanism");
  if (!mechanism.ok() || mechanism->StringValueOK() != "QUARNDB-OIDC") return false;
  auto payload = d.LookupErr("payload");
  auto bin = payload.ok() ? payload->BinaryOK() : std::nullopt;
  if (!bin) return false;
  bsoncore::Document step(bin->second);
  return step.Validate().ok() && !step.LookupErr("jwt").ok();
}

bool isHello(std::string_view name) { return name == "hello" || name == "isMaster" || name == "ismaster"; }

// A copy of the document with the given fields' values replaced, and a speculative first step in a hello
// redacted by the rules of the command it holds; false when the bytes do not walk as a document.
bool redact(base::ByteView doc, std::span<const std::string_view> secrets, bool hello, base::Buffer& out) {
  const int32_t start = bsoncore::AppendDocumentStart(out);
  bsoncore::ElementCursor c(doc);
  while (c.next()) {
    const std::string_view key = c.key();
    if (std::find(secrets.begin(), secrets.end(), key) != secrets.end() && !isOIDCPrincipalStep(doc)) {
      bsoncore::AppendStringElement(out, key, kRedacted);
      continue;
    }
    if (hello && key == "speculativeAuthenticate" && c.type() == bsoncore::Type::EmbeddedDocument) {
      // The first step is a saslStart or an authenticate document, named by its first key.
      bsoncore::ElementCursor first(c.valueBytes());
      const std::string_view inner = first.next() ? first.key() : std::string_view();
      base::Buffer sub;
      if (!redact(c.valueBytes(), secretFields(inner), false, sub)) return false;
      bsoncore::AppendDocumentElement(out, key, sub);
      continue;
    }
    const base::ByteView raw = c.element().bytes();
    out.insert(out.end(), raw.begin(), raw.end());
  }
  if (!c.ok()) return false;
  return bsoncore::AppendDocumentEnd(out, start).ok();
}

}  // namespace

base::Buffer RecordedBody(std::string_view name, base::ByteView body) {
  const std::span<const std::string_view> secrets = secretFields(name);
  const bool hello = isHello(name);
  if (secrets.empty() && !hello) return base::Buffer(body.begin(), body.end());
  base::Buffer out;
  if (redact(body, secrets, hello, out)) return out;
  out.clear();
  const int32_t start = bsoncore::AppendDocumentStart(out);
  bsoncore::CloseDocument(out, start);
  return out;
}

}  // namespace quarnsim::server
