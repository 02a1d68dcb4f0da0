/* Log lines, debug controls and their rings, drive letters, freeze and
 * assertions: the logging every kernel component of the system goes through. */
#pragma once

#include <atomic>
#include <cstdio>

#include "kplat/kernel.h"
#include "diagnostic/vreg.h"

#define PXMDEBUG_MAX_DBUFS 8
#define PXMDEBUG_DBUF_PAGE_SIZE 4096
#define PXMDEBUG_DBUF_MAX_PAGES 1024
#define PXMDEBUG_DBUF_LINE_SIZE 128
#define PXMDEBUG_NAME_LEN 63
#define PXMDEBUG_PREFIX_LEN 32
#define PXMDEBUG_ID_VERSION 75994
#define PXMDEBUG_FREEZE_MSGNO 0xffff
#define PXMDEBUG_DRIVE_LETTERS 26

struct pxmdebug_dbuf_page {
    char *page;
    s64 ts_sec;
    s64 ts_nsec;
};

struct pxmdebug_dbuf {
    struct pxmdebug_dbuf_page pages[PXMDEBUG_DBUF_MAX_PAGES];
    /* Grows by line_size per log call and wraps freely; an offset is always
     * taken modulo size, so reservation needs no lock. */
    std::atomic<s32> write_off;
    std::atomic<s32> size;          /* 0: slot free, nothing is copied */
    s32 line_size;
    s32 npages;
    s32 read_start;
    /* Log calls copying into the pages now; removal waits for them. */
    std::atomic<s32> copiers;
};

struct pxmdebug_ctrl {
    s32 severity;
    s32 instance;
    s32 feature_id;
    u32 catmask;
    struct semaphore reg_sem;
    struct list_head reg_list;
    char prefix[PXMDEBUG_PREFIX_LEN];
    char pci_text[16];
    struct pxmdebug_dbuf *dbufs[PXMDEBUG_MAX_DBUFS];
    u8 pci_addr[4];                 /* domain, bus, slot, function */
    u32 id_version;
    atomic_t refcount;
    char name[PXMDEBUG_NAME_LEN];
    struct list_head link;
    struct vreg regs[PXMDEBUG_MAX_DBUFS];
};

/* The registry of controls. */
struct pxm_state {
    struct list_head ctrl_list;
    spinlock_t lock;
    struct vreg ctrl_reg;           /* the register "ctrl" */
    struct pxmdebug_ctrl *debug;    /* the base module's own control */
};

extern "C" ZTC_EXPORT int default_severity;

/* snprintf that returns what it wrote, so pieces can be appended to a
 * bounded buffer one after another. */
static inline __printf(3, 4) int pxm_scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    if (!size)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    return (size_t)n >= size ? (int)(size - 1) : n;
}

/* ---- Log call ----------------------------------------------------------- */

/* A stable 16-bit message number from the format text, so a message keeps its
 * number as long as its text stays. 0xffff belongs to the freeze line. */
consteval u16 pxm_msgno(const char *fmt)
{
    u32 h = 2166136261u;
    for (const char *p = fmt; *p; ++p)
        h = (h ^ (u8)*p) * 16777619u;
    u16 n = (u16)(h ^ (h >> 16));
    return n == PXMDEBUG_FREEZE_MSGNO ? (u16)(n - 1) : n;
}

static inline u64 pxmdebug_msg_id(const struct pxmdebug_ctrl *ctrl, int sev, u32 cat, u32 num)
{
    u64 inst = ctrl ? (u8)ctrl->instance : 0;
    u64 feat = ctrl ? (u8)ctrl->feature_id : 0;
    return inst << 56 | (u64)(u8)cat << 32 | (u64)(u16)num << 16 | feat << 8 | (u8)sev;
}

/* The threshold test every call site makes before anything else. */
static inline int pxmdebug_filter(const struct pxmdebug_ctrl *ctrl, int sev, u32 cat)
{
    int threshold = ctrl ? ctrl->severity : default_severity;
    u32 mask = ctrl ? ctrl->catmask : 0xff;
    return threshold >= sev && (!cat || (mask & cat));
}

/* Prints the line when print is set and copies the message text into the
 * control's log ring when it has one. */
ZTC_EXPORT void pxmdebug_log(struct pxmdebug_ctrl *ctrl, int print, int sev, char letter, u32 cat, u32 num,
                             const char *prefix, const char *fmt, ...) __printf(8, 9);

