#pragma once
// Search indexes: createSearchIndexes, updateSearchIndex and dropSearchIndex record them on their collection,
// and the $listSearchIndexes stage lists them. An index is reported ready at once; nothing searches with it.
// Thread-safe through the Backend.
#include <memory>
#include <string_view>
#include <vector>

#include "testing/quarnsim/commands/commands.h"

namespace quarnsim::commands {

void RegisterSearchIndexCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend);

// The entries of the collection's search indexes ({id, name, type, status, queryable, latestDefinition}),
// those the stage argument ({name?, id?}) selects; none for a missing collection.
base::Result<std::vector<storage::Value>> ListSearchIndexes(Backend& b, std::string_view db, std::string_view coll,
                                                            const storage::Value& stageArg);

}  // namespace quarnsim::commands
