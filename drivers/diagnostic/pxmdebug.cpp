/* Log lines, debug controls, rings, drive letters, freeze and the submodule
 * "ztcdebug" that starts the base module's common services. */
#include "diagnostic/pxmdebug.h"

#include <cstdio>

#include "diagnostic/async_event.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxm_mgmt.h"
#include "diagnostic/pxm_timer.h"

extern "C" {
ZTC_EXPORT int default_severity = 3;
}

u32 advanced = 0;
u32 debug_lock_value = 0x6b6c6571;

struct pxm_state pxm_st = {LIST_HEAD_INIT(pxm_st.ctrl_list), __SPIN_LOCK_UNLOCKED(pxm_st.lock), {}, nullptr};

static u64 drive_bitmap;
static DEFINE_SPINLOCK(name_lock);

const char *const pxmdebug_sev_name[8] = {"emergency", "alert", "crit", "err", "warn", "notice", "info", "debug"};

static const char *sev_name(int sev)
{
    return sev >= 0 && sev < 8 ? pxmdebug_sev_name[sev] : "ext";
}

/* A control's severity as it may be set: out of range means the default, and
 * a closed debug lock caps it. */
static int pxmdebug_clamp_severity(u32 sev)
{
    int s = sev >= 8 ? default_severity : (int)sev;
    if (!pxmdebug_lock_open() && s > 5)
        s = 5;
    return s;
}

/* ---- Log call ----------------------------------------------------------- */

#define PXMDEBUG_LINE_MAX 1024

static void pxmdebug_copy_to_ring(struct pxmdebug_dbuf *d, const char *fmt, va_list ap)
{
    /* Counted before size is looked at, so a removal that cleared size
     * either is seen here or waits for this copy. */
    d->copiers.fetch_add(1);
    s32 size = d->size.load();
    if (size) {
        s32 ls = d->line_size;
        u32 off = ((u32)d->write_off.fetch_add(ls, std::memory_order_relaxed) + (u32)ls) & (u32)(size - 1);
        struct pxmdebug_dbuf_page *pg = &d->pages[off / PXMDEBUG_DBUF_PAGE_SIZE];
        struct timespec64 ts;
        char line[PXMDEBUG_DBUF_PAGE_SIZE];

        ktime_get_ts64(&ts);
        WRITE_ONCE(pg->ts_sec, ts.tv_sec);
        WRITE_ONCE(pg->ts_nsec, ts.tv_nsec);
        /* Formatted aside and copied in one go: the line in the ring is
         * never seen half-formatted. */
        memset(line, 0, ls);
        vsnprintf(line, ls, fmt, ap);
        line[ls - 2] = '\n';
        memcpy(pg->page + off % PXMDEBUG_DBUF_PAGE_SIZE, line, ls);
    }
    d->copiers.fetch_sub(1);
}

void pxmdebug_log(struct pxmdebug_ctrl *ctrl, int print, int sev, char letter, u32 cat, u32 num,
                  const char *prefix, const char *fmt, ...)
{
    va_list ap;

    if (ctrl) {
        va_start(ap, fmt);
        pxmdebug_copy_to_ring(ctrl->dbufs[0], fmt, ap);
        va_end(ap);
    }
    if (!print)
        return;

    char line[PXMDEBUG_LINE_MAX];
    int n = pxm_scnprintf(line, sizeof(line), "<%d>ZTC: [%016llx:%c] %s", sev,
                          (unsigned long long)pxmdebug_msg_id(ctrl, sev, cat, num), letter, prefix ? prefix : "");
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof(line) - n, fmt, ap);
    va_end(ap);
    if (m >= (int)(sizeof(line) - n - 1)) {
        line[sizeof(line) - 2] = '\n';  /* a cut line still ends */
    } else if (m >= 0 && (m == 0 || line[n + m - 1] != '\n')) {
        /* Every log call is one whole line, with or without its newline. */
        line[n + m] = '\n';
        line[n + m + 1] = '\0';
    }
    printk("%s", line);
}

