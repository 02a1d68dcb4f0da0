/* The host's SCSI midlayer: registered adapters, their claimed paths and the
 * commands the host sends down them.
 *
 * One lock guards the adapters, paths and counters; no adapter code runs
 * under it. Every change a waiter may care about (a free slot, the last
 * outstanding command, the last caller of a path) wakes one wait queue on
 * which all such waits sit on the kernel clock. */
#include "internal.h"
#include "scsi_internal.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "kplat/host.h"
#include "kplat/printk.h"
#include "kplat/scsi.h"

namespace {

/* SG elements are pages of one machine-memory run. */
constexpr u32 SG_ELEM_BYTES = VMK_PAGE_SIZE;
// Stands in for an adapter's sgMaxEntries of 0. With 4096-byte pages it caps one command at 128 *
// 4096 = 524288 bytes.
constexpr u32 SG_DEFAULT_ENTRIES = 128;
// Counts the first send too: plat_scsi_reap reissues while tries is below 5, so a command that
// keeps timing out reaches its adapter at most five times.
constexpr unsigned HOST_TIMEOUT_TRIES = 5;
constexpr unsigned REMOVE_WAIT_SECS = 10;

struct scsi_path {
    std::string name;
    struct vmk_ScsiAdapter *adapter;
    u32 channel, target, lun;
    // Filled in by the adapter's discover entry through the pointer run_discover passes, then
    // handed back with each command and queue depth query.
    void *device_data = nullptr;
    bool claimed = false;           /* discovery done, node made */
    // Set under the state lock when a removal starts and cleared if its drain times out. While it
    // is set, plat_scsi_send and slot_take refuse with -ENODEV and plat_scsi_reap stops retrying.
    bool removing = false;
    u32 queue_depth = 1;
    u64 xfer_limit = 0;             /* 0 until set: the adapter's bound */
    u32 outstanding = 0;
    u32 max_outstanding = 0;
    u64 commands = 0;
    // Raised in the same lock hold as the lookup in plat_scsi_send and dropped by cmd_free. It
    // outlasts outstanding, which falls at completion while the command still awaits its reap, so
    // a removal must see both reach 0 before it deletes the record.
    int callers = 0;                /* host calls holding this record */
    int node_major = 0;
};

struct adapter_priv {
    bool registered = false;
    // Holds records still in discovery as well as claimed ones.
    std::vector<scsi_path *> paths;
};

struct scsi_state {
    // Innermost lock and not recursive: claim_mu is taken before it, and the wait conditions lock
    // it themselves, so a thread must not hold it when it starts to wait.
    std::mutex mu;
    std::vector<struct vmk_ScsiAdapter *> adapters;     /* registered, in order */
    /* Serialises claims and removals: each runs adapter code unlocked. */
    std::mutex claim_mu;
    // How many coming scans are to be answered VMK_BUSY; each scan refused this way takes one off.
    std::atomic<unsigned> claim_busy{0};
    std::atomic<u64> serial{0};
    // Created by the first buffer_alloc, under mu, and not changed after that.
    vmk_MemPool pool = nullptr;
    wait_queue_head_t wq;
};

// Built on first use. The language runs the initialiser once even with racing callers, so nobody
// sees the wait queue before it is set up, and the object is never deleted, so the reference stays
// valid.
scsi_state &st()
{
    static scsi_state *s = [] {
        auto *x = new scsi_state;
        init_waitqueue_head(&x->wq);
        return x;
    }();
    return *s;
}

adapter_priv *priv(struct vmk_ScsiAdapter *a)
{
    return static_cast<adapter_priv *>(a->hostPriv);
}

std::string path_name(const struct vmk_ScsiAdapter *a, u32 c, u32 t, u32 l)
{
    return std::string(a->name.string) + ":C" + std::to_string(c) + ":T" + std::to_string(t) + ":L" +
           std::to_string(l);
}

struct vmk_ScsiAdapter *find_adapter_locked(const char *name)
{
    for (auto *a : st().adapters)
        if (strcmp(a->name.string, name) == 0)
            return a;
    return nullptr;
}

// Matches unclaimed records too. That lets an adapter set a transfer limit from inside its
// discover entry, and makes a second claim of the same address fail with VMK_EXISTS.
scsi_path *find_path_locked(struct vmk_ScsiAdapter *a, u32 c, u32 t, u32 l)
{
    for (scsi_path *p : priv(a)->paths)
        if (p->channel == c && p->target == t && p->lun == l)
            return p;
    return nullptr;
}

// Skips unclaimed records, so the host cannot send to a path whose discovery is still running. The
// pointer is good only while mu is held, unless the caller raises callers before letting go.
scsi_path *find_path_locked(const std::string &name)
{
    for (auto *a : st().adapters)
        for (scsi_path *p : priv(a)->paths)
            if (p->claimed && p->name == name)
                return p;
    return nullptr;
}

/* The transfer limit in force: what discovery set, bounded by the adapter
 * and by what one SG array of page elements holds. */
u64 path_limit(const scsi_path *p)
{
    // Example with 4096-byte pages: sgMaxEntries 0, xfer_limit 1048576 and maxTransfer 262144 give
    // sg_max 524288, and lim goes from 1048576 to 262144, which is returned. A maxTransfer of 0
    // sets no bound. Callers hold mu, as xfer_limit can change.
    const struct vmk_ScsiAdapter *a = p->adapter;
    u64 sg_max = (u64)(a->sgMaxEntries ? a->sgMaxEntries : SG_DEFAULT_ENTRIES) * SG_ELEM_BYTES;
    u64 lim = p->xfer_limit ? p->xfer_limit : sg_max;
    if (a->maxTransfer)
        lim = std::min(lim, a->maxTransfer);
    return std::min(lim, sg_max);
}

/* Runs adapter code under the adapter's module id, as the host does. */
struct module_scope {
    // Put back on every way out of the scope, so a nested scope leaves the outer id in force.
    vmk_ModuleID prev;
    explicit module_scope(const struct vmk_ScsiAdapter *a) : prev(vmk_ModuleGetCurrentID())
    {
        vmk_ModuleSetCurrentID(a->moduleID);
    }
    ~module_scope() { vmk_ModuleSetCurrentID(prev); }
};

// Call with claim_mu held and mu free: the adapter may call vmk_ScsiSetPathXferLimit from here,
// and that takes mu.
VMK_ReturnStatus run_discover(scsi_path *p, vmk_ScanAction action)
{
    module_scope ms(p->adapter);
    return p->adapter->ops.discover(p->adapter->clientData, action, (int)p->channel, (int)p->target,
                                    (int)p->lun, &p->device_data);
}

// Takes mu itself and only unlists the record. The caller still owns it and deletes it afterwards,
// when no lookup can reach it any more.
void unlink_path(scsi_path *p)
{
    std::lock_guard<std::mutex> g(st().mu);
    auto &v = priv(p->adapter)->paths;
    v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

/* ---- Command data in machine memory ----------------------------------- */

struct cmd_buffer {
    vmk_MA ma = 0;
    u32 pages = 0;
    void *va = nullptr;
    struct vmk_SgArray *sg = nullptr;
    // A second array with the same elements, passed as sgIOArray. Being separate storage, a change
    // made to one does not show in the other.
    struct vmk_SgArray *sg_io = nullptr;
};

struct vmk_SgArray *sg_alloc(u32 n)
{
    // calloc leaves numElems at 0 until the caller fills the elements. With n of 0 there is still
    // a header, so a command without data carries non-null, empty arrays.
    auto *sg = static_cast<struct vmk_SgArray *>(calloc(1, sizeof(struct vmk_SgArray) + n * sizeof(struct vmk_SgElem)));
    if (sg)
        sg->maxElems = n;
    return sg;
}

// Works on a half-built buffer: pages is nonzero only once the pool run is held, and free accepts
// null. The reset at the end makes a second call harmless, which happens when buffer_alloc fails
// and plat_scsi_send then calls cmd_free.
void buffer_free(cmd_buffer *b)
{
    if (b->pages)
        vmk_MemPoolFree(st().pool, b->ma, b->pages);
    free(b->sg);
    free(b->sg_io);
    *b = cmd_buffer{};
}

int buffer_alloc(cmd_buffer *b, u64 len)
{
    scsi_state &s = st();
    {
        // Held across test and creation, so two first commands cannot both create the pool.
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.pool && vmk_MemPoolCreate("scsi", &s.pool) != VMK_OK)
            return -ENOMEM;
    }
    // Rounds up to whole pages. With 4096-byte pages a len of 10000 takes 3 pages, and the loop
    // below gives them lengths 4096, 4096 and 1808.
    u32 pages = (u32)((len + SG_ELEM_BYTES - 1) / SG_ELEM_BYTES);
    b->sg = sg_alloc(pages);
    b->sg_io = sg_alloc(pages);
    if (!b->sg || !b->sg_io) {
        buffer_free(b);
        return -ENOMEM;
    }
    if (pages) {
        vmk_VA va;
        if (vmk_MemPoolAlloc(s.pool, pages, &b->ma) != VMK_OK) {
            buffer_free(b);
            return -ENOMEM;
        }
        // Set before the translation is tried, so that buffer_free hands the run back if vmk_MA2VA
        // fails.
        b->pages = pages;
        // One translation covers the whole length, which is why plat_scsi_send and plat_scsi_reap
        // can copy through va in one go instead of walking the elements.
        if (vmk_MA2VA(b->ma, len, &va) != VMK_OK) {
            buffer_free(b);
            return -ENOMEM;
        }
        b->va = (void *)va;
    }
    u64 left = len;
    for (u32 i = 0; i < pages; i++) {
        u32 n = (u32)std::min<u64>(left, SG_ELEM_BYTES);
        b->sg->elem[i] = {b->ma + (u64)i * SG_ELEM_BYTES, n, 0};
        left -= n;
    }
    b->sg->numElems = pages;
    memcpy(b->sg_io->elem, b->sg->elem, pages * sizeof(struct vmk_SgElem));
    b->sg_io->numElems = pages;
    return 0;
}

} // namespace

