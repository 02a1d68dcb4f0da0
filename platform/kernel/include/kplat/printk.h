/* The kernel log, panics, assertions and backtraces. */
#pragma once

#include "kplat/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

/* Appends the text to the kernel log as given: a line ends at "\n", and a new
 * "<n>" prefix ends an unfinished one. Returns the number of bytes formatted. */
int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list ap);

/* Logs "<0>PANIC: " and the text, writes it to stderr and aborts the host. */
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2);

/* Logs one line per frame of the caller's stack: module+offset, and the
 * symbol where it is known. */
void dump_stack(void);

[[noreturn]] void plat_bug(const char *file, int line, const char *func);
/* An assertion that names its source unit and says what broke: logs
 * "BUG: failure at UNIT:LINE/FUNC()! (WHAT)" and stops the host, or hands
 * the failure to the trap a test has set (plat_bug_set_trap). */
[[noreturn]] void plat_bug_named(const char *unit, int line, const char *func, const char *what);
void plat_warn(const char *file, int line, const char *func);
/* The warning line, then the formatted text (when not empty), then the backtrace. */
void plat_warn_fmt(const char *file, int line, const char *func, const char *fmt, ...) __printf(4, 5);

#define BUG() plat_bug(__FILE__, __LINE__, __func__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define WARN_ON(cond) ({ bool __w = !!(cond); if (unlikely(__w)) plat_warn(__FILE__, __LINE__, __func__); __w; })
#define WARN(cond, fmt, ...) ({ bool __w = !!(cond); \
    if (unlikely(__w)) plat_warn_fmt(__FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__); __w; })
#define WARN_ON_ONCE(cond) ({ static bool __warned; bool __w = !!(cond); \
    if (unlikely(__w) && !__warned) { __warned = true; plat_warn(__FILE__, __LINE__, __func__); } __w; })
