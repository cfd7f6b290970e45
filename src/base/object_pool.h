#pragma once
// ObjectPool<T>: a process-wide free list of reusable objects that makes a new one (with the factory it was
// given) when it holds none. Thread-safe: Get and Put may be called from any number of tasks at once. The pool
// neither resets nor clears objects; its users decide when (the BSON pools reset on Get). Objects still in
// the pool when it is destroyed are freed.
#include <array>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace base {

template <typename T>
class ObjectPool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  explicit ObjectPool(Factory make = [] { return std::make_unique<T>(); }) : make_(std::move(make)) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // Takes an object out of the pool, or makes a new one when the pool is empty. Never null.
  std::unique_ptr<T> Get() {
    Shard& home = shardOfThisThread();
    {
      MutexLock lock(home.mu);
      if (!home.free.empty()) {
        std::unique_ptr<T> obj = std::move(home.free.back());
        home.free.pop_back();
        return obj;
      }
    }
    // The home shard is empty: take from another one before making a new object.
    for (Shard& other : shards_) {
      if (&other == &home) continue;
      MutexLock lock(other.mu);
      if (!other.free.empty()) {
        std::unique_ptr<T> obj = std::move(other.free.back());
        other.free.pop_back();
        return obj;
      }
    }
    return make_();
  }

  // Gives an object back; a null pointer is ignored.
  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    Shard& home = shardOfThisThread();
    MutexLock lock(home.mu);
    home.free.push_back(std::move(obj));
  }

 private:
  // Several locked free lists, picked by thread, so that tasks that take and give back on their own thread
  // rarely meet on one lock.
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    Mutex mu;
    std::vector<std::unique_ptr<T>> free GUARDED_BY(mu);
  };

  Shard& shardOfThisThread() {
    size_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return shards_[(h ^ (h >> 17)) % kShards];
  }

  Factory make_;
  std::array<Shard, kShards> shards_;
};

}  // namespace base
