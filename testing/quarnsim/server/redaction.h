#pragma once
// Authentication secrets are kept out of the command record: SASL payloads (passwords, proofs, tokens, signed
// requests), challenge-response keys, and the same inside a hello's speculative first step. The token
// mechanism's principal step, which carries only a user name, is kept. Pure functions; thread-safe.
#include <string_view>

#include "base/bytes.h"

namespace quarnsim::server {

// What the record keeps of a command's body: the bytes as sent, except that each secret's value becomes the
// string "###" (the key stays, so tests still see which fields came). A command that carries secrets and does
// not walk as a document is kept as the empty document, since its secrets cannot be found in it.
base::Buffer RecordedBody(std::string_view name, base::ByteView body);

}  // namespace quarnsim::server
