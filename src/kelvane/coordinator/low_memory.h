#pragma once
// The start-up warning about a host with too little memory for a migration. Thread-safe.
#include <cstdint>

#include "kelvane/log/logger/logger.h"

namespace kelvane {

// The host's total physical memory in bytes; 0 when the system does not say.
uint64_t totalPhysicalMemoryBytes();

// Warns when the host has less than 10 GiB of memory.
void warnAboutLowMemory(const logger::Logger& log);
void warnAboutLowMemory(const logger::Logger& log, uint64_t totalMemoryBytes);

}  // namespace kelvane
