#pragma once
// HashAggregator: the owner of one verified collection's result on one cluster: the exclusive-or of the
// digests of every document currently known, and the digest of each document by its key. Payloads from the
// collection's initial and stream hashers and control messages from its controller arrive on one inbox.
// Every document is XOR-ed in once under its key and XOR-ed out before it is replaced or deleted, so the
// checksum always equals the XOR of the map's sums and the order of payloads of different documents does
// not matter.
//
// Threads: one task runs Run and alone touches the checksum and the map; the comparison reads them (and
// PrepareForDocumentComparison rewrites the map) only after Run has returned. Mode, document count and
// memory are atomics that any thread may read at any time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "kelvane/log/logger/logger.h"
#include "quarnlib/uuid/uuid.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/components/components.h"
#include "verifier/digest/digest.h"
#include "verifier/digest/keymap.h"

namespace verifier::aggregator {

enum class Mode : int { activeMode = 0, noopMode = 1 };
// "activeMode", "noopMode", or "mode(<n>)".
std::string String(Mode m);

class HashAggregator {
 public:
  // Uses HashCh of the channels (its inbox).
  HashAggregator(const kelvane::logger::Logger& logger, clusterrole::MetadataClient metadataClient,
                 const components::CollectionOptions& coll, const components::Channels& channels);
  HashAggregator(const HashAggregator&) = delete;
  HashAggregator& operator=(const HashAggregator&) = delete;

  // The aggregation loop: ends without error when the inbox is closed or on a Shutdown message, with the
  // context's error (and cause) when the context ends.
  base::Error Run(const base::Context& ctx);

  verifier::digest::Sum Checksum() const { return checksum_; }
  uint64_t DocumentCount() const { return docCount_.load(std::memory_order_relaxed); }
  // Bytes the document map holds, stored after each payload like the document count.
  uint64_t MemoryBytes() const { return memoryBytes_.load(std::memory_order_relaxed); }
  const quarnlib::uuid::UUID& CollectionUUID() const { return coll_.CollUUID; }
  bool WasDroppedOrIgnored() const { return mode_.load() == Mode::noopMode; }

  // fn(key, sum) once per document, in no fixed order.
  void ForEachDocument(const std::function<void(const verifier::digest::Key&, verifier::digest::Sum)>& fn) const;
  std::optional<verifier::digest::Sum> ChecksumForKey(const verifier::digest::Key& key) const;
  // Moves every entry that can be onto its simple key, so that both clusters key a document alike.
  void PrepareForDocumentComparison();

 private:
  void handlePayload(const verifier::digest::Payload& p);
  void tracePayload(const verifier::digest::Payload& p, const verifier::digest::Key& simple);
  void storeCounts();
  // Drops the result; the rest of Run only drains the inbox until it ends.
  base::Error runNoopMode(const base::Context& ctx, std::string_view word);

  kelvane::logger::Logger origLogger_;
  kelvane::logger::Logger logger_;
  std::shared_ptr<components::HashQueue> hashCh_;
  verifier::digest::Sum checksum_;
  verifier::digest::KeyMap<verifier::digest::Sum> docHashMap_;
  std::atomic<Mode> mode_{Mode::activeMode};
  components::CollectionOptions coll_;
  clusterrole::MetadataClient metadataClient_;
  std::atomic<uint64_t> docCount_{0};
  std::atomic<uint64_t> memoryBytes_{0};
  uint64_t payloads_ = 0;
};

}  // namespace verifier::aggregator