/* ---- Commands in flight -------------------------------------------------- */

/* One host command from its send to its reap. The path's slot is held from
 * the send until the adapter completes it, so a submitter waiting for a slot
 * never waits on completions it has yet to reap. */
struct plat_scsi_cmd_state {
    scsi_path *p = nullptr;
    cmd_buffer buf;
    bool read = false;
    u64 len = 0;
    // Kept apart from cmd because each try clears cmd and copies the CDB in again.
    std::vector<u8> cdb;
    struct vmk_ScsiCommand cmd;
    // Completions seen for the current try; cmd_issue sets it back to 0.
    std::atomic<int> completions{0};
    bool slot = false;
    unsigned tries = 0;
    // Called once for each completed try, not once per command: after plat_scsi_reap returns 1 it
    // will be called again.
    void (*done)(void *arg) = nullptr;
    void *arg = nullptr;
};

namespace {

void slot_release(scsi_path *p)
{
    {
        std::lock_guard<std::mutex> g(st().mu);
        p->outstanding--;
    }
    wake_up_all(&st().wq);
}

void host_cmd_done(struct vmk_ScsiCommand *cmd)
{
    auto *c = static_cast<plat_scsi_cmd_state *>(cmd->doneData);
    // fetch_add returns the old count, so the first completion sees 0. A second one stops here,
    // before the path's unsigned outstanding count could be lowered twice for one slot.
    if (c->completions.fetch_add(1) != 0) {
        plat_dmesg_end_line();
        printk(KERN_ERR "SCSI: command 0x%x (serial %llu) completed twice\n", cmd->cdb[0],
               (unsigned long long)cmd->serialNumber);
        BUG();
    }
    // The order matters. done comes last because it may let another thread reap and free c at
    // once. The path itself stays valid throughout, as the command still counts among its callers.
    c->slot = false;
    slot_release(c->p);
    c->done(c->arg);
}

/* Drops a caller's hold on the path. */
void path_put(scsi_path *p)
{
    {
        std::lock_guard<std::mutex> g(st().mu);
        p->callers--;
    }
    wake_up_all(&st().wq);
}

/* READ and WRITE must move all their data; other commands may move less. */
bool is_rw_opcode(u8 op)
{
    // The 6, 10 and 16 byte forms of READ, then the same three of WRITE.
    return op == 0x08 || op == 0x28 || op == 0x88 || op == 0x0a || op == 0x2a || op == 0x8a;
}

// Runs as a wait condition, so it takes mu for itself. Its answer may be stale by the time the
// waiter acts on it.
bool slot_free_or_gone(scsi_path *p)
{
    std::lock_guard<std::mutex> g(st().mu);
    return p->removing || p->outstanding < p->queue_depth;
}

/* A slot of the path's queue depth: 0, -EINTR on a signal, -ENODEV once
 * the path is being removed. */
int slot_take(scsi_path *p)
{
    scsi_state &s = st();
    for (;;) {
        if (wait_event_interruptible(s.wq, slot_free_or_gone(p)))
            return -EINTR;
        // Another submitter may have taken the slot since the condition was checked, so both tests
        // are repeated under the lock that also covers the increment. The loser goes round and
        // waits again.
        std::lock_guard<std::mutex> g(s.mu);
        if (p->removing)
            return -ENODEV;
        if (p->outstanding < p->queue_depth) {
            p->outstanding++;
            p->max_outstanding = std::max(p->max_outstanding, p->outstanding);
            return 0;
        }
    }
}

void cmd_free(plat_scsi_cmd_state *c)
{
    if (c->slot)
        slot_release(c->p);
    buffer_free(&c->buf);
    // Last use of the path: once callers reaches 0, a waiting removal may delete it. Anything that
    // needs c->p has to come before this.
    path_put(c->p);
    delete c;
}

/* One try: a slot, then the adapter's entry. 0 once it is taken; else the
 * command holds no slot and nothing will complete it. */
int cmd_issue(plat_scsi_cmd_state *c, u32 *entry_status)
{
    scsi_state &s = st();
    int rc = slot_take(c->p);
    if (rc)
        return rc;
    c->slot = true;
    struct vmk_ScsiCommand &cmd = c->cmd;
    // Wipes the status, sense data and byte count of the previous try, so that a retry does not
    // report leftovers.
    memset(&cmd, 0, sizeof(cmd));
    c->completions = 0;
    cmd.done = host_cmd_done;
    cmd.doneData = c;
    cmd.sgArray = c->buf.sg;
    cmd.sgIOArray = c->buf.sg_io;
    cmd.isReadCdb = c->read ? 1 : 0;
    cmd.requiredDataLen = is_rw_opcode(c->cdb[0]) ? (u32)c->len : 0;
    memcpy(cmd.cdb, c->cdb.data(), c->cdb.size());
    cmd.cdbLen = (u32)c->cdb.size();
    // Serials start at 1 and run across all paths; a retry gets a new one.
    cmd.serialNumber = s.serial.fetch_add(1) + 1;
    cmd.cpu = current->cpu;
    c->tries++;
    {
        // Counted before the adapter is entered, so retries and tries the adapter refuses are in
        // the total as well.
        std::lock_guard<std::mutex> g(s.mu);
        c->p->commands++;
    }
    VMK_ReturnStatus est;
    {
        // No lock may be held here: the adapter can complete the command before its entry returns,
        // and host_cmd_done takes mu.
        module_scope ms(c->p->adapter);
        est = c->p->adapter->ops.command(c->p->adapter->clientData, &cmd, c->p->device_data);
    }
    if (est != VMK_OK) {
        // A refused command gets no completion, so the slot is returned here, and the flag is
        // cleared first to keep cmd_free from returning it again.
        c->slot = false;
        slot_release(c->p);
        *entry_status = est;
        return -EIO;
    }
    return 0;
}

} // namespace

