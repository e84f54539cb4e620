#pragma once
// Lock discipline of the finger-vein library.
//  - deviceLock(): serialises every call that talks to the reader (the device exports and
//    the capture); held only for the duration of one such call.
//  - algorithmLock(): serialises the algorithm operations (feature extraction, matching,
//    containers, enrolment, authentication, offline operations), whose work buffers are
//    shared library state.
// Order: an operation that needs both takes algorithmLock() first, then deviceLock() (the
// capture does that inside); never the other way round.
#include <mutex>

namespace digivas {

std::recursive_mutex& deviceLock();
std::recursive_mutex& algorithmLock();

}  // namespace digivas
