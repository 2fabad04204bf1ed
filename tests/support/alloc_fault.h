// Makes zero-filled allocations of this process fail on demand.  The test
// executable defines calloc and malloc itself, so the library's calls bind
// to them; the library carries no test hook of its own.  Counted are every
// calloc and the mallocs called from the library's code (it clears small
// blocks itself); a "calloc" below means either.
#pragma once

namespace vek_test {

// The n-th calloc from now on (1 = the next one) returns null; later ones
// succeed again.  0 disarms.
void fail_nth_calloc(long n);

// Callocs counted since the last fail_nth_calloc or reset_calloc_count.
long calloc_count();
void reset_calloc_count();

// Arms the failure for the lifetime of the object.
class CallocFailure {
public:
    explicit CallocFailure(long n) { fail_nth_calloc(n); }
    ~CallocFailure() { fail_nth_calloc(0); }
    CallocFailure(const CallocFailure &) = delete;
    CallocFailure &operator=(const CallocFailure &) = delete;
};

}  // namespace vek_test
