/* Register files: creation and removal under a debug control, and the read,
 * write, list and directory requests that reach them through the
 * management device. */
#include "diagnostic/vreg.h"

#include <cstdio>

#include "diagnostic/pxmdebug.h"
#include "kplat/io.h"
#include "pxm_ioctl.h"

char read_ops_buffer[PXM_PROC_BUF_SIZE];
struct semaphore buf_mutex;

/* ---- Creation and removal ------------------------------------------------ */

/* Whether a file of these flags is linked under its control. Decided once at
 * creation: the record remembers it by its link, so a change of the debug
 * lock in between cannot make removal unlink a file that never was linked. */
static bool vreg_wants_link(u64 flags)
{
    if (flags & VREG_NOLINK)
        return false;
    if ((flags & VREG_ADVANCED) && !pxmdebug_lock_open())
        return false;
    return true;
}

int init_reg_single2(u64 value, struct vreg *rec, const char *name, char suffix, u64 flags,
                     struct pxmdebug_ctrl *ctrl, void *priv)
{
    size_t limit = suffix ? 61 : 62;
    size_t n = strlen(name);

    if (n + 1 > limit)
        return -ENAMETOOLONG;
    if ((flags & VREG_PRIVBUF) && !value)
        return -EINVAL;

    memset(rec->name, 0, sizeof(rec->name));
    memcpy(rec->name, name, n);
    if (suffix)
        rec->name[n] = suffix;

    if (flags & VREG_PRIVBUF) {
        void *buf = kzalloc(value, GFP_KERNEL);
        if (!buf) {
            rec->value = 0;
            return -ENOMEM;
        }
        rec->value = (u64)(uintptr_t)buf;
    } else {
        rec->value = value;
    }

    sema_init(&rec->sem, 1);
    rec->seq_show = nullptr;
    rec->write = nullptr;
    rec->item_count = 1;
    rec->ctrl = ctrl;
    rec->flags = flags;
    rec->priv = priv;
    INIT_LIST_HEAD(&rec->link);
    PXM_INFO(nullptr, "Setup register %s at offset 0x%llx\n", rec->name, (unsigned long long)rec->value);

    if (!vreg_wants_link(flags))
        return 0;
    if (flags & VREG_MULTIPART) {
        rec->seq_show = pxmdebug_seq_default_show;
        if (flags & VREG_WRITABLE)
            rec->write = pxmdebug_seq_default_write;
    }

    down(&ctrl->reg_sem);
    atomic_inc(&ctrl->refcount);
    list_add_tail(&rec->link, &ctrl->reg_list);
    up(&ctrl->reg_sem);
    PXM_INFO(nullptr, "Created Proc entry at %s, result %d\n", rec->name, 0);
    return 0;
}

void cleanup_some_registers2(struct vreg *first, int count)
{
    for (int i = 0; i < count; i++) {
        struct vreg *r = &first[i];
        struct pxmdebug_ctrl *ctrl = r->ctrl;

        if (!ctrl)
            continue;
        if (!list_empty(&r->link)) {
            down(&ctrl->reg_sem);
            list_del_init(&r->link);
            r->ctrl = nullptr;
            up(&ctrl->reg_sem);
            /* Kept for good: a request that found the file before it was
             * unlinked finishes first. */
            down(&r->sem);
            atomic_dec(&ctrl->refcount);
        }
        r->ctrl = nullptr;
        if (r->flags & VREG_PRIVBUF) {
            kfree((void *)(uintptr_t)r->value);
            r->value = 0;
        }
    }
}

/* ---- Default hooks ------------------------------------------------------- */

static u64 vreg_read_value(struct vreg *r)
{
    if (!(r->flags & VREG_INDIRECT))
        return r->value;
    const volatile void *addr = (const volatile void *)(uintptr_t)r->value;
    /* A hardware-register file points into a register mapping, which only
     * the MMIO accessors may touch. */
    u64 v = plat_is_iomem(addr) ? readq(addr) : *(const volatile u64 *)addr;
    PXM_DBG(nullptr, "%s[%llx] -> 0x%llx\n", r->name, (unsigned long long)r->value, (unsigned long long)v);
    return v;
}

int pxmdebug_seq_default_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    seq_printf(s, "%016llx", (unsigned long long)vreg_read_value(r));
    *pos = -1;
    return 0;
}

int pxmdebug_seq_default_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r;
    (void)val;
    (void)buf;
    return (int)len;
}

/* ---- Requests ------------------------------------------------------------ */

