#pragma once
// The binary value reader: walks BSON bytes already in memory, one value at a time, checking only what each
// operation reads when it reads it. It borrows the bytes (the caller keeps them unchanged until reading is
// over) and every result it hands out is a copy. Single-owner; not thread-safe. The reader class itself and
// its pool are in bson_reader_internal.h, for this package and its tests.
#include <cstdint>
#include <memory>
#include <span>

#include "quarn-driver/bson/bsonrw/value_reader.h"

namespace quarn::bson::bsonrw {

// A reader at the top level of one whole document (the type it reports there is 0).
std::unique_ptr<ValueReader> NewBSONDocumentReader(std::span<const uint8_t> b);
// A reader positioned on one value of type t whose raw bytes (no type byte, no key) are b.
std::unique_ptr<ValueReader> NewBSONValueReader(bsontype::Type t, std::span<const uint8_t> b);

// Containers (documents, arrays, code-with-scope scopes) may nest this deep and no deeper, so that the
// recursive consumers of a reader never run out of stack on hostile input.
inline constexpr int kMaxNestingDepth = 1000;

}  // namespace quarn::bson::bsonrw
