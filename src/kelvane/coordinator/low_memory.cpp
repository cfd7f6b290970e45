/*
 * Warns when the machine has less than 10 GiB of physical memory; it never stops the start.
 */
#include "kelvane/coordinator/low_memory.h"

#include <unistd.h>

#include <cmath>

namespace kelvane {

namespace {

constexpr uint64_t kMinimumMemoryBytes = uint64_t{10} << 30;
constexpr int kMinimumMemoryGB = 10;

}  // namespace

void warnAboutLowMemory(const logger::Logger& log, uint64_t totalMemoryBytes) {
  if (totalMemoryBytes >= kMinimumMemoryBytes) return;
  // Rounded for display only, as the test above compares bytes: 7.6 GiB is logged as 8.
  auto gib = static_cast<uint64_t>(std::llround(static_cast<double>(totalMemoryBytes) / double(uint64_t{1} << 30)));
  log.Warn()
      .Uint64("totalRAMGB", gib)
      .Msgf("At least {} GB of RAM should be available to run kelvane.", kMinimumMemoryGB);
}

uint64_t totalPhysicalMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; 0 stands for an unknown size, for which the caller gives no
  // warning.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

void warnAboutLowMemory(const logger::Logger& log) {
  const uint64_t total = totalPhysicalMemoryBytes();
  if (total == 0) return;
  warnAboutLowMemory(log, total);
}

}  // namespace kelvane