/* ---- Freeze -------------------------------------------------------------- */

void pxmdebug_freeze(struct pxmdebug_ctrl *ctrl, int power_cycle, const char *fmt, ...)
{
    char cause[PXMDEBUG_LINE_MAX];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(cause, sizeof(cause), fmt, ap);
    va_end(ap);
    size_t len = strlen(cause);

    dump_stack();
    printk("<3>%s: [%016llx:%s] CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic "
           "information using ztc-diags utility. Then, %s%s%s",
           "ZTC", (unsigned long long)pxmdebug_msg_id(ctrl, 3, 0, PXMDEBUG_FREEZE_MSGNO), "E", (int)current->pid,
           power_cycle ? "power cycle the machine." : "replace this card.", cause,
           len && cause[len - 1] == '\n' ? "" : "\n");
    /* Parked for good; a kernel thread told to stop ends here so that its
     * owner's cleanup still completes. */
    for (;;) {
        if (kthread_should_stop())
            kthread_exit(0);
        schedule_timeout_uninterruptible(500);
    }
}

/* ---- Controls ------------------------------------------------------------ */

/* Stored names are cut to PXMDEBUG_NAME_LEN - 1 characters; a longer name
 * asked for finds the control it was cut to. */
static struct pxmdebug_ctrl *pxmdebug_find_locked(const char *name)
{
    struct pxmdebug_ctrl *c;
    list_for_each_entry(c, &pxm_st.ctrl_list, link)
        if (!strncmp(c->name, name, PXMDEBUG_NAME_LEN - 1))
            return c;
    return nullptr;
}

struct pxmdebug_ctrl *pxmdebug_name_to_ctrl(const char *name)
{
    spin_lock(&pxm_st.lock);
    struct pxmdebug_ctrl *c = pxmdebug_find_locked(name);
    if (c)
        atomic_inc(&c->refcount);
    spin_unlock(&pxm_st.lock);
    return c;
}

static void pxmdebug_free_ctrl(struct pxmdebug_ctrl *ctrl)
{
    for (int i = 0; i < PXMDEBUG_MAX_DBUFS; i++)
        kfree(ctrl->dbufs[i]);
    kfree(ctrl);
}

int pxmdebug_register_impl(struct pxmdebug_ctrl **out, const char *name, s32 feature_id, u32 severity,
                           u32 instance, const char *prefix, const u8 *pci_addr)
{
    if (!name || feature_id < 0)
        return -EINVAL;

    struct pxmdebug_ctrl *old = pxmdebug_name_to_ctrl(name);
    if (old) {
        atomic_dec(&old->refcount);
        return -EINVAL;
    }

    struct pxmdebug_ctrl *ctrl = (struct pxmdebug_ctrl *)kzalloc(sizeof(*ctrl), GFP_KERNEL);
    if (!ctrl)
        return -ENOMEM;
    for (int i = 0; i < PXMDEBUG_MAX_DBUFS; i++) {
        ctrl->dbufs[i] = (struct pxmdebug_dbuf *)kzalloc(sizeof(struct pxmdebug_dbuf), GFP_KERNEL);
        if (!ctrl->dbufs[i]) {
            pxmdebug_free_ctrl(ctrl);
            return -ENOMEM;
        }
    }

    ctrl->severity = pxmdebug_clamp_severity(severity);
    ctrl->catmask = 0xff;
    ctrl->feature_id = feature_id;
    ctrl->instance = (s32)instance;
    ctrl->id_version = PXMDEBUG_ID_VERSION;
    snprintf(ctrl->name, sizeof(ctrl->name), "%s", name);
    snprintf(ctrl->prefix, sizeof(ctrl->prefix), "%s", prefix ? prefix : "ZTC");
    for (size_t n = strlen(ctrl->prefix); n && strchr(" \t\n\r\v\f", ctrl->prefix[n - 1]); n--)
        ctrl->prefix[n - 1] = 0;
    if (pci_addr) {
        memcpy(ctrl->pci_addr, pci_addr, sizeof(ctrl->pci_addr));
        snprintf(ctrl->pci_text, sizeof(ctrl->pci_text), "%04x:%02x:%02x.%x ", pci_addr[0], pci_addr[1],
                 pci_addr[2], pci_addr[3]);
    }
    sema_init(&ctrl->reg_sem, 1);
    INIT_LIST_HEAD(&ctrl->reg_list);
    atomic_set(&ctrl->refcount, 0);

    spin_lock(&pxm_st.lock);
    /* Checked again where it counts: two registrations of one name racing
     * past the lookup above must not both get in. */
    if (pxmdebug_find_locked(ctrl->name)) {
        spin_unlock(&pxm_st.lock);
        pxmdebug_free_ctrl(ctrl);
        return -EINVAL;
    }
    list_add(&ctrl->link, &pxm_st.ctrl_list);
    spin_unlock(&pxm_st.lock);

    *out = ctrl;
    PXM_INFO(pxm_st.debug, "Registered feature %s, id %d, id_version %d\n", ctrl->name, ctrl->feature_id,
             (int)ctrl->id_version);
    return 0;
}

