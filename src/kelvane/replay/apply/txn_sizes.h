#pragma once
// TxnSizes: how many events each destination transaction of the CRUD appliers wrote, counted over the whole
// process. The transactions' fixed round trips (the last-write entries' read and write, the commit) are paid
// per transaction, so this distribution is what the replay's cost per event follows; the benchmarks report it.
// Lock-free: one relaxed increment per committed transaction.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelvane::replay::apply {

class TxnSizes {
 public:
  // Sizes 0 to kOverflow - 1 have a bucket each; larger ones share the last.
  static constexpr size_t kOverflow = 64;
  using Counts = std::array<uint64_t, kOverflow + 1>;

  // Counts one committed transaction that wrote this many events.
  static void Record(size_t events) {
    buckets()[events < kOverflow ? events : kOverflow].fetch_add(1, std::memory_order_relaxed);
  }
  // The counts so far; the difference of two snapshots is what happened between them.
  static Counts Snapshot() {
    Counts out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = buckets()[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  static std::array<std::atomic<uint64_t>, kOverflow + 1>& buckets() {
    static std::array<std::atomic<uint64_t>, kOverflow + 1> b{};
    return b;
  }
};

}  // namespace kelvane::replay::apply