/* ---- Scatter-gather ------------------------------------------------------ */

u64 vmk_SgGetDataLen(const struct vmk_SgArray *sg)
{
    // A null array counts as empty and gives 0.
    u64 n = 0;
    for (u32 i = 0; sg && i < sg->numElems; i++)
        n += sg->elem[i].length;
    return n;
}

namespace {

VMK_ReturnStatus sg_copy(const struct vmk_SgArray *sg, void *data, u64 len, bool to_sg)
{
    if (!sg || (len && !data))
        return VMK_BAD_PARAM;
    // A copy may be shorter than the array describes, never longer.
    if (len > vmk_SgGetDataLen(sg))
        return VMK_BAD_PARAM;
    /* Every element translates before a byte moves: a refused copy copies nothing. */
    std::vector<vmk_VA> vas;
    u64 left = len;
    for (u32 i = 0; i < sg->numElems && left; i++) {
        // The last element used is clipped: 5000 bytes over two 4096-byte elements translate as
        // 4096 and then 904.
        u64 n = std::min<u64>(left, sg->elem[i].length);
        vmk_VA va;
        if (vmk_MA2VA(sg->elem[i].addr, n, &va) != VMK_OK)
            return VMK_INVALID_ADDRESS;
        vas.push_back(va);
        left -= n;
    }
    u64 done = 0;
    // vas[i] belongs to elem[i], because the loop above starts at 0 and pushes one address for
    // each element it visits. The same clipping is worked out again here, so the two loops must
    // stay in step.
    for (size_t i = 0; i < vas.size(); i++) {
        u64 n = std::min<u64>(len - done, sg->elem[i].length);
        if (to_sg)
            memcpy((void *)vas[i], (const char *)data + done, n);
        else
            memcpy((char *)data + done, (const void *)vas[i], n);
        done += n;
    }
    return VMK_OK;
}

} // namespace