int pxmdebug_register(const char *name, s32 feature_id, u32 severity, u32 instance, struct pxmdebug_ctrl **out,
                      const char *prefix)
{
    return pxmdebug_register_impl(out, name, feature_id, severity, instance, prefix, nullptr);
}

int pxmdebug_register_two(struct pxmdebug_ctrl **out, const char *name, s32 feature_id, u32 severity, u32 instance,
                          const char *prefix, const u8 *pci_addr)
{
    return pxmdebug_register_impl(out, name, feature_id, severity, instance, prefix, pci_addr);
}

int pxmdebug_unregister(struct pxmdebug_ctrl *ctrl)
{
    if (!ctrl)
        return -EINVAL;

    spin_lock(&pxm_st.lock);
    list_del_init(&ctrl->link);
    spin_unlock(&pxm_st.lock);

    int count = atomic_read(&ctrl->refcount);
    if (count) {
        struct vreg *r;
        PXM_ERR(ctrl, "Unregister: Refcount was not zero, ctrl %s count %d\n", ctrl->name, count);
        down(&ctrl->reg_sem);
        list_for_each_entry(r, &ctrl->reg_list, link)
            PXM_ERR(ctrl, "ztcdebug: Parent %s waiting for the release of %s\n", ctrl->name, r->name);
        up(&ctrl->reg_sem);
        while (atomic_read(&ctrl->refcount))
            msleep(40);
    }
    pxmdebug_free_ctrl(ctrl);
    return 0;
}

int pxmdebug_dir(char *buf, size_t size)
{
    struct pxmdebug_ctrl *c;
    int n = 0;

    spin_lock(&pxm_st.lock);
    list_for_each_entry(c, &pxm_st.ctrl_list, link)
        n += pxm_scnprintf(buf + n, size - n, "%s\n", c->name);
    spin_unlock(&pxm_st.lock);
    return n;
}

/* ---- Rings --------------------------------------------------------------- */

/* Frees the slot first, then lets copies already under way finish before
 * their pages go. */
static void pxmdebug_free_pages(struct pxmdebug_dbuf *d)
{
    d->size.store(0);
    while (d->copiers.load())
        cpu_relax();
    for (s32 i = d->npages; i-- > 0;) {
        kfree(d->pages[i].page);
        d->pages[i] = {nullptr, 0, 0};
    }
    d->npages = 0;
}