int proc_init(void)
{
    sema_init(&buf_mutex, 1);
    return 0;
}

int ztcproc_ls(struct pxmdebug_ctrl *ctrl, const char *filename, char *buf, size_t *len)
{
    struct vreg *r;
    size_t size = *len;
    int n = 0;

    if (down_interruptible(&ctrl->reg_sem))
        return -EINTR;
    list_for_each_entry(r, &ctrl->reg_list, link)
        if (!filename[0] || !strcmp(filename, r->name))
            n += pxm_scnprintf(buf + n, size - n, "%s\n", r->name);
    up(&ctrl->reg_sem);
    *len = (size_t)n;
    return n;
}

int ztcproc_do_write(const char __user *buf, size_t len, struct vreg *r, s64 *pos)
{
    if (len >= PXM_PROC_MAX_INPUT) {
        PXM_INFO(nullptr, "Error: Max input to proc entry %s is limited to %d btyes (requested %llu bytes)\n",
                 r->name, PXM_PROC_MAX_INPUT, (unsigned long long)len);
        return -EINVAL;
    }
    char *text = (char *)kmalloc(PXM_PROC_MAX_INPUT, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    if (copy_from_user(text, buf, len)) {
        kfree(text);
        return -EFAULT;
    }
    text[len] = 0;

    unsigned long long val = 0;
    if (sscanf(text, "%llx", &val) != 1)
        val = 0;

    int rc;
    if (pos || r->write) {
        rc = r->write(r, val, text, len);
    } else if (r->flags & VREG_PRIVBUF) {
        /* value holds the private buffer: storing a number there would lose
         * it and free a wild pointer at removal. */
        rc = -EINVAL;
    } else if (r->flags & VREG_INDIRECT) {
        volatile void *addr = (volatile void *)(uintptr_t)r->value;
        if (plat_is_iomem(addr))
            writeq(val, addr);
        else
            *(volatile u64 *)addr = val;
        PXM_DBG(nullptr, "%s[%llx] <- 0x%016llx\n", r->name, (unsigned long long)r->value, val);
        rc = (int)len;
    } else {
        r->value = val;
        rc = (int)len;
    }
    kfree(text);
    return rc;
}

/* Finds the file under the control's reg_sem and takes its sem. */
static int vreg_get_file(struct pxmdebug_ctrl *ctrl, const char *filename, int blocking, struct vreg **out)
{
    struct vreg *r, *found = nullptr;
    int rc = 0;

    if (down_interruptible(&ctrl->reg_sem))
        return -EINTR;
    list_for_each_entry(r, &ctrl->reg_list, link) {
        if (!strcmp(r->name, filename)) {
            found = r;
            break;
        }
    }
    if (!found)
        rc = -ENOENT;
    else if (blocking)
        rc = down_interruptible(&found->sem) ? -EINTR : 0;
    else
        rc = down_trylock(&found->sem) ? -EBUSY : 0;
    up(&ctrl->reg_sem);
    if (!rc)
        *out = found;
    return rc;
}

static int vreg_read_single(struct pxm_proc_s *req, struct vreg *r, char *ans, size_t *alen)
{
    int rc;

    req->iterator = -1;
    /* Nothing fits in no room; the format below writes len - 1 bytes. */
    if (!req->len) {
        *alen = 0;
        return 0;
    }
    if (r->show) {
        rc = r->show(r, ans, req->len);
        *alen = rc > 0 ? (size_t)rc : 0;
        return rc;
    }
    rc = pxm_scnprintf(ans, req->len, "%016llx", (unsigned long long)vreg_read_value(r));
    *alen = (size_t)rc;
    return rc;
}

static int vreg_read_multi(struct pxm_proc_s *req, struct pxmdebug_ctrl *ctrl, struct vreg *r, char *ans,
                           size_t *alen)
{
    const s64 start = req->iterator;
    struct seq_file s;

    if ((u64)req->iterator >= (u64)r->item_count) {
        PXM_ERR(pxm_st.debug, "Invalid iterator passed, passed: %llu, max-allowed: %llu.\n",
                (unsigned long long)req->iterator, (unsigned long long)r->item_count);
        return -EINVAL;
    }
    plat_seq_init(&s, ans, req->len);
    s64 pos = start;
    for (;;) {
        size_t before = s.count;
        s64 item = pos;
        int rc = r->seq_show(&s, r, &pos);
        if (rc < 0)
            return rc;
        if (seq_has_overflowed(&s)) {
            if (item == start) {
                PXM_ERR(pxm_st.debug, "%s/%s: Buffer not big enough to hold an item of seq_show max-size: %llu.\n",
                        ctrl->name, r->name, (unsigned long long)req->len);
                return -ENOMEM;
            }
            s.count = before;
            pos = item;
            break;
        }
        /* A hook that says the file is complete ends it here. */
        if (pos == -1)
            break;
        if (++pos >= r->item_count) {
            pos = -1;
            break;
        }
        cond_resched();
    }
    if (s.count < PXM_PROC_BUF_SIZE)
        ans[s.count] = 0;
    req->iterator = pos;
    *alen = s.count;
    return 0;
}

static int vreg_serve_file(struct pxm_proc_s *req, struct pxmdebug_ctrl *ctrl, char *ans, size_t *alen)
{
    struct vreg *r = nullptr;
    int rc = vreg_get_file(ctrl, req->filename, req->blocking, &r);
    if (rc)
        return rc;

    bool multi = r->flags & VREG_MULTIPART;
    if (req->flag == PXM_PROC_READS) {
        rc = multi ? vreg_read_multi(req, ctrl, r, ans, alen) : vreg_read_single(req, r, ans, alen);
    } else if (multi && !r->write) {
        rc = -EINVAL;
    } else {
        s64 pos = req->iterator;
        rc = ztcproc_do_write(req->buf, req->len, r, multi ? &pos : nullptr);
        req->iterator = -1;
        *alen = rc > 0 ? (size_t)rc : 0;
    }
    up(&r->sem);
    return rc;
}

int pxm_process_proc_request(struct pxm_proc_s *req)
{
    if (req->version != PXM_PROC_VERSION) {
        PXM_ERR(pxm_st.debug, "Version mismatch in pxm proc configuration, expected: %d, found: %d.\n",
                PXM_PROC_VERSION, (int)req->version);
        return -EINVAL;
    }
    if (req->len > PXM_PROC_BUF_SIZE) {
        PXM_ERR(pxm_st.debug,
                "CRITICAL. Exceeded max buffer size for ztcproc ioctl call, max size: %llu, found: %llu.\n",
                (unsigned long long)PXM_PROC_BUF_SIZE, (unsigned long long)req->len);
        return -EINVAL;
    }
    /* Both names come from the caller and need not be terminated. */
    req->filename[sizeof(req->filename) - 1] = 0;
    req->modname[sizeof(req->modname) - 1] = 0;

    struct pxmdebug_ctrl *ctrl = pxmdebug_name_to_ctrl(req->modname);
    if (!ctrl && req->flag != PXM_PROC_DIR)
        return -ENOENT;
    if (req->flag != PXM_PROC_READS && req->flag != PXM_PROC_WRITES && req->flag != PXM_PROC_LS &&
        req->flag != PXM_PROC_DIR) {
        if (ctrl)
            atomic_dec(&ctrl->refcount);
        return -EINVAL;
    }

    char __user *ubuf = req->buf;
    char *ans = nullptr;
    bool fallback = false;
    if (req->flag != PXM_PROC_WRITES) {
        ans = (char *)kmalloc(PXM_PROC_BUF_SIZE, GFP_KERNEL);
        if (!ans) {
            if (down_interruptible(&buf_mutex)) {
                if (ctrl)
                    atomic_dec(&ctrl->refcount);
                return -EINTR;
            }
            ans = read_ops_buffer;
            fallback = true;
        }
    }

    size_t alen = 0;
    int rc;
    switch (req->flag) {
    case PXM_PROC_LS:
        alen = PXM_PROC_BUF_SIZE;
        rc = ztcproc_ls(ctrl, req->filename, ans, &alen);
        if (rc > 0)
            rc = 0;
        req->iterator = -1;
        break;
    case PXM_PROC_DIR:
        alen = (size_t)pxmdebug_dir(ans, PXM_PROC_BUF_SIZE);
        rc = 0;
        req->iterator = -1;
        break;
    default:
        rc = vreg_serve_file(req, ctrl, ans, &alen);
        break;
    }

    if (alen > req->len)
        alen = req->len;
    if (ctrl)
        atomic_dec(&ctrl->refcount);

    if (ans) {
        if (rc >= 0 && alen && copy_to_user(ubuf, ans, alen)) {
            PXM_ERR(pxm_st.debug, "Error: Copy to user failed, trying to copy %zu bytes.\n", alen);
            rc = -EFAULT;
        }
        if (fallback)
            up(&buf_mutex);
        else
            kfree(ans);
    }
    req->len = alen;
    req->buf = ubuf;
    return rc;
}