VMK_ReturnStatus vmk_SgCopyTo(struct vmk_SgArray *sg, const void *data, u64 len)
{
    return sg_copy(sg, const_cast<void *>(data), len, true);
}

VMK_ReturnStatus vmk_SgCopyFrom(void *data, const struct vmk_SgArray *sg, u64 len)
{
    return sg_copy(sg, data, len, false);
}

/* ---- CDB decoding ---------------------------------------------------------- */

VMK_ReturnStatus vmk_ScsiGetLbaLbc(const struct vmk_ScsiCommand *cmd, u64 *lba, u32 *lbc)
{
    if (!cmd || !lba || !lbc)
        return VMK_BAD_PARAM;
    const u8 *c = cmd->cdb;
    // Reads n bytes as one big-endian number: 0x12 0x34 gives 0x1234.
    auto be = [c](int off, int n) {
        u64 v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | c[off + i];
        return v;
    };
    switch (c[0]) {
    case 0x08: /* READ(6) */
    case 0x0a: /* WRITE(6) */
        // The address is the low 21 bits of bytes 1 to 3, and a count byte of 0 means 256 blocks.
        // The CDB 08 01 02 03 00 00 gives lba 0x010203 = 66051 and lbc 256.
        if (cmd->cdbLen < 6)
            return VMK_BAD_PARAM;
        *lba = be(1, 3) & 0x1fffff;
        *lbc = c[4] ? c[4] : 256;
        return VMK_OK;
    case 0x28: /* READ(10) */
    case 0x2a: /* WRITE(10) */
        // Unlike the 6-byte form, a count of 0 is returned as 0 here and in the 16-byte form.
        if (cmd->cdbLen < 10)
            return VMK_BAD_PARAM;
        *lba = be(2, 4);
        *lbc = (u32)be(7, 2);
        return VMK_OK;
    case 0x88: /* READ(16) */
    case 0x8a: /* WRITE(16) */
        if (cmd->cdbLen < 16)
            return VMK_BAD_PARAM;
        *lba = be(2, 8);
        *lbc = (u32)be(10, 4);
        return VMK_OK;
    default:
        return VMK_BAD_PARAM;
    }
}

