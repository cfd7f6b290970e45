#include "testing/quarnsim/commands/batches.h"

#include <string>

namespace quarnsim::commands {

namespace {

void putI32(base::Buffer& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
}
void patchI32(base::Buffer& out, size_t at) {
  uint32_t u = static_cast<uint32_t>(out.size() - at);
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(u >> (8 * k));
}
void putName(base::Buffer& out, uint8_t type, std::string_view name) {
  out.push_back(type);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
}

}  // namespace

size_t BatchLength(const std::deque<storage::DocPtr>& pending, int64_t maxDocs, size_t maxBytes) {
  size_t n = 0, bytes = 0;
  while (n < pending.size() && (maxDocs <= 0 || static_cast<int64_t>(n) < maxDocs)) {
    size_t next = pending[n]->bytes.size();
    if (n > 0 && bytes + next > maxBytes) break;
    bytes += next;
    ++n;
  }
  return n;
}

base::Buffer CursorReplyBytes(std::string_view batchName, const std::deque<storage::DocPtr>& docs, size_t n,
                                  int64_t id, std::string_view ns) {
  size_t total = 64 + ns.size();
  for (size_t k = 0; k < n; ++k) total += docs[k]->bytes.size() + 8;
  base::Buffer out;
  out.reserve(total);
  size_t top = out.size();
  putI32(out, 0);
  putName(out, 0x03, "cursor");
  size_t cur = out.size();
  putI32(out, 0);
  putName(out, 0x04, batchName);
  size_t arr = out.size();
  putI32(out, 0);
  for (size_t k = 0; k < n; ++k) {
    putName(out, 0x03, std::to_string(k));
    out.insert(out.end(), docs[k]->bytes.begin(), docs[k]->bytes.end());
  }
  out.push_back(0);
  patchI32(out, arr);
  putName(out, 0x12, "id");
  uint64_t u = static_cast<uint64_t>(id);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
  putName(out, 0x02, "ns");
  putI32(out, static_cast<int32_t>(ns.size() + 1));
  out.insert(out.end(), ns.begin(), ns.end());
  out.push_back(0);
  out.push_back(0);
  patchI32(out, cur);
  out.push_back(0);
  patchI32(out, top);
  return out;
}

}  // namespace quarnsim::commands
