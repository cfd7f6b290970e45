/*
 * Attaches a collection's identity to log output and puts both kinds of aggregator input, payload
 * batches and control messages, on one channel.
 */
#include "verifier/components/components.h"

#include "quarnlib/ctxutil/ctxutil.h"

namespace verifier::components {

void CollectionOptions::WriteLogFields(kelvane::logger::Event& e) const {
  e.Str("database", DBName).Str("collection", CollName).Str("collectionUUID", CollUUID.String());
}

// Uses the same three keys as WriteLogFields; a key changed in one must change in the other for
// log lines to match.
kelvane::logger::Logger AddCollectionInfoToLogger(const kelvane::logger::Logger& logger,
                                                  const CollectionOptions& coll) {
  return logger.WithSubLogger([&](kelvane::logger::FacilityLogger z) {
    return z.With()
        .Str("database", coll.DBName)
        .Str("collection", coll.CollName)
        .Str("collectionUUID", coll.CollUUID.String())
        .Logger();
  });
}

kelvane::logger::Logger WithComponentField(const kelvane::logger::Logger& logger, std::string_view component) {
  return logger.WithSubLogger(
      [&](kelvane::logger::FacilityLogger z) { return z.With().Str("component", component).Logger(); });
}

// The batch is moved into the variant, so a caller that moves its vector in hands the payloads
// over without copying them.
base::Error HashQueue::SendPayloads(const base::Context& ctx, PayloadBatch payloads) {
  return quarnlib::ctxutil::WriteWithDoneCheck(ctx, ch_, Input(std::move(payloads)));
}

base::Error HashQueue::SendControl(const base::Context& ctx, Message msg) {
  return quarnlib::ctxutil::WriteWithDoneCheck(ctx, ch_, Input(msg));
}

}  // namespace verifier::components
