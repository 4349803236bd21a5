// Time bounds for tests that must hold on any machine: under a sanitizer,
// on a slow or shared machine, beside other load.
//
// Two kinds of bound appear in the tests, and they are treated differently:
//  - a wait for something that must happen (a reply, a count, a close) only
//    costs time when it fails, so it is made generous with patience();
//  - a bound that is itself the property under test (a stop that must be
//    quick, a timeout that must fire) gets the product's own figure plus a
//    margin for this build and machine, with slack().
// Work whose duration a test must know (where to aim a kill, how long a
// burst of handshakes takes) is measured by the test itself, never assumed.
#pragma once

#include <chrono>
#include <functional>

namespace vemlo::test {

// How many times longer this build takes than an optimised, uninstrumented
// one for the same work. Measured on the project's own suites: ThreadSanitizer
// about 5-10x on the QUIC paths, AddressSanitizer+UBSan about 2-3x. The
// environment variable VEMLO_TEST_TIME_SCALE (a number >= 1) multiplies it
// for a machine known to be much slower than usual.
double time_scale();

// A deadline for waiting on an event that takes about `typical` on an
// unloaded machine: many times that, scaled for this build.
std::chrono::milliseconds patience(std::chrono::milliseconds typical);

// A margin to add to a product's own time figure when a test checks that
// something happens within it: `margin` scaled for this build.
std::chrono::milliseconds slack(std::chrono::milliseconds margin);

// Polls `condition` every 10 ms until it holds or `limit` has passed; the
// last answer counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace vemlo::test
