/*
 * Builds a global state record in memory, overlays one record on another and exposes the namespace
 * filter as request entries. Nothing here reads or writes the stored document. New starts from a
 * default record, so fields without an option stay empty.
 */
#include "kelvane/state/globalstate/globalstate.h"

namespace kelvane::state::globalstate {

GlobalState New(Options opts) {
  GlobalState gs;
  gs.BootstrapData.Coordinator = std::move(opts.Coordinator);
  // Zero means unset and becomes 4; an explicit 3 stays 3.
  gs.BootstrapData.MetadataVersion = opts.MetadataVersion == 0 ? CurrentMetadataVersion : opts.MetadataVersion;
  gs.ID = std::string(GlobalStateDocID);
  gs.ChangeStreamStartAtTs = opts.ChangeStreamStartAtTs;
  gs.Replicators = std::move(opts.Replicators);
  gs.ShardingData = std::move(opts.ShardingData);
  gs.Reversible = opts.Reversible;
  gs.EnableUserWriteBlocking = opts.EnableUserWriteBlocking;
  gs.DropAllDestinationData = opts.DropAllDestinationData;
  gs.BuildIndexes = std::move(opts.BuildIndexes);
  gs.NamespaceFilter = std::move(opts.NamespaceFilter);
  gs.SessionUUID = opts.SessionUUID;
  gs.DocumentFilter = std::move(opts.DocumentFilter);
  gs.NamespaceRemap = std::move(opts.NamespaceRemap);
  gs.SourceClusterID = opts.SourceClusterID;
  gs.DestinationClusterID = opts.DestinationClusterID;
  gs.VerificationMode = std::move(opts.VerificationMode);
  return gs;
}

void GlobalState::AssignGlobalState(const GlobalState& other) {
  // The whole-record assignment below overwrites both fields, so they are saved first and put back
  // afterwards.
  const int64_t metadataVersion = BootstrapData.MetadataVersion;
  quarnlib::option::Option<state::globalstate::DocumentFilter> documentFilter = DocumentFilter;
  *this = other;
  BootstrapData.MetadataVersion = metadataVersion;
  DocumentFilter = std::move(documentFilter);
}

std::pair<std::vector<publicapi::NamespaceFilterEntry>, std::vector<publicapi::NamespaceFilterEntry>>
GlobalState::GetNamespaceFilterEntries() const {
  if (!NamespaceFilter) return {};
  auto [inclusions, exclusions] = NamespaceFilter->ConvertToNamespaceFilterEntries();
  // A list the filter does not have becomes an empty one, so callers need not tell the two apart.
  return {inclusions.value_or(std::vector<publicapi::NamespaceFilterEntry>{}),
          exclusions.value_or(std::vector<publicapi::NamespaceFilterEntry>{})};
}

}  // namespace kelvane::state::globalstate
