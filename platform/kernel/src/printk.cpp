/* The kernel log: one per process, text kept exactly as the caller formatted
 * it. Completed lines stay in memory and go through to the dmesg file. */
#include "internal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <regex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kplat/host.h"
#include "kplat/printk.h"

namespace {

// One process-wide log; mu guards all the fields, and the _locked helpers expect the caller to
// hold it.
struct dmesg_state {
    std::mutex mu;
    std::condition_variable cv;     /* a line was completed */
    // Text since the last newline. Readers search lines only, so an unfinished line stays
    // invisible to them until finish_line_locked moves it over.
    std::string partial;
    std::vector<std::string> lines;
    unsigned long cleared = 0;      /* count of clears, for waiters */
    FILE *file = nullptr;
};

dmesg_state &dm()
{
    // Allocated once and never deleted, so threads and static destructors that log during process
    // exit still find it.
    static auto *d = new dmesg_state;
    return *d;
}

void finish_line_locked(dmesg_state &d)
{
    if (d.file) {
        fwrite(d.partial.data(), 1, d.partial.size(), d.file);
        fputc('\n', d.file);
        fflush(d.file);
    }
    d.lines.push_back(std::move(d.partial));
    // A moved-from string is valid but its content is unspecified, so it is emptied explicitly
    // before the next line starts.
    d.partial.clear();
    d.cv.notify_all();
}

bool starts_with_level(const char *s, size_t n)
{
    return n >= 3 && s[0] == '<' && s[1] >= '0' && s[1] <= '9' && s[2] == '>';
}

// Splits text at newlines, keeping an unterminated tail in partial for the next call. A level
// marker at the start of the chunk closes an open line first: "a" followed by "<4>b\n" gives the
// lines "a" and "<4>b". Markers further inside the chunk are kept as plain text.
void append_locked(dmesg_state &d, const char *s, size_t n)
{
    if (!d.partial.empty() && starts_with_level(s, n))
        finish_line_locked(d);
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\n')
            finish_line_locked(d);
        else
            d.partial.push_back(s[i]);
    }
}

std::string format(const char *fmt, va_list ap)
{
    char small[512];
    va_list ap2;
    // The first pass uses up its argument list, so it runs on a copy and leaves ap for a possible
    // second pass.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof(small), fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return std::string();
    // The count excludes the terminator: 511 characters fit the buffer, while 512 would be cut and
    // take the heap path.
    if ((size_t)n < sizeof(small))
        return std::string(small, (size_t)n);
    // One byte more than the text, because vsnprintf needs room for its terminator; the resize
    // then drops it.
    std::string big((size_t)n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize((size_t)n);
    return big;
}

} // namespace

int vprintk(const char *fmt, va_list ap)
{
    // Formatted before the lock is taken, so mu covers only the append and one call's text goes in
    // unbroken.
    std::string text = format(fmt, ap);
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    append_locked(d, text.data(), text.size());
    return (int)text.size();
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void plat_dmesg_end_line(void)
{
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.partial.empty())
        finish_line_locked(d);
}

void plat_dmesg_flush(void)
{
    plat_dmesg_end_line();
}

void plat_dmesg_set_file(const std::string &path)
{
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    // Closed under mu, so no writer can be using the old stream. An empty path just ends file
    // logging.
    if (d.file)
        fclose(d.file);
    d.file = nullptr;
    if (!path.empty()) {
        d.file = fopen(path.c_str(), "a");
        if (!d.file)
            fprintf(stderr, "kernel log: cannot open %s: %s\n", path.c_str(), strerror(errno));
    }
}

std::vector<std::string> plat_dmesg_lines(void)
{
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    return d.lines;
}

void plat_dmesg_clear(void)
{
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    d.lines.clear();
    d.partial.clear();
    // Waiters keep an index into lines. The size alone would not reveal a clear if the log had
    // already grown past that index again.
    d.cleared++;
}

