// Room left on the running thread's stack (plain C++, no Python).
//
// A member body runs at every level of a re-entry (an engine that calls back
// into a recognizer from inside its generate), and each level takes C stack:
// the module's frames and the interpreter's between them. The interpreter's
// own limit counts levels, not bytes, so on a small thread stack (or on 3.13's
// higher C limit) the stack can run out first. The binding layer asks here
// before each body and refuses a level that would leave too little room.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drevant {

// Whether this thread's stack has more room left below the caller's frame
// than the reserve kept free on it: a quarter of the stack, at least what
// one level of a re-entry needs (measured, see stack_room.cpp) and at most
// 256 KiB. The thread's stack bounds are found once per thread; a thread
// whose bounds cannot be read, and a frame outside them (on a coroutine's or
// a fiber's own stack), always have room.
bool stack_has_room() noexcept;

// The bytes this thread may still use below the caller's frame before it
// reaches the reserve (0 when there are none); SIZE_MAX when its bounds are
// unknown or the frame lies outside them.
std::size_t stack_room() noexcept;

// While it lives, the thread may use at most `room` bytes below the frame
// that made it (and never more than its own stack allows): an engine thread
// runs a call with the room its caller had, so that a re-entry goes as deep
// there as on the caller's own thread, and what it leaves (a chain of
// exceptions and frames) is no deeper than the caller can let go of.
class StackBudget {
public:
    explicit StackBudget(std::size_t room) noexcept;
    ~StackBudget();
    StackBudget(const StackBudget &) = delete;
    StackBudget &operator=(const StackBudget &) = delete;

private:
    std::uintptr_t saved_;
};

}  // namespace drevant
