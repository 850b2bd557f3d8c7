#include "platform/coro/coro.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace coro {

namespace {

// Deep enough for a handler with its JSON and libpq calls; the sanitizer
// and unoptimised builds need far more stack per frame.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr std::size_t kStackSize = 512 * 1024;
#else
constexpr std::size_t kStackSize = 128 * 1024;
#endif
constexpr std::size_t kKeptStacks = 64;  // per thread

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

struct Cache {
    std::vector<void*> free;  // the lowest address of each mapping (its guard page)
    ~Cache() {
        for (void* p : free) ::munmap(p, kStackSize + pageSize());
    }
};
thread_local Cache cache;

}  // namespace

std::size_t StackSize() { return kStackSize; }

boost::context::stack_context StackAllocator::allocate() {
    void* base = nullptr;
    if (!cache.free.empty()) {
        base = cache.free.back();
        cache.free.pop_back();
    } else {
        base = ::mmap(nullptr, kStackSize + pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base, pageSize(), PROT_NONE);  // overflow faults instead of corrupting
    }
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(base) + pageSize() + kStackSize;  // stacks grow down
    return sc;
}

void StackAllocator::deallocate(boost::context::stack_context& sc) noexcept {
    void* base = static_cast<char*>(sc.sp) - kStackSize - pageSize();
    if (cache.free.size() < kKeptStacks) {
        cache.free.push_back(base);
        return;
    }
    ::munmap(base, kStackSize + pageSize());
}

void LetOthersRun() {
    if (Current() != nullptr) Await([](Yield& y) { asio::post(y.get_executor(), y); });
}

}  // namespace coro

#if defined(BOOST_USE_UCONTEXT)
// The sanitizer build switches stacks with ucontext (which carries the
// AddressSanitizer annotations); the system library is built for fcontext
// and lacks the per-thread record of the running fiber, defined here as
// Boost.Context defines it.
namespace boost::context::detail {

thread_local fiber_activation_record* fib_current_rec;
thread_local static std::size_t counter;

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (0 == counter++) fib_current_rec = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (0 == --counter) delete fib_current_rec;
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local static fiber_activation_record_initializer initializer;
    return fib_current_rec;
}

}  // namespace boost::context::detail
#endif

#if defined(BOOST_USE_UCONTEXT) && defined(__SANITIZE_ADDRESS__)
// AddressSanitizer warns once per process, at the first swapcontext, that
// it cannot follow such switches by itself; Boost.Context tells it about
// every switch (BOOST_USE_ASAN), so the warning does not apply. It would
// be the one line of the process log without a time stamp: the first
// switch is made here, at start-up, with stderr pointed at /dev/null.
#include <fcntl.h>
#include <ucontext.h>

#include <sanitizer/common_interface_defs.h>

namespace {

ucontext_t primeMain;
ucontext_t primeSide;

void primeSwitchBack() {
    // The bounds of the stack switched from, given back on the way there.
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    __sanitizer_start_switch_fiber(nullptr, bottom, size);
    ::swapcontext(&primeSide, &primeMain);
}

[[maybe_unused]] const bool primed = [] {
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) {
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
        return false;
    }
    ::dup2(null, 2);
    static char stack[64 * 1024];
    ::getcontext(&primeSide);
    primeSide.uc_stack.ss_sp = stack;
    primeSide.uc_stack.ss_size = sizeof stack;
    primeSide.uc_link = nullptr;
    ::makecontext(&primeSide, primeSwitchBack, 0);
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack, sizeof stack);
    ::swapcontext(&primeMain, &primeSide);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    return true;
}();

}  // namespace
#endif
