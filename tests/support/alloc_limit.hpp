// Allocations through `new` that fail on purpose, in the test's own
// process: a thread that sets a limit sees its next allocation past the
// limit throw std::bad_alloc, once; every other thread allocates as usual.
// Not in a sanitized build, whose allocator is not replaced (kOwnAllocator).
#pragma once

#include <functional>
#include <string>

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

// Runs `step` again and again in a child process (so that a failure that
// ends the process ends only the child): with its first allocation
// failing, then its second, and so on, until a run in which none failed.
// Each failed allocation must come out of the step as std::bad_alloc.
// After each run `check` is asked, with whether an allocation failed,
// about what the run left: 0 when it is right, else a number above 3 that
// ends the sweep. Returns the empty text when every run was right, else
// what went wrong ("exit N" with check's number, or the signal).
std::string sweep_failing_allocations(const std::function<void()>& step, const std::function<int(bool failed)>& check);

}  // namespace testsupport
