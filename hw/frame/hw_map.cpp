#include "frame/hw_map.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

thread_local sigjmp_buf *volatile hw_map_guard = nullptr;

namespace {

struct sigaction bus_before;

void on_bus(int sig, siginfo_t *si, void *uc)
{
    if (sigjmp_buf *jb = hw_map_guard) {
        hw_map_guard = nullptr;
        /* The jump skips the return that would unblock what the delivery
         * blocked (a wrapping handler may block every signal): a SIGBUS
         * still blocked at the next lost page would end the process. */
        pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t *>(uc)->uc_sigmask, nullptr);
        siglongjmp(*jb, 1);
    }
    /* Not ours: whatever handled it before, or the default on the retry. */
    if (bus_before.sa_flags & SA_SIGINFO) {
        bus_before.sa_sigaction(sig, si, uc);
    } else if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) {
        bus_before.sa_handler(sig);
    } else {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &dfl, nullptr);
    }
}

void guard_install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_sigaction = on_bus;
        /* Not blocked in the handler: the jump out leaves the mask as it was. */
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &bus_before);
    });
}

} // namespace

uint8_t *hw_map_file(int fd, size_t len, std::string *why)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        *why = strerror(errno);
        return nullptr;
    }
    if ((uint64_t)sb.st_size < len) {
        *why = "it holds " + std::to_string(sb.st_size) + " of its " + std::to_string(len) + " bytes";
        return nullptr;
    }
    return hw_map_range(fd, 0, len, why);
}

void hw_map_release(uint8_t *map, size_t len)
{
    hw_map_release_range(map, 0, len);
}

namespace {

uint64_t map_slack(uint64_t off)
{
    static const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    return off % page;
}

} // namespace

uint8_t *hw_map_range(int fd, uint64_t off, size_t len, std::string *why)
{
    const uint64_t slack = map_slack(off);
    void *m = mmap(nullptr, len + slack, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, (off_t)(off - slack));
    if (m == MAP_FAILED) {
        *why = strerror(errno);
        return nullptr;
    }
    guard_install();
    return static_cast<uint8_t *>(m) + slack;
}

void hw_map_release_range(uint8_t *at, uint64_t off, size_t len)
{
    if (at) {
        const uint64_t slack = map_slack(off);
        munmap(at - slack, len + slack);
    }
}