/* ---- Adapters -------------------------------------------------------------- */

VMK_ReturnStatus vmk_ScsiAllocateAdapter(struct vmk_ScsiAdapter **adapter)
{
    if (!adapter)
        return VMK_BAD_PARAM;
    auto *a = new (std::nothrow) vmk_ScsiAdapter{};
    auto *p = new (std::nothrow) adapter_priv;
    // Either allocation may have failed alone; deleting a null pointer does nothing, so both are
    // simply deleted.
    if (!a || !p) {
        delete a;
        delete p;
        return VMK_NO_MEMORY;
    }
    a->hostPriv = p;
    *adapter = a;
    return VMK_OK;
}

void vmk_ScsiFreeAdapter(struct vmk_ScsiAdapter *adapter)
{
    if (!adapter)
        return;
    {
        std::lock_guard<std::mutex> g(st().mu);
        // Deleting a registered adapter would leave a dangling pointer in the adapters list, so it
        // is reported and left alone.
        if (priv(adapter)->registered) {
            plat_dmesg_end_line();
            printk(KERN_ERR "SCSI: adapter %s freed while registered: kept\n", adapter->name.string);
            return;
        }
    }
    delete priv(adapter);
    delete adapter;
}

VMK_ReturnStatus vmk_ScsiRegisterAdapter(struct vmk_ScsiAdapter *adapter)
{
    if (!adapter || !adapter->name.string[0] || !adapter->ops.command || !adapter->ops.discover)
        return VMK_BAD_PARAM;
    // The name must end inside its array, since find_adapter_locked and path_name read it as a C
    // string.
    if (!memchr(adapter->name.string, 0, sizeof(adapter->name.string)))
        return VMK_NAME_TOO_LONG;
    std::lock_guard<std::mutex> g(st().mu);
    if (priv(adapter)->registered || find_adapter_locked(adapter->name.string))
        return VMK_EXISTS;
    priv(adapter)->registered = true;
    st().adapters.push_back(adapter);
    return VMK_OK;
}

