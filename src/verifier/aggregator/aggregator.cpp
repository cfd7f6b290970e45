/*
 * Maintains an exclusive-or checksum and a map of digests by document key for one collection. Run
 * receives batches and control messages; handlePayload applies each payload to checksum and map
 * together, and storeCounts then publishes the map's size and memory for other threads. A drop or
 * ignore message moves Run into runNoopMode, which discards the result and does not return to
 * normal aggregation. PrepareForDocumentComparison then rearranges the finished map by simple key,
 * and ChecksumForKey and ForEachDocument read it.
 */
#include "verifier/aggregator/aggregator.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/programming_error.h"
#include "kelvane/log/logger/event.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace verifier::aggregator {

using verifier::digest::Key;
using verifier::digest::Payload;
using verifier::digest::Sum;

std::string String(Mode m) {
  switch (m) {
    case Mode::activeMode:
      return "activeMode";
    case Mode::noopMode:
      return "noopMode";
  }
  return fmt::format("mode({})", static_cast<int>(m));
}

HashAggregator::HashAggregator(const kelvane::logger::Logger& logger, clusterrole::MetadataClient metadataClient,
                               const components::CollectionOptions& coll, const components::Channels& channels)
    : origLogger_(components::WithComponentField(logger, "HashAggregator")),
      logger_(components::AddCollectionInfoToLogger(origLogger_, coll)),
      hashCh_(channels.HashCh),
      coll_(coll),
      metadataClient_(std::move(metadataClient)) {
  if (hashCh_ == nullptr) throw base::ProgrammingError("HashAggregator needs a hash channel");
}

base::Error HashAggregator::Run(const base::Context& ctx) {
  logger_.Info().Msg("Starting hash aggregation for this collection.");
  // Only the payload counter restarts here; the map and the checksum are not reset by a new Run.
  payloads_ = 0;
  for (;;) {
    base::Result<components::HashQueue::Input> in = hashCh_->Receive(ctx);
    if (!in.ok()) {
      // A closed queue is the normal end and keeps the result for the comparison. Any other
      // receive failure is reported as the context's own error.
      if (base::Is(in.error(), base::ChanClosed())) {
        logger_.Info().Msg("Finishing hash aggregation for this collection because the hash channel was closed.");
        return nullptr;
      }
      logger_.Info().Msg("Finishing hash aggregation for this collection because of context cancellation.");
      return quarnlib::ctxutil::Err(ctx);
    }
    if (auto* batch = std::get_if<components::PayloadBatch>(&*in)) {
      for (const Payload& p : *batch) {
        ++payloads_;
        handlePayload(p);
        storeCounts();
      }
      continue;
    }
    const components::Message& msg = std::get<components::Message>(*in);
    logger_.Trace().Str("type", components::String(msg.MessageType())).Msg("Handling control message.");
    switch (msg.MessageType()) {
      case components::MessageType::CollectionDropped:
        return runNoopMode(ctx, "dropped");
      case components::MessageType::IgnoreCollection:
        return runNoopMode(ctx, "ignored");
      // Shutdown empties the result but leaves mode_ alone, so by itself it does not make
      // WasDroppedOrIgnored true.
      case components::MessageType::Shutdown:
        docHashMap_.Clear();
        checksum_ = Sum{};
        memoryBytes_.store(0, std::memory_order_relaxed);
        logger_.Info().Msg("Shutting down in response to control message.");
        return nullptr;
      default:
        break;
    }
  }
}

// XOR is its own inverse, so applying the old digest again removes it. With documents of digest 5
// and 3 the checksum is 6; replacing 5 by 9 gives 6 ^ 5 = 3, then 3 ^ 9 = 10, which equals 9 ^ 3.
void HashAggregator::handlePayload(const Payload& p) {
  // Run returns as soon as runNoopMode does, so this test can hold only when Run is called again
  // afterwards.
  if (mode_.load() == Mode::noopMode) {
    logger_.Trace().Msg("Ignoring payload because collection was dropped.");
    return;
  }
  const Key& k = p.Key();  // not a BSON accessor
  const bool simple = k.IsSimple();
  // For a simple key s stays default-constructed, and the code below works with k alone.
  Key s = simple ? Key() : k.ToSimple();
  // Traced before the map changes, so the old digests in the log are those about to be replaced.
  tracePayload(p, simple ? k : s);
  if (payloads_ % 1000 == 0) logger_.Debug().Msgf("Processed {} payloads for this collection so far.", payloads_);
  // Checked before checksum and map are touched, so the exception leaves the two in agreement.
  if (!p.IsDelete() && !p.HasChecksum()) {
    throw base::ProgrammingError(fmt::format(
        "Received a payload for {} that is not a delete but it does not have a checksum.", k.String()));
  }

  // The document's old digest goes out first, under its simple key and under the payload's own key: the scan
  // and the inserts made from updates key a document by its _id alone, the stream's inserts and deletes of a
  // sharded collection by its whole document key.
  if (simple) {
    // The pointer leads to the stored digest, so one lookup serves both for taking the old value
    // out and for overwriting it in place. A delete of an unknown key changes nothing.
    Sum* old = docHashMap_.Find(k);
    if (old != nullptr) checksum_.Value ^= old->Value;
    if (p.IsDelete()) {
      if (old != nullptr) docHashMap_.Erase(k);
      return;
    }
    checksum_.Value ^= p.Checksum().Value;
    if (old != nullptr) {
      *old = p.Checksum();
    } else {
      docHashMap_.Set(k, p.Checksum());
    }
    return;
  }
  // Say the scan stored digest 5 under the _id and the stream now brings digest 9 under the whole
  // document key: 5 is taken out and its entry erased, then 9 goes in under k. Without this step
  // the document would count twice.
  if (const Sum* old = docHashMap_.Find(s)) {
    checksum_.Value ^= old->Value;
    docHashMap_.Erase(s);
  }
  if (const Sum* old = docHashMap_.Find(k)) checksum_.Value ^= old->Value;
  if (p.IsDelete()) {
    docHashMap_.Erase(k);
    return;
  }
  checksum_.Value ^= p.Checksum().Value;
  docHashMap_.Set(k, p.Checksum());
}

