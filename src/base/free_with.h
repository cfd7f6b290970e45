#pragma once
// An owning pointer released by a C library's free function, e.g. FreeWith<X509, X509_free>.
#include <memory>

namespace base {

template <typename T, void (*F)(T*)>
struct FreeWithDeleter {
  void operator()(T* p) const { F(p); }
};

template <typename T, void (*F)(T*)>
using FreeWith = std::unique_ptr<T, FreeWithDeleter<T, F>>;

}  // namespace base