static int pxmdebug_init_dbuf_internal(struct pxmdebug_ctrl *ctrl, int size, int line_size, const char *name,
                                       int *idx)
{
    int slot = -1;

    *idx = -1;
    if (!strcmp(name, "dbuf")) {
        /* A second log ring would drop the first one's pages on the floor. */
        if (ctrl->dbufs[0]->size.load())
            return -EEXIST;
        slot = 0;
    } else {
        for (int s = 1; s < PXMDEBUG_MAX_DBUFS && slot < 0; s++)
            if (!ctrl->dbufs[s]->size.load())
                slot = s;
    }
    if (slot < 0) {
        PXM_LOG(ctrl, 3, 'E', 4, "", "Max DBUF entries of %d reached for %s.\n", PXMDEBUG_MAX_DBUFS, name);
        return -ENOSPC;
    }
    if (size <= 0 || (size & (size - 1))) {
        PXM_LOG(ctrl, 3, 'E', 4, "", "Inavlid request, the requested size %d is not a power of 2.\n", size);
        return -EINVAL;
    }
    /* Below one page a ring would have no pages at all. */
    u32 npages = (u32)size / PXMDEBUG_DBUF_PAGE_SIZE;
    if (npages == 0 || npages > PXMDEBUG_DBUF_MAX_PAGES) {
        PXM_LOG(ctrl, 3, 'E', 4, "", "Inavlid request, asked for %u buffers, max possible %u.\n", npages,
                (u32)PXMDEBUG_DBUF_MAX_PAGES);
        return -EINVAL;
    }
    /* A line needs room for its newline and terminator. */
    if (line_size < 2 || PXMDEBUG_DBUF_PAGE_SIZE % line_size) {
        PXM_LOG(ctrl, 3, 'E', 4, "", "dbuf line size of %d bytes not aligned at %d byte boundary.\n", line_size,
                PXMDEBUG_DBUF_PAGE_SIZE);
        return -EINVAL;
    }

    struct pxmdebug_dbuf *d = ctrl->dbufs[slot];
    for (u32 i = 0; i < npages; i++) {
        d->pages[i].page = (char *)kzalloc(PXMDEBUG_DBUF_PAGE_SIZE, GFP_KERNEL);
        if (!d->pages[i].page) {
            while (i--) {
                kfree(d->pages[i].page);
                d->pages[i].page = nullptr;
            }
            return -ENOMEM;
        }
    }
    d->npages = (s32)npages;
    d->line_size = line_size;
    d->read_start = 0;
    d->write_off.store(0);
    d->size.store(size);            /* from here on lines are copied */

    /* Linked last: a request may read the ring as soon as the file is. */
    struct vreg *r = &ctrl->regs[slot];
    int rc = init_reg_single2(0, r, name, 0, VREG_READABLE | VREG_MULTIPART, ctrl, d);
    if (rc) {
        pxmdebug_free_pages(d);
        return rc;
    }
    r->seq_show = rd_rbuf;
    r->item_count = size / line_size;
    *idx = slot;
    return 0;
}

void pxmdebug_dbuf_printf(struct pxmdebug_ctrl *ctrl, int idx, const char *fmt, ...)
{
    va_list ap;

    if (!ctrl || idx < 0 || idx >= PXMDEBUG_MAX_DBUFS)
        return;
    va_start(ap, fmt);
    pxmdebug_copy_to_ring(ctrl->dbufs[idx], fmt, ap);
    va_end(ap);
}

int pxmdebug_init_dbuf(struct pxmdebug_ctrl *ctrl, int size, const char *name, int *idx)
{
    return pxmdebug_init_dbuf_internal(ctrl, size, PXMDEBUG_DBUF_LINE_SIZE, name, idx);
}

int pxmdebug_init_dbuf_with_line_sz(struct pxmdebug_ctrl *ctrl, int size, int line_size, const char *name,
                                    int *idx)
{
    return pxmdebug_init_dbuf_internal(ctrl, size, line_size, name, idx);
}

void pxmdebug_deinit_dbuf(struct pxmdebug_ctrl *ctrl, int idx)
{
    if (idx < 0 || idx >= PXMDEBUG_MAX_DBUFS)
        return;
    struct pxmdebug_dbuf *d = ctrl->dbufs[idx];
    if (!d->size.load())
        return;

    /* The file first: a request reading the ring finishes before the pages
     * go. */
    cleanup_some_registers2(&ctrl->regs[idx], 1);
    pxmdebug_free_pages(d);
}