#define PXMDEBUG_LOG(ctrl, sev, letter, cat, num, prefix, fmt, ...)                                    \
    do {                                                                                                \
        struct pxmdebug_ctrl *__pxc = (ctrl);                                                           \
        int __pxp = pxmdebug_filter(__pxc, (sev), (cat));                                               \
        if (__pxp || (__pxc && __pxc->dbufs[0]->size.load(std::memory_order_relaxed)))                  \
            pxmdebug_log(__pxc, __pxp, (sev), (letter), (cat), (num), (prefix), fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define PXM_LOG(ctrl, sev, letter, cat, prefix, fmt, ...) \
    PXMDEBUG_LOG(ctrl, sev, letter, cat, pxm_msgno(fmt), prefix, fmt __VA_OPT__(, ) __VA_ARGS__)

#define PXM_ALERT(ctrl, fmt, ...) PXM_LOG(ctrl, 1, 'A', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PXM_CRIT(ctrl, fmt, ...) PXM_LOG(ctrl, 2, 'C', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PXM_ERR(ctrl, fmt, ...) PXM_LOG(ctrl, 3, 'E', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)
/* Important information: printed whenever errors are. */
#define PXM_IMP(ctrl, fmt, ...) PXM_LOG(ctrl, 3, 'I', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PXM_WARN(ctrl, fmt, ...) PXM_LOG(ctrl, 4, 'W', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PXM_INFO(ctrl, fmt, ...) PXM_LOG(ctrl, 6, 'I', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PXM_DBG(ctrl, fmt, ...) PXM_LOG(ctrl, 7, 'D', 0, "", fmt __VA_OPT__(, ) __VA_ARGS__)

/* ---- Freeze, assertion, warning ---------------------------------------- */

/* Logs a backtrace and the frozen-state line with the cause behind it, then
 * parks the calling thread for good. power_cycle picks the ending that asks
 * for a power cycle instead of a new card. */
[[noreturn]] ZTC_EXPORT void pxmdebug_freeze(struct pxmdebug_ctrl *ctrl, int power_cycle, const char *fmt, ...)
    __printf(3, 4);

/* The platform's BUG and WARN lines already carry the "(inside vmklinux)"
 * the product's assertion and warning print. */
#define PXM_ASSERT(cond) BUG_ON(!(cond))
#define PXM_WARN_ON(cond) WARN_ON(cond)

/* ---- Controls ------------------------------------------------------------ */

ZTC_EXPORT int pxmdebug_register(const char *name, s32 feature_id, u32 severity, u32 instance,
                                 struct pxmdebug_ctrl **out, const char *prefix);
ZTC_EXPORT int pxmdebug_register_two(struct pxmdebug_ctrl **out, const char *name, s32 feature_id, u32 severity,
                                     u32 instance, const char *prefix, const u8 *pci_addr);
int pxmdebug_register_impl(struct pxmdebug_ctrl **out, const char *name, s32 feature_id, u32 severity,
                           u32 instance, const char *prefix, const u8 *pci_addr);
ZTC_EXPORT int pxmdebug_unregister(struct pxmdebug_ctrl *ctrl);
/* The control with its refcount raised, or NULL; the caller drops it. */
struct pxmdebug_ctrl *pxmdebug_name_to_ctrl(const char *name);
int pxmdebug_dir(char *buf, size_t size);

/* ---- Rings --------------------------------------------------------------- */

ZTC_EXPORT int pxmdebug_init_dbuf(struct pxmdebug_ctrl *ctrl, int size, const char *name, int *idx);
ZTC_EXPORT int pxmdebug_init_dbuf_with_line_sz(struct pxmdebug_ctrl *ctrl, int size, int line_size,
                                               const char *name, int *idx);
ZTC_EXPORT void pxmdebug_deinit_dbuf(struct pxmdebug_ctrl *ctrl, int idx);
/* Copies one line into ring idx as a log call copies into "dbuf"; nothing
 * when the ring is not set up. */
ZTC_EXPORT void pxmdebug_dbuf_printf(struct pxmdebug_ctrl *ctrl, int idx, const char *fmt, ...) __printf(3, 4);
/* Show hook of a ring's register file; the file's priv is the ring. */
int rd_rbuf(struct seq_file *s, struct vreg *r, s64 *pos);

/* ---- The register "ctrl" ------------------------------------------------- */

int rhook_debug_reg(struct vreg *r, char *buf, size_t len);
int whook_debug_reg(struct vreg *r, u64 val, const char *buf, size_t len);

/* ---- Drive letters --------------------------------------------------------- */

ZTC_EXPORT int pxmdebug_get_boot_drive_name(const char *req, char *out);
ZTC_EXPORT void pxmdebug_put_boot_drive_name(const char *name);

/* ---- Submodule "ztcdebug" -------------------------------------------------- */

int pxmdebug_init(void);
void pxmdebug_exit(void);

/* Inside the base module only. */
extern struct pxm_state pxm_st;
extern u32 advanced;
extern u32 debug_lock_value;
extern const char *const pxmdebug_sev_name[8];
static inline bool pxmdebug_lock_open(void) { return advanced == debug_lock_value; }
