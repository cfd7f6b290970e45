#pragma once
// PartitionPhase: how far the copy of one partition has come, stored as its text. Plain values.
#include <string>

namespace kelvane::copy::partitions {

using PartitionPhase = std::string;
// Created; nothing copied.
inline const PartitionPhase PartitionNotStarted = "not started";
// A copier started the range; a restart deletes what it left on the destination before copying again.
inline const PartitionPhase PartitionInProgress = "in progress";
inline const PartitionPhase PartitionDone = "done";
// In-memory partitions of a size check; never stored.
inline const PartitionPhase PartitionDummy = "dummy";

}  // namespace kelvane::copy::partitions
