// Room left on the running thread's stack (see stack_room.h).
#include "core/stack_room.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__) || defined(__FreeBSD__)
#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace drevant {

namespace {

// The room kept free below the last level that runs: a quarter of the
// stack, at least what one level needs and at most kMaxReserve.
//
// What one level needs below the check: the member's body with the
// interpreter's frames under it and over the next member's check (a
// re-entry), or its error handling (a log line, the exception raised from
// the engine's). bench/stack_use.py measures it on the engine stand-in: at
// most about 5.5 KB on 3.12 and 5.6 KB on 3.13 (the offline generate with
// its repair; ctypes' own frames above the figures add 1 to 2 KB). Twice
// the worst of that, rounded up, leaves a thread of 32 KiB (the smallest
// the interpreter makes) room to answer a call, as plain Python does there.
constexpr std::size_t kLevelNeed = 16 * 1024;
constexpr std::size_t kMaxReserve = 256 * 1024;

// This thread's stack (stacks grow down on every platform the module builds
// for) and the lowest address a level may start at.
struct Bounds {
    std::uintptr_t low = 0;    // the lowest usable address; 0: unknown
    std::uintptr_t high = 0;   // one past the highest
    std::uintptr_t floor = 0;  // low plus the reserve (or a StackBudget's floor)
    bool known = false;
};

thread_local Bounds t_bounds;

// This thread's stack: its lowest address and size, or false.
bool read_stack(std::uintptr_t &low, std::size_t &size) noexcept {
#if defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__FreeBSD__)
    pthread_attr_init(&attr);
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
#else
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
#endif
        return false;
    }
    void *addr = nullptr;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_destroy(&attr);
    low = reinterpret_cast<std::uintptr_t>(addr);
    return ok && size > 0;
#elif defined(__APPLE__)
    const pthread_t self = pthread_self();
    size = pthread_get_stacksize_np(self);
    low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - size;
    return size > 0;
#elif defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = static_cast<std::uintptr_t>(lo);
    size = static_cast<std::size_t>(hi - lo);
    return size > 0;
#else
    return false;
#endif
}

const Bounds &bounds() noexcept {
    Bounds &b = t_bounds;
    if (!b.known) {
        b.known = true;
        std::uintptr_t low = 0;
        std::size_t size = 0;
        if (read_stack(low, size)) {
            b.low = low;
            b.high = low + size;
            b.floor = low + std::clamp(size / 4, kLevelNeed, kMaxReserve);
        }
    }
    return b;
}

}  // namespace

// The address of the caller's frame (near enough: the frame of this inlined
// function's caller).
inline std::uintptr_t frame_here() noexcept {
#if defined(_MSC_VER)
    volatile char mark = 0;
    return reinterpret_cast<std::uintptr_t>(&mark);
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Whether `here` lies on the stack whose bounds were read for this thread:
// code running on another one (a coroutine's or fiber's stack, made with
// makecontext/swapcontext) has bounds the module does not know.
inline bool on_own_stack(const Bounds &b, std::uintptr_t here) noexcept {
    return here >= b.low && here < b.high;
}

bool stack_has_room() noexcept {
    const Bounds &b = bounds();
    const std::uintptr_t here = frame_here();
    // Off its own stack the check stands aside; the interpreter's own
    // limit still applies.
    return b.floor == 0 || here >= b.floor || !on_own_stack(b, here);
}

std::size_t stack_room() noexcept {
    const Bounds &b = bounds();
    const std::uintptr_t here = frame_here();
    if (b.floor == 0 || !on_own_stack(b, here)) {
        return SIZE_MAX;
    }
    return here > b.floor ? here - b.floor : 0;
}

StackBudget::StackBudget(std::size_t room) noexcept : saved_(bounds().floor) {
    const std::uintptr_t here = frame_here();
    if (saved_ != 0 && room != SIZE_MAX && on_own_stack(t_bounds, here)) {
        t_bounds.floor = std::max(saved_, here > room ? here - room : here);
    }
}

StackBudget::~StackBudget() { t_bounds.floor = saved_; }

}  // namespace drevant