int rd_rbuf(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct pxmdebug_dbuf *d = (struct pxmdebug_dbuf *)r->priv;
    u32 size = (u32)d->size.load();
    u32 ls = (u32)d->line_size;

    if (*pos == 0)
        d->read_start = (s32)((u32)d->write_off.load() + 4 * ls);
    u32 off = ((u32)d->read_start + (u32)*pos * ls) & (size - 1);
    struct pxmdebug_dbuf_page *pg = &d->pages[off / PXMDEBUG_DBUF_PAGE_SIZE];
    char *line = pg->page + off % PXMDEBUG_DBUF_PAGE_SIZE;

    line[ls - 1] = 0;
    if (!line[0])
        seq_printf(s, "%s", line);
    else
        seq_printf(s, "%lu %s", (unsigned long)(pg->ts_sec * 1000000 + pg->ts_nsec / 1000), line);
    return 0;
}

/* ---- The register "ctrl" ------------------------------------------------- */

int rhook_debug_reg(struct vreg *r, char *buf, size_t len)
{
    struct pxmdebug_ctrl *c;
    int n = 0;

    (void)r;
    spin_lock(&pxm_st.lock);
    n += pxm_scnprintf(buf + n, len - n, "default: %d (%s)", default_severity, sev_name(default_severity));
    n += pxm_scnprintf(buf + n, len - n, " advanced: %s\n", pxmdebug_lock_open() ? "yes" : "no");
    n += pxm_scnprintf(buf + n, len - n, "id version %-16s %-8s %-8s\t%s\n", "name", "catmask", "sev", "ref");
    n += pxm_scnprintf(buf + n, len - n, "-- ------- ---------------- -------- ----------\t---\n");
    list_for_each_entry(c, &pxm_st.ctrl_list, link)
        n += pxm_scnprintf(buf + n, len - n, "%02d %7d %-16s 0x%-6x %02d (%-5s)\t%d\n", c->feature_id,
                           (int)c->id_version, c->name, c->catmask, c->severity, sev_name(c->severity),
                           atomic_read(&c->refcount));
    spin_unlock(&pxm_st.lock);
    return n;
}

int whook_debug_reg(struct vreg *r, u64 val, const char *buf, size_t len)
{
    char text[4096];
    char name[64];
    int sev = 0, mask = 0;
    size_t n = len < sizeof(text) - 1 ? len : sizeof(text) - 1;

    (void)r;
    (void)val;
    memcpy(text, buf, n);
    text[n] = 0;
    int got = sscanf(text, "%63s%d%d", name, &sev, &mask);
    if (got < 2) {
        printk("DEBUG: whook failed, got %d\n", got < 0 ? 0 : got);
        return -EINVAL;
    }
    sev = pxmdebug_clamp_severity((u32)sev);
    mask &= 0xff;

    spin_lock(&pxm_st.lock);
    if (!strcmp(name, "default")) {
        default_severity = sev;
    } else {
        struct pxmdebug_ctrl *c;
        bool all = !strcmp(name, "all");
        list_for_each_entry(c, &pxm_st.ctrl_list, link) {
            if (!all && strcmp(c->name, name))
                continue;
            c->severity = sev;
            if (got == 3)
                c->catmask = (u32)mask;
        }
    }
    spin_unlock(&pxm_st.lock);
    return (int)len;
}

/* ---- Drive letters ------------------------------------------------------- */

static bool pxmdebug_one_letter(const char *name)
{
    return name && name[0] >= 'a' && name[0] <= 'z' && !name[1];
}

int pxmdebug_get_boot_drive_name(const char *req, char *out)
{
    if (!pxmdebug_one_letter(req))
        return -EINVAL;

    int i;
    spin_lock(&name_lock);
    for (i = req[0] - 'a'; i < PXMDEBUG_DRIVE_LETTERS; i++)
        if (!(drive_bitmap & (1ULL << i)))
            break;
    if (i < PXMDEBUG_DRIVE_LETTERS)
        drive_bitmap |= 1ULL << i;
    spin_unlock(&name_lock);
    if (i >= PXMDEBUG_DRIVE_LETTERS)
        return -EINVAL;
    out[0] = (char)('a' + i);
    out[1] = 0;
    return 0;
}

