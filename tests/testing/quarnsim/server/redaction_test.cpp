/*
 * Checks what RecordedBody keeps of a command's body: credentials in authentication commands are
 * replaced by the string ###, while the fields around them and other commands stay byte for byte.
 * Bodies are BSON built by doc, which wraps a fill function, with shorthands that append one
 * element each. The first test pairs each body sent with the one expected back; the second damages
 * a body on purpose to see what is kept when it can't be read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/redaction.h"

namespace quarnsim::server {
namespace {

namespace bsoncore = quarn::bsoncore;
using Fill = std::function<void(base::Buffer&)>;

// Passes the start offset on to the end call, which needs it to complete the document. Calls nest:
// a fill may call doc again to build a subdocument. The check is an EXPECT because gtest's ASSERT
// macros return without a value, which a function returning a buffer can't do.
base::Buffer doc(const Fill& fill) {
  base::Buffer d;
  const int32_t start = bsoncore::AppendDocumentStart(d);
  fill(d);
  EXPECT_TRUE(bsoncore::AppendDocumentEnd(d, start).ok());
  return d;
}

void bin(base::Buffer& d, std::string_view key, std::string_view v) {
  bsoncore::AppendBinaryElement(d, key, 0, bsoncore::ViewOf(v));
}
void str(base::Buffer& d, std::string_view key, std::string_view v) { bsoncore::AppendStringElement(d, key, v); }
void i32(base::Buffer& d, std::string_view key, int32_t v) { bsoncore::AppendInt32Element(d, key, v); }

TEST(Redaction, SecretsNeverReachTheRecord) {
  // The explicit length is needed because the text starts with a zero byte: without it the string
  // would end there and be empty. 1 + 5 + 1 + 13 = 20 bytes.
  const std::string secret("\0alice\0correct horse", 20);
  // Copies into an owned string, so the results below outlive the temporary documents they are
  // made from.
  auto text = [](const base::Buffer& b) { return std::string(bsoncore::TextOf(base::ByteView(b))); };
  const std::string jwtStep = text(doc([](auto& p) { str(p, "jwt", "header.claims.signature"); }));
  // Used under two mechanisms below: the same bytes are kept under one and replaced under the
  // other.
  const std::string principalStep = text(doc([](auto& p) { str(p, "n", "alice"); }));
  struct Case {
    const char* what;
    std::string name;
    base::Buffer body;
    base::Buffer kept;
  };
  const Case cases[] = {
      {"a SASL first step", "saslStart", doc([&](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "PLAIN");
         bin(d, "payload", secret);
         str(d, "$db", "admin");
       }),
       doc([](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "PLAIN");
         // The payload was sent as binary but is recorded as a string, so its type and the
         // document's length change as well as its bytes.
         str(d, "payload", "###");
         str(d, "$db", "admin");
       })},
      {"a SASL step sent as a string", "saslContinue", doc([](auto& d) {
         i32(d, "saslContinue", 1);
         i32(d, "conversationId", 1);
         str(d, "payload", "c=biws,p=proof");
       }),
       doc([](auto& d) {
         i32(d, "saslContinue", 1);
         i32(d, "conversationId", 1);
         str(d, "payload", "###");
       })},
      {"a challenge-response key", "authenticate", doc([](auto& d) {
         i32(d, "authenticate", 1);
         str(d, "user", "u");
         str(d, "nonce", "n");
         // Of the three strings only key is replaced; user and nonce stay readable in the record.
         str(d, "key", "0123abcd");
       }),
       doc([](auto& d) {
         i32(d, "authenticate", 1);
         str(d, "user", "u");
         str(d, "nonce", "n");
         str(d, "key", "###");
       })},
      {"a speculative SASL step", "hello", doc([&](auto& d) {
         i32(d, "hello", 1);
         // The step sits one level down, so the replacement has to reach into the subdocument and
         // leave both documents with correct lengths.
         bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", doc([&](auto& s) {
                                           i32(s, "saslStart", 1);
                                           str(s, "mechanism", "QUARNDB-OIDC");
                                           // Not a BSON document naming a principal, so it is
                                           // replaced although the mechanism is the one whose
                                           // principal step is kept.
                                           bin(s, "payload", "jwt-bytes");
                                           str(s, "db", "$external");
                                         }));
       }),
       doc([](auto& d) {
         i32(d, "hello", 1);
         bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", doc([](auto& s) {
                                           i32(s, "saslStart", 1);
                                           str(s, "mechanism", "QUARNDB-OIDC");
                                           str(s, "payload", "###");
                                           str(s, "db", "$external");
                                         }));
       })},
      {"a legacy handshake's speculative step", "isMaster", doc([&](auto& d) {
         i32(d, "isMaster", 1);
         bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", doc([&](auto& s) {
                                           i32(s, "saslStart", 1);
                                           bin(s, "payload", "n,,n=u,r=abc");
                                         }));
       }),
       doc([](auto& d) {
         i32(d, "isMaster", 1);
         bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", doc([](auto& s) {
                                           i32(s, "saslStart", 1);
                                           str(s, "payload", "###");
                                         }));
       })},
      {"an X.509 step holds no secret", "hello", doc([](auto& d) {
         i32(d, "hello", 1);
         // Has neither a payload nor a key, so the expected body equals the one sent.
         bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", doc([](auto& s) {
                                           i32(s, "authenticate", 1);
                                           str(s, "mechanism", "QUARNDB-X509");
                                         }));
       }),
       doc([](auto& d) {
         i32(d, "hello", 1);
         bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", doc([](auto& s) {
                                           i32(s, "authenticate", 1);
                                           str(s, "mechanism", "QUARNDB-X509");
                                         }));
       })},
      {"a token step", "saslStart", doc([&](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "QUARNDB-OIDC");
         // Same command and mechanism as the next case; only the document inside the payload
         // differs, with jwt here and n there.
         bin(d, "payload", jwtStep);
       }),
       doc([](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "QUARNDB-OIDC");
         str(d, "payload", "###");
       })},
      {"a token mechanism's principal step holds only the user", "saslStart", doc([&](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "QUARNDB-OIDC");
         bin(d, "payload", principalStep);
       }),
       doc([&](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "QUARNDB-OIDC");
         bin(d, "payload", principalStep);
       })},
      {"another mechanism's step that looks like one", "saslStart", doc([&](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "PLAIN");
         // The payload's shape alone is not enough to keep it: under PLAIN the same bytes are
         // replaced.
         bin(d, "payload", principalStep);
       }),
       doc([](auto& d) {
         i32(d, "saslStart", 1);
         str(d, "mechanism", "PLAIN");
         str(d, "payload", "###");
       })},
      {"other commands are kept as sent", "find", doc([](auto& d) {
         str(d, "find", "c");
         // Both field names that are replaced in authentication commands appear here, which shows
         // that the command's name decides, not the field's.
         str(d, "payload", "data");
         str(d, "key", "k");
       }),
       doc([](auto& d) {
         str(d, "find", "c");
         str(d, "payload", "data");
         str(d, "key", "k");
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole buffers, so field order, element types and length prefixes must match too.
    EXPECT_EQ(RecordedBody(c.name, c.body), c.kept);
  }
}

// The damaged byte is at offset 28: 4 for the document's length, 1 + 10 + 4 for the saslStart
// element, then 1 + 8 for the payload's type and key. That is the low byte of the little-endian
// payload length, which goes from 8 to 127 in a document of 42 bytes. Changing a key or the order
// of the elements moves it.
TEST(Redaction, AnUnreadableAuthenticationCommandIsKeptEmpty) {
  base::Buffer body = doc([](auto& d) {
    i32(d, "saslStart", 1);
    bin(d, "payload", "password");
  });
  // The payload's length claims more bytes than the document holds.
  body[4 + 1 + 10 + 4 + 1 + 8] = 0x7f;
  const base::Buffer empty = doc([](auto&) {});
  // Nothing is salvaged, not even the saslStart field that comes before the damage.
  EXPECT_EQ(RecordedBody("saslStart", body), empty);
  EXPECT_EQ(RecordedBody("find", body), body) << "other commands are kept as they came";
}

}  // namespace
}  // namespace quarnsim::server
