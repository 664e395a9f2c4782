#pragma once
// Cases of one test that are independent of each other, run side by side:
// a table of end-to-end runs takes the time of its slowest lanes rather than
// the sum of its cases.

#include <cstddef>
#include <functional>

namespace testsupport {

// Calls body(0) .. body(count - 1), at most `lanes` at a time (by default
// default_lanes()), each on a thread of its own; returns once every call has.
// Each case must keep to its own sandbox and files. The first exception a
// call throws is thrown again here, after the others are done.
void for_each_concurrently(std::size_t count, const std::function<void(std::size_t)>& body,
                           std::size_t lanes = 0);

// Four, or the cores this process may run on if fewer: four runs at once
// leave a shared fake registry (eight workers or more) room for the second
// connection a run may open.
std::size_t default_lanes();

}  // namespace testsupport