bool plat_dmesg_has(const std::string &text)
{
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    for (const auto &l : d.lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Waits for a completed line that matches, counting lines already in the log. A pattern that does
// not compile gives false at once, and a negative timeout acts as zero, which still scans once.
bool plat_dmesg_wait(const std::string &regex, int timeout_ms)
{
    regex_t re;
    if (regcomp(&re, regex.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    dmesg_state &d = dm();
    // Host steady time, not the kernel clock, so the timeout runs on even when kernel time stands
    // still.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    bool found = false;
    std::unique_lock<std::mutex> lk(d.mu);
    // Index of the first line not yet tested, so each wake looks only at new lines.
    size_t next = 0;
    unsigned long cleared = d.cleared;
    for (;;) {
        if (cleared != d.cleared) {
            cleared = d.cleared;
            next = 0;
        }
        for (; next < d.lines.size(); next++) {
            if (regexec(&re, d.lines[next].c_str(), 0, nullptr, 0) == 0) {
                found = true;
                break;
            }
        }
        if (found || d.cv.wait_until(lk, until) == std::cv_status::timeout) {
            if (!found) {
                // Lines may have been completed while the timed-out wait was taking the mutex
                // back, so the rest gets a last look.
                for (; next < d.lines.size(); next++)
                    if (regexec(&re, d.lines[next].c_str(), 0, nullptr, 0) == 0) {
                        found = true;
                        break;
                    }
            }
            break;
        }
    }
    lk.unlock();
    regfree(&re);
    return found;
}

// Logs the message, repeats it on stderr and aborts, so it does not return.
void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    std::string line = "<0>PANIC: " + text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    {
        dmesg_state &d = dm();
        std::lock_guard<std::mutex> lk(d.mu);
        if (!d.partial.empty())
            finish_line_locked(d);
        append_locked(d, line.data(), line.size());
        if (d.file)
            fflush(d.file);
    }
    fputs(line.c_str(), stderr);
    fflush(stderr);
    abort();
}

void dump_stack(void)
{
    void *frames[64];
    int n = backtrace(frames, 64);
    std::string out = KERN_WARNING "Call Trace:\n";
    /* Frame 0 is this function. */
    for (int i = 1; i < n; i++) {
        Dl_info info;
        char buf[512];
        if (!dladdr(frames[i], &info) || !info.dli_fname) {
            snprintf(buf, sizeof(buf), KERN_WARNING " [%p]\n", frames[i]);
            out += buf;
            continue;
        }
        const char *base = strrchr(info.dli_fname, '/');
        base = base ? base + 1 : info.dli_fname;
        if (!*base)
            base = "?";
        // The offset is from the load base of the object file, not from the symbol, so it does not
        // change with the address the object was loaded at.
        unsigned long off = (unsigned long)((uintptr_t)frames[i] - (uintptr_t)info.dli_fbase);
        if (info.dli_sname) {
            int status = 0;
            char *dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            snprintf(buf, sizeof(buf), KERN_WARNING " %s+0x%lx (%s)\n", base, off,
                     status == 0 && dem ? dem : info.dli_sname);
            // The demangler returns a malloc'd string, or null on failure, which free accepts.
            free(dem);
        } else {
            snprintf(buf, sizeof(buf), KERN_WARNING " %s+0x%lx\n", base, off);
        }
        out += buf;
    }
    /* One append, so the frames are not interleaved with other threads' lines. */
    dmesg_state &d = dm();
    std::lock_guard<std::mutex> lk(d.mu);
    append_locked(d, out.data(), out.size());
}

static std::atomic<plat_bug_trap_fn> bug_trap{nullptr};

void plat_bug_set_trap(plat_bug_trap_fn trap)
{
    bug_trap = trap;
}

void plat_bug_named(const char *unit, int line, const char *func, const char *what)
{
    // The report has no level marker, so append_locked would otherwise glue it to a pending
    // partial line.
    plat_dmesg_end_line();
    printk("BUG: failure at %s:%d/%s()! (%s)\n", unit, line, func, what);
    // The trap sees the failure after it is logged. If it returns, the panic below still ends the
    // process.
    if (plat_bug_trap_fn trap = bug_trap.load())
        trap(unit, line, func, what);
    panic("BUG: failure at %s:%d/%s()!", unit, line, func);
}

void plat_bug(const char *file, int line, const char *func)
{
    plat_bug_named(file, line, func, "inside vmklinux");
}

static void warn_line(const char *file, int line, const char *func)
{
    plat_dmesg_end_line();
    printk("WARNING: at %s:%d/%s() (%s)\n", file, line, func, "inside vmklinux");
}

void plat_warn(const char *file, int line, const char *func)
{
    warn_line(file, line, func);
    dump_stack();
}

void plat_warn_fmt(const char *file, int line, const char *func, const char *fmt, ...)
{
    warn_line(file, line, func);
    // The caller's message is optional; null or empty leaves only the warning line and the trace.
    if (fmt && *fmt) {
        va_list ap;
        va_start(ap, fmt);
        vprintk(fmt, ap);
        va_end(ap);
    }
    dump_stack();
}