void HashAggregator::tracePayload(const Payload& p, const Key& simple) {
  kelvane::logger::Event e = logger_.Trace();
  // Leaves before any key or checksum text is built, since this runs for each payload.
  if (!e.Enabled()) return;
  const Key& k = p.Key();  // not a BSON accessor
  e.Str("key", k.String());
  if (p.HasChecksum()) {
    e.Str("checksum", p.Checksum().String());
  } else {
    e.Bool("hasChecksum", false);
  }
  e.Bool("isDelete", p.IsDelete());
  if (const Sum* old = docHashMap_.Find(k)) {
    e.Uint64("oldChecksum", old->Value);
  } else {
    e.Bool("hasOldChecksum", false);
  }
  // For a simple key the caller passes the key itself, and a second lookup would only repeat the
  // first.
  if (!(simple == k)) {
    if (const Sum* old = docHashMap_.Find(simple)) {
      e.Uint64("oldSimpleChecksum", old->Value);
    } else {
      e.Bool("hasOldSimpleChecksum", false);
    }
  }
  e.Msg("Handling payload.");
}

void HashAggregator::storeCounts() {
  // Relaxed stores suffice for figures that guard no other data; a reader may briefly see a new
  // count beside an old memory size.
  docCount_.store(docHashMap_.Size(), std::memory_order_relaxed);
  memoryBytes_.store(docHashMap_.MemoryBytes(), std::memory_order_relaxed);
}

// The word ("dropped" or "ignored") only fills the log lines; both cases are treated alike.
base::Error HashAggregator::runNoopMode(const base::Context& ctx, std::string_view word) {
  logger_.Info().Msgf("This collection has been {}. Ending payload aggregation for this collection.", word);
  docHashMap_.Clear();
  mode_.store(Mode::noopMode);
  checksum_ = Sum{};
  memoryBytes_.store(0, std::memory_order_relaxed);
  for (;;) {
    base::Result<components::HashQueue::Input> in = hashCh_->Receive(ctx);
    if (!in.ok()) {
      if (base::Is(in.error(), base::ChanClosed())) {
        logger_.Info().Msgf("Hash aggregator in {} mode is exiting because the hash channel was closed.",
                            String(Mode::noopMode));
        return nullptr;
      }
      return quarnlib::ctxutil::Err(ctx);
    }
    if (auto* batch = std::get_if<components::PayloadBatch>(&*in)) {
      if (logger_.Trace().Enabled()) {
        for (size_t i = 0; i < batch->size(); ++i) {
          logger_.Trace().Msgf("Ignoring hash payload because collection was {}.", word);
        }
      }
      // Batches are still received after the drop, so they do not stay behind in the queue.
      continue;
    }
    if (std::get<components::Message>(*in).MessageType() == components::MessageType::Shutdown) {
      logger_.Info().Msg("Shutting down in response to control message.");
      return quarnlib::ctxutil::Err(ctx);
    }
    logger_.Trace().Msgf("Ignoring control message because collection was {}.", word);
  }
}

void HashAggregator::ForEachDocument(const std::function<void(const Key&, Sum)>& fn) const {
  docHashMap_.ForEach([&](const Key& k, const Sum& s) { fn(k, s); });
}

std::optional<Sum> HashAggregator::ChecksumForKey(const Key& key) const {
  const Sum* s = docHashMap_.Find(key);
  // An empty optional means the key is unknown, which a digest of zero could not express.
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Only keys move and no digest changes, so checksum_ stays valid. The new map is built apart
// because the lookups must see the original entries throughout.
void HashAggregator::PrepareForDocumentComparison() {
  verifier::digest::KeyMap<Sum> rebuilt;
  docHashMap_.ForEach([&](const Key& k, const Sum& sum) {
    Key s = k.ToSimple();
    // An entry takes its simple key unless another entry of the original map already has that key.
    // If two compound keys share an _id, the first one visited gets the simple key and the second
    // keeps its own, so neither digest is lost.
    if (k.IsSimple() || docHashMap_.Find(s) == nullptr) {
      if (rebuilt.Find(s) != nullptr) {
        logger_.Warn().Str("key", k.String()).Str("simpleKey", s.String()).Msg("Found duplicated _ids.");
        rebuilt.Set(k, sum);
      } else {
        rebuilt.Set(s, sum);
      }
      return;
    }
    logger_.Warn()
        .Str("key", k.String())
        .Str("simpleKey", s.String())
        .Msg("Found simpleKey in ha.docHashMap despite the presence of a docKey-key.");
    rebuilt.Set(k, sum);
  });
  docHashMap_ = std::move(rebuilt);
  // Each entry still has a key of its own, so only the memory figure needs storing, not the
  // document count.
  memoryBytes_.store(docHashMap_.MemoryBytes(), std::memory_order_relaxed);
}

}  // namespace verifier::aggregator
