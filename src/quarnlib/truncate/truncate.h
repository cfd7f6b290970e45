#pragma once
// The length after which document texts in log fields and messages are cut, and the cuts of a document's
// and a byte list's text forms. Pure; thread-safe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarnlib::truncate {

inline constexpr size_t TruncateThreshold = 1024;

// The text itself when it is at most TruncateThreshold bytes long; otherwise its first
// TruncateThreshold bytes followed by "..." (a byte cut, which may split a multi-byte character).
std::string Truncate(std::string_view text);

// The document's canonical Extended JSON text, cut as Truncate does.
std::string TruncateBSONRaw(std::span<const uint8_t> document);

// The bytes as decimal numbers between blanks inside square brackets ("[1 2 3]"), cut as Truncate does.
// Only as much of the text as the cut keeps is ever built.
std::string TruncateBytes(std::span<const uint8_t> bytes);

}  // namespace quarnlib::truncate
