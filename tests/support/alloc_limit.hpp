// Allocations through `new` that fail on purpose, in the test's own
// process: a thread that sets a limit sees its next allocation past the
// limit throw std::bad_alloc, once; every other thread allocates as usual.
// Not in a sanitized build, whose allocator is not replaced (kOwnAllocator).
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kOwnAllocator = false;
#else
inline constexpr bool kOwnAllocator = true;
#endif

// The calling thread's next `allowed` allocations succeed and the one after
// fails. Clears what allocation_failed() says.
void limit_allocations(long allowed);

// No limit from here on; allocation_failed() still says what happened.
void lift_allocation_limit();

// Whether an allocation of this thread failed since limit_allocations.
bool allocation_failed();

}  // namespace testsupport