VMK_ReturnStatus vmk_ScsiUnregisterAdapter(struct vmk_ScsiAdapter *adapter)
{
    if (!adapter)
        return VMK_BAD_PARAM;
    std::lock_guard<std::mutex> g(st().mu);
    if (!priv(adapter)->registered)
        return VMK_NOT_FOUND;
    // A path in discovery is listed already, so an adapter cannot leave while a scan is using it
    // without mu.
    if (!priv(adapter)->paths.empty())
        return VMK_BUSY;
    priv(adapter)->registered = false;
    auto &v = st().adapters;
    v.erase(std::remove(v.begin(), v.end(), adapter), v.end());
    return VMK_OK;
}

u32 vmk_ScsiGetNumCompObjects(void)
{
    return (u32)num_online_cpus();
}

VMK_ReturnStatus vmk_ScsiSetPathXferLimit(struct vmk_ScsiAdapter *adapter, u32 channel, u32 target, u32 lun,
                                          u64 maxBytes)
{
    if (!adapter || !maxBytes)
        return VMK_BAD_PARAM;
    // The value is stored as given; path_limit bounds it each time it is read. A later call
    // replaces an earlier one, and commands already sent are not affected.
    std::lock_guard<std::mutex> g(st().mu);
    scsi_path *p = find_path_locked(adapter, channel, target, lun);
    if (!p)
        return VMK_NOT_FOUND;
    p->xfer_limit = maxBytes;
    return VMK_OK;
}

/* ---- Paths ----------------------------------------------------------------- */

VMK_ReturnStatus vmk_ScsiScanAndClaimPaths(const vmk_Name *adapterName, u32 channel, u32 target, u32 lun)
{
    if (!adapterName)
        return VMK_BAD_PARAM;
    scsi_state &s = st();
    /* The test setting answers before anything is looked at, as a host
     * still busy with another scan would. */
    for (unsigned n = s.claim_busy.load(); n;)
        if (s.claim_busy.compare_exchange_weak(n, n - 1))
            return VMK_BUSY;

    // Held to the end of the scan, so no other claim or removal can meet the record while it is
    // half built and mu is free.
    std::lock_guard<std::mutex> serial(s.claim_mu);
    auto *p = new scsi_path;
    {
        std::lock_guard<std::mutex> g(s.mu);
        struct vmk_ScsiAdapter *a = find_adapter_locked(adapterName->string);
        if (!a) {
            delete p;
            return VMK_NOT_FOUND;
        }
        if (find_path_locked(a, channel, target, lun)) {
            delete p;
            return VMK_EXISTS;
        }
        // A maxTargets or channels of 0 means no check; otherwise valid numbers run from 0 to one
        // below it.
        if ((a->maxTargets && target >= a->maxTargets) || (a->channels && channel >= a->channels)) {
            delete p;
            return VMK_BAD_PARAM;
        }
        p->name = path_name(a, channel, target, lun);
        p->adapter = a;
        p->channel = channel;
        p->target = target;
        p->lun = lun;
        /* Listed, unclaimed, so that discovery can set its limit. */
        priv(a)->paths.push_back(p);
    }

    // A path that was created but fails to configure is destroyed again; one that fails at
    // creation gets no destroy call.
    VMK_ReturnStatus rc = run_discover(p, VMK_SCSI_SCAN_CREATE_PATH);
    if (rc == VMK_OK) {
        rc = run_discover(p, VMK_SCSI_SCAN_CONFIGURE_PATH);
        if (rc != VMK_OK)
            run_discover(p, VMK_SCSI_SCAN_DESTROY_PATH);
    }
    if (rc != VMK_OK) {
        unlink_path(p);
        delete p;
        return rc;
    }

    int depth = 1;
    if (p->adapter->ops.queryDeviceQueueDepth) {
        module_scope ms(p->adapter);
        depth = p->adapter->ops.queryDeviceQueueDepth(p->adapter->clientData, p->device_data);
    }
    // Major 0 asks for a free number, returned as a positive value. The node exists before the
    // path is claimed, so an open that slips in between finds no path for the major and gets
    // -ENODEV.
    int major = register_chrdev(0, p->name.c_str(), &plat_scsi_disk_fops);
    if (major <= 0) {
        run_discover(p, VMK_SCSI_SCAN_DESTROY_PATH);
        unlink_path(p);
        delete p;
        return VMK_NO_RESOURCES;
    }
    {
        std::lock_guard<std::mutex> g(s.mu);
        // A depth of 0 would leave slot_take waiting for good, so anything not positive becomes 1.
        p->queue_depth = depth > 0 ? (u32)depth : 1;
        p->node_major = major;
        p->claimed = true;
    }
    return VMK_OK;
}