void pxmdebug_put_boot_drive_name(const char *name)
{
    if (!pxmdebug_one_letter(name))
        return;
    spin_lock(&name_lock);
    drive_bitmap &= ~(1ULL << (name[0] - 'a'));
    spin_unlock(&name_lock);
}

/* ---- Submodule "ztcdebug" ------------------------------------------------ */

static int pxmdebug_setup_registry(void)
{
    INIT_LIST_HEAD(&pxm_st.ctrl_list);
    spin_lock_init(&pxm_st.lock);
    spin_lock_init(&name_lock);
    return 0;
}

static int pxmdebug_cap_default(void)
{
    if (!pxmdebug_lock_open() && default_severity > 5)
        default_severity = 5;
    return 0;
}

static int pxmdebug_register_debug(void)
{
    return pxmdebug_register("debug", 6, (u32)default_severity, 0, &pxm_st.debug, nullptr);
}

static void pxmdebug_unregister_debug(void)
{
    pxmdebug_unregister(pxm_st.debug);
    pxm_st.debug = nullptr;
}

static int pxmdebug_setup_lists(void)
{
    async_init();
    return proc_init();
}

static int pxmdebug_create_ctrl_reg(void)
{
    struct vreg *r = &pxm_st.ctrl_reg;
    int rc = init_reg_single2(0, r, "ctrl", 0, VREG_OWNER | VREG_WRITABLE | VREG_READABLE, pxm_st.debug, &pxm_st);
    if (rc)
        return rc;
    r->show = rhook_debug_reg;
    r->write = whook_debug_reg;
    return 0;
}

static void pxmdebug_remove_ctrl_reg(void)
{
    cleanup_some_registers2(&pxm_st.ctrl_reg, 1);
}

static int pxmdebug_setup_pages(void)
{
    int rc = nemi_malloc_setup();
    if (rc)
        PXM_ERR(pxm_st.debug, "Init fail(init sequence=nemi_malloc_setup, err=%d).\n", rc);
    return rc;
}

struct pxmdebug_step {
    const char *name;
    int (*init)(void);
    void (*undo)(void);
};

static const struct pxmdebug_step pxmdebug_steps[] = {
    {"registry", pxmdebug_setup_registry, nullptr},
    {"event lists and proc buffer", pxmdebug_setup_lists, nullptr},
    {"default severity", pxmdebug_cap_default, nullptr},
    {"control debug", pxmdebug_register_debug, pxmdebug_unregister_debug},
    {"register ctrl", pxmdebug_create_ctrl_reg, pxmdebug_remove_ctrl_reg},
    {"management device", pxm_create_mgmt_device, pxm_cleanup_mgmt_device},
    {"timer service", pxm_timer_module_init, pxm_timer_module_exit},
    {"page pool", pxmdebug_setup_pages, nemi_malloc_teardown},
};

static void pxmdebug_undo_steps(int done)
{
    while (done-- > 0)
        if (pxmdebug_steps[done].undo)
            pxmdebug_steps[done].undo();
}

int pxmdebug_init(void)
{
    for (int done = 0; done < (int)ARRAY_SIZE(pxmdebug_steps); done++) {
        int rc = pxmdebug_steps[done].init();
        if (rc) {
            pxmdebug_undo_steps(done);
            return rc;
        }
    }
    return 0;
}

void pxmdebug_exit(void)
{
    pxmdebug_undo_steps(ARRAY_SIZE(pxmdebug_steps));
    spin_lock(&pxm_st.lock);
    bool left = !list_empty(&pxm_st.ctrl_list);
    spin_unlock(&pxm_st.lock);
    PXM_WARN_ON(left);
}
