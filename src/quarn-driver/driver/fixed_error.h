#pragma once
// Defines an accessor for a fixed error value of the driver: one shared identity made on first use, compared
// with base::Is. Thread-safe (function-local static).
#include "base/error.h"

#define KL_FIXED_ERROR(name, text)                     \
  const base::Error& name() {                          \
    static const base::Error e = base::NewError(text); \
    return e;                                          \
  }