bool vmk_ScsiRemovePath(const vmk_Name *adapterName, u32 channel, u32 target, u32 lun)
{
    if (!adapterName)
        return false;
    scsi_state &s = st();
    std::lock_guard<std::mutex> serial(s.claim_mu);
    scsi_path *p;
    {
        std::lock_guard<std::mutex> g(s.mu);
        struct vmk_ScsiAdapter *a = find_adapter_locked(adapterName->string);
        p = a ? find_path_locked(a, channel, target, lun) : nullptr;
        // A path must be fully claimed to be removed; an unknown one gives the same false.
        if (!p || !p->claimed)
            return false;
        p->removing = true;
    }
    /* Callers waiting for a slot see the removal and give up. */
    wake_up_all(&s.wq);
    auto drained = [p, &s] {
        std::lock_guard<std::mutex> g(s.mu);
        return p->outstanding == 0;
    };
    (void)wait_event_timeout(s.wq, drained(), REMOVE_WAIT_SECS * HZ);
    {
        std::lock_guard<std::mutex> g(s.mu);
        // The adapter did not finish in time, so the path goes back into service with its node and
        // record intact. Submitters that already gave up with -ENODEV are not resumed.
        if (p->outstanding) {
            p->removing = false;
            return false;
        }
    }
    /* Calls on the node end (new commands are refused), then the node goes. */
    unregister_chrdev((unsigned)p->node_major, p->name.c_str());
    // Commands that completed but are not yet reaped still point at the record. The wait on this
    // has no time limit, so every accepted send has to be reaped, or the removal blocks with
    // claim_mu held.
    auto unused = [p, &s] {
        std::lock_guard<std::mutex> g(s.mu);
        return p->callers == 0;
    };
    wait_event(s.wq, unused());
    run_discover(p, VMK_SCSI_SCAN_DESTROY_PATH);
    unlink_path(p);
    delete p;
    return true;
}

// Copies the name out under the lock, so the caller keeps no pointer to a record that may go away.
bool plat_scsi_path_of_major(unsigned major, std::string *path)
{
    std::lock_guard<std::mutex> g(st().mu);
    for (auto *a : st().adapters)
        for (scsi_path *p : priv(a)->paths)
            if (p->claimed && p->node_major == (int)major) {
                *path = p->name;
                return true;
            }
    return false;
}

/* ---- The host's side --------------------------------------------------------- */

std::vector<std::string> plat_scsi_paths(void)
{
    std::vector<std::pair<std::string, u32>> v;
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(st().mu);
    for (auto *a : st().adapters) {
        std::vector<scsi_path *> ps;
        for (scsi_path *p : priv(a)->paths)
            if (p->claimed)
                ps.push_back(p);
        // Compares numbers, not names, so T2 comes before T10. Adapters themselves stay in
        // registration order.
        std::sort(ps.begin(), ps.end(), [](const scsi_path *x, const scsi_path *y) {
            return std::tie(x->channel, x->target, x->lun) < std::tie(y->channel, y->target, y->lun);
        });
        for (scsi_path *p : ps)
            out.push_back(p->name);
    }
    return out;
}

int plat_scsi_path_get_info(const std::string &path, plat_scsi_path_info *info)
{
    std::lock_guard<std::mutex> g(st().mu);
    scsi_path *p = find_path_locked(path);
    if (!p)
        return -ENOENT;
    info->queue_depth = p->queue_depth;
    info->xfer_limit = path_limit(p);
    info->outstanding = p->outstanding;
    info->max_outstanding = p->max_outstanding;
    info->commands = p->commands;
    return 0;
}

void plat_scsi_set_claim_busy(unsigned n)
{
    st().claim_busy.store(n);
}

