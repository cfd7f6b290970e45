#pragma once
// How much freed memory the C library's allocator keeps for itself. Left to itself, it raises its thresholds
// after the first large block is freed and then keeps tens of megabytes free in each of its arenas (eight per
// core): a process that handles large blocks now and then (the copy's cursor replies and their decompressed
// copies, a large request body) would keep its peak for the rest of its life. Both calls are process-wide, safe
// from any thread and harmless to repeat; where the allocator is not glibc's they do nothing.
namespace base {

// Keeps the allocator to one arena per core, maps blocks of a mebibyte or more on their own (unmapped when
// freed) and has an arena give back free memory at its top beyond a few mebibytes. Takes effect once, on the
// first call.
void LimitAllocatorRetention();
// Gives what the allocator holds free, in every arena, back to the system.
void ReturnFreedMemory();

}  // namespace base
