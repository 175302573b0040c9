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

constexpr std::size_t kMinReserve = 64 * 1024;
constexpr std::size_t kMaxReserve = 256 * 1024;

// The lowest usable address of this thread's stack (stacks grow down on every
// platform the module builds for) plus the room to keep above it.
struct Bounds {
    std::uintptr_t floor = 0;  // lowest address plus the reserve; 0: unknown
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
            b.floor = low + std::clamp(size / 4, kMinReserve, kMaxReserve);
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

bool stack_has_room() noexcept {
    const std::uintptr_t floor = bounds().floor;
    return floor == 0 || frame_here() >= floor;
}

std::size_t stack_room() noexcept {
    const std::uintptr_t floor = bounds().floor;
    const std::uintptr_t here = frame_here();
    if (floor == 0) {
        return SIZE_MAX;
    }
    return here > floor ? here - floor : 0;
}

StackBudget::StackBudget(std::size_t room) noexcept : saved_(bounds().floor) {
    const std::uintptr_t here = frame_here();
    if (saved_ != 0 && room != SIZE_MAX) {
        t_bounds.floor = std::max(saved_, here > room ? here - room : here);
    }
}

StackBudget::~StackBudget() { t_bounds.floor = saved_; }

}  // namespace drevant