// On 0 the caller owns *out and must call plat_scsi_reap after each done call. On any error the
// command is already freed and *out is left unset; *entry_status is nonzero only if the adapter
// itself refused.
int plat_scsi_send(const std::string &path, const plat_scsi_request &rq, void (*done)(void *arg), void *arg,
                   struct plat_scsi_cmd_state **out, u32 *entry_status)
{
    scsi_state &s = st();
    *entry_status = 0;
    if (rq.cdb.empty() || rq.cdb.size() > VMK_SCSI_CDB_MAX || (rq.read && !rq.out.empty()) || !done)
        return -EINVAL;
    u64 len = rq.read ? rq.in_len : rq.out.size();
    scsi_path *p;
    {
        std::lock_guard<std::mutex> g(s.mu);
        p = find_path_locked(path);
        if (!p)
            return -ENOENT;
        if (p->removing)
            return -ENODEV;
        if (len > path_limit(p))
            return -EINVAL;
        // Raised before mu is dropped, so a removal cannot delete the path between the lookup and
        // its use. From here each exit must go through path_put or cmd_free.
        p->callers++;
    }
    auto *c = new (std::nothrow) plat_scsi_cmd_state;
    if (!c) {
        path_put(p);
        return -ENOMEM;
    }
    c->p = p;
    c->read = rq.read;
    c->len = len;
    c->cdb = rq.cdb;
    c->done = done;
    c->arg = arg;
    int rc = buffer_alloc(&c->buf, len);
    if (rc) {
        cmd_free(c);
        return rc;
    }
    if (!rq.read && len)
        memcpy(c->buf.va, rq.out.data(), len);
    rc = cmd_issue(c, entry_status);
    if (rc) {
        cmd_free(c);
        return rc;
    }
    *out = c;
    return 0;
}

// Call only after done has run. A return of 1 means the command was sent again and c is still
// live; any other value means c is freed and *res is filled.
int plat_scsi_reap(struct plat_scsi_cmd_state *c, plat_scsi_result *res)
{
    scsi_state &s = st();
    bool removing;
    {
        std::lock_guard<std::mutex> g(s.mu);
        removing = c->p->removing;
    }
    // The removal flag may still be set after it was read; slot_take then ends the retry with
    // -ENODEV, and the command is freed below.
    if (c->cmd.hostStatus == VMK_SCSI_HOST_TIMEOUT && c->tries < HOST_TIMEOUT_TRIES && !removing) {
        u32 est = 0;
        int rc = cmd_issue(c, &est);
        if (rc == 0)
            return 1;
        *res = plat_scsi_result{};
        res->entry_status = (int)est;
        res->tries = c->tries;
        cmd_free(c);
        return rc;
    }
    *res = plat_scsi_result{};
    res->tries = c->tries;
    res->host_status = c->cmd.hostStatus;
    res->device_status = c->cmd.deviceStatus;
    res->xfer = c->cmd.bytesXferred;
    memcpy(res->sense, c->cmd.senseData, sizeof(res->sense));
    if (c->read) {
        // The byte count comes from the adapter, so it is clipped to the requested length to keep
        // the copy inside the buffer.
        u32 n = (u32)std::min<u64>(c->cmd.bytesXferred, c->len);
        res->in.assign((const u8 *)c->buf.va, (const u8 *)c->buf.va + n);
    }
    cmd_free(c);
    return 0;
}

int plat_scsi_command(const std::string &path, const plat_scsi_request &rq, plat_scsi_result *res)
{
    *res = plat_scsi_result{};
    struct completion done;
    init_completion(&done);
    auto signal = [](void *arg) { complete(static_cast<struct completion *>(arg)); };
    struct plat_scsi_cmd_state *c;
    u32 est = 0;
    int rc = plat_scsi_send(path, rq, signal, &done, &c, &est);
    if (rc) {
        res->entry_status = (int)est;
        // A nonzero status means the adapter was entered once and refused; otherwise the request
        // failed before reaching it.
        res->tries = est ? 1 : 0;
        return rc;
    }
    for (;;) {
        wait_for_completion(&done);
        // Rearmed before the reap, because the reap may send the command again and the adapter may
        // complete it at once. Rearming afterwards could wipe out that signal and leave the next
        // wait hanging.
        reinit_completion(&done);
        rc = plat_scsi_reap(c, res);
        if (rc != 1)
            return rc;
    }
}
