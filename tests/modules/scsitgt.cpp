/* The memory-backed target of scsitgt.h. */
#include "scsitgt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr u32 BLOCK = 512;

// One command waiting for its timer. tgt_command allocates it and timer_fired frees it before the
// command completes.
struct pending_cmd {
    struct timer_list timer;
    struct vmk_ScsiCommand *cmd;
    struct scsitgt *tgt;
};

} // namespace

// mu guards the block map, the held queue, the completion mode, the injection counters and the
// stats. The adapter, the configuration, fd and target_ids are set up in scsitgt_create and only
// read afterwards, so the callbacks use them without the lock.
struct scsitgt {
    struct vmk_ScsiAdapter *adapter;
    struct scsitgt_config cfg;
    u32 qdepth_sum;
    std::mutex mu;
    // Sparse: a block has an entry only once it has been written, and a block without one reads as
    // zeros.
    std::map<u64, std::array<u8, BLOCK>> data;
    int fd = -1;                        /* the backing file, when there is one */
    std::vector<bool> claimed;
    // Filled before the adapter is registered and not resized later, because tgt_discover hands
    // out pointers to its elements.
    std::vector<u32> target_ids;        /* the device data of each path */
    scsitgt_completion how = SCSITGT_TIMER;
    // Each counter is the number of coming commands to fail in that way, and each such failure
    // uses up one.
    unsigned refuse = 0, timeouts = 0, checks = 0, write_checks = 0;
    std::deque<struct vmk_ScsiCommand *> held;
    struct scsitgt_stats stats = {};
};

namespace {

// Stores the low n bytes of v, most significant first: 512 in 4 bytes becomes 00 00 02 00.
void put_be(u8 *p, u64 v, int n)
{
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = (u8)v;
}

// Fails the command with fixed-format sense data. The host status stays OK because the error is
// the device's answer, not a transport failure.
void sense(struct vmk_ScsiCommand *cmd, u8 key, u8 asc)
{
    memset(cmd->senseData, 0, sizeof(cmd->senseData));
    cmd->senseData[0] = 0x70;
    cmd->senseData[2] = key;
    cmd->senseData[7] = 10;
    cmd->senseData[12] = asc;
    cmd->deviceStatus = VMK_SCSI_DEVICE_CHECK_CONDITION;
    cmd->hostStatus = VMK_SCSI_HOST_OK;
}

/* Data-in: at most the allocation length the host gave the array. */
void answer(struct vmk_ScsiCommand *cmd, const u8 *buf, u64 len)
{
    len = std::min<u64>(len, vmk_SgGetDataLen(cmd->sgArray));
    if (vmk_SgCopyTo(cmd->sgArray, buf, len) != VMK_OK) {
        cmd->hostStatus = VMK_SCSI_HOST_ERROR;
        return;
    }
    // Set only after the copy succeeded, so a failed command keeps the 0 that do_command stored.
    cmd->bytesXferred = (u32)len;
}

void do_rw(struct scsitgt *t, struct vmk_ScsiCommand *cmd, bool write)
{
    u64 lba;
    u32 n;
    if (vmk_ScsiGetLbaLbc(cmd, &lba, &n) != VMK_OK) {
        sense(cmd, 5, 0x20);
        return;
    }
    // Compares against the space left instead of adding lba and n, which could wrap. With 100
    // blocks, lba 98 and n 3 is refused because 3 > 2, while n 2 passes.
    if (lba > t->cfg.blocks || n > t->cfg.blocks - lba) {
        sense(cmd, 5, 0x21);
        return;
    }
    u64 bytes = (u64)n * BLOCK;
    if (vmk_SgGetDataLen(cmd->sgArray) < bytes) {
        cmd->hostStatus = VMK_SCSI_HOST_ERROR;
        return;
    }
    // Starts zeroed, which is what makes unwritten blocks and the part a short pread leaves
    // untouched read as zeros.
    std::vector<u8> buf(bytes);
    if (write) {
        if (vmk_SgCopyFrom(buf.data(), cmd->sgArray, bytes) != VMK_OK) {
            cmd->hostStatus = VMK_SCSI_HOST_ERROR;
            return;
        }
        if (t->fd >= 0) {
            // A short write counts as a failure too, so part of the range may already have changed
            // when the medium error is reported.
            if (pwrite(t->fd, buf.data(), bytes, (off_t)(lba * BLOCK)) != (ssize_t)bytes) {
                sense(cmd, 3, 0x0c);
                return;
            }
            cmd->bytesXferred = (u32)bytes;
            return;
        }
        // Held for the whole range, so with the memory store a concurrent read sees either none or
        // all of this command's blocks.
        std::lock_guard<std::mutex> g(t->mu);
        for (u32 i = 0; i < n; i++)
            memcpy(t->data[lba + i].data(), &buf[(u64)i * BLOCK], BLOCK);
        cmd->bytesXferred = (u32)bytes;
        return;
    }
    if (t->fd >= 0) {
        /* Past the file's end reads as zeros. */
        ssize_t got = pread(t->fd, buf.data(), bytes, (off_t)(lba * BLOCK));
        if (got < 0) {
            sense(cmd, 3, 0x11);
            return;
        }
    } else {
        std::lock_guard<std::mutex> g(t->mu);
        for (u32 i = 0; i < n; i++) {
            // Uses find rather than indexing, so reading an unwritten block does not create an
            // entry.
            auto it = t->data.find(lba + i);
            if (it != t->data.end())
                memcpy(&buf[(u64)i * BLOCK], it->second.data(), BLOCK);
        }
    }
    answer(cmd, buf.data(), bytes);
}

void do_inquiry(struct scsitgt *t, struct vmk_ScsiCommand *cmd, u32 target)
{
    u8 b[96] = {};
    char unit[32];
    // The serial number is per target: name "disk" and target 2 give "disk-T2". It is cut at 31
    // characters, so the page's 4-byte header and the string fit in b.
    snprintf(unit, sizeof(unit), "%s-T%u", t->cfg.name, target);
    if (!(cmd->cdb[1] & 1)) {
        b[2] = 5;
        // The additional length counts what follows byte 4: 96 - 5 = 91.
        b[4] = 91;
        memcpy(&b[8], "ZTCTEST ", 8);
        memset(&b[16], ' ', 16);
        memcpy(&b[16], "MEMDISK", 7);
        memcpy(&b[32], "1.0 ", 4);
        answer(cmd, b, 96);
    } else if (cmd->cdb[2] == 0x80) {
        b[1] = 0x80;
        b[3] = (u8)strlen(unit);
        memcpy(&b[4], unit, strlen(unit));
        answer(cmd, b, 4 + strlen(unit));
    } else {
        sense(cmd, 5, 0x24);
    }
}

// Carries out the command and leaves its result in cmd, but does not complete it; that is up to
// tgt_command.
void do_command(struct scsitgt *t, struct vmk_ScsiCommand *cmd, u32 target)
{
    cmd->hostStatus = VMK_SCSI_HOST_OK;
    cmd->deviceStatus = VMK_SCSI_DEVICE_GOOD;
    cmd->bytesXferred = 0;
    {
        // Injected failures come before any data moves, and a command uses up only one: with one
        // timeout and one check pending, the first command times out and the second gets the
        // check. The scope ends here because do_rw takes mu again, and the mutex is not recursive.
        std::lock_guard<std::mutex> g(t->mu);
        if (t->timeouts) {
            t->timeouts--;
            cmd->hostStatus = VMK_SCSI_HOST_TIMEOUT;
            return;
        }
        if (t->checks) {
            t->checks--;
            sense(cmd, 3, 0x11);
            return;
        }
        bool wr = cmd->cdb[0] == 0x0a || cmd->cdb[0] == 0x2a || cmd->cdb[0] == 0x8a;
        if (wr && t->write_checks) {
            t->write_checks--;
            sense(cmd, 3, 0x0c);
            return;
        }
    }
    u8 b[32] = {};
    switch (cmd->cdb[0]) {
    case 0x00:
        break;
    case 0x12:
        do_inquiry(t, cmd, target);
        break;
    case 0x25:
        // The reply carries the last block's address, not the count: 2048 blocks give 2047. An
        // address too large for 4 bytes is reported as all ones, which sends the host to the
        // 16-byte form below.
        put_be(&b[0], t->cfg.blocks - 1 > 0xffffffffULL ? 0xffffffffULL : t->cfg.blocks - 1, 4);
        put_be(&b[4], BLOCK, 4);
        answer(cmd, b, 8);
        break;
    case 0x9e:
        if ((cmd->cdb[1] & 0x1f) != 0x10) {
            sense(cmd, 5, 0x20);
            break;
        }
        put_be(&b[0], t->cfg.blocks - 1, 8);
        put_be(&b[8], BLOCK, 4);
        answer(cmd, b, 32);
        break;
    case 0x08: case 0x28: case 0x88:
        do_rw(t, cmd, false);
        break;
    case 0x0a: case 0x2a: case 0x8a:
        do_rw(t, cmd, true);
        break;
    default:
        sense(cmd, 5, 0x20);
        break;
    }
}

// Drops the outstanding count before calling done, so a completion that looks at the stats no
// longer sees its own command. done runs without mu, so it can submit again without deadlocking.
void finish(struct scsitgt *t, struct vmk_ScsiCommand *cmd)
{
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->stats.outstanding--;
    }
    cmd->done(cmd);
}

void timer_fired(unsigned long data)
{
    auto *p = reinterpret_cast<pending_cmd *>(data);
    struct scsitgt *t = p->tgt;
    struct vmk_ScsiCommand *cmd = p->cmd;
    kfree(p);
    finish(t, cmd);
}

VMK_ReturnStatus tgt_command(void *client, struct vmk_ScsiCommand *cmd, void *dev)
{
    auto *t = static_cast<struct scsitgt *>(client);
    u32 target = *static_cast<u32 *>(dev);
    scsitgt_completion how;
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->stats.commands++;
        memcpy(t->stats.last_cdb, cmd->cdb, sizeof(t->stats.last_cdb));
        t->stats.entry_cpu = current->cpu;
        t->stats.cmd_cpu = cmd->cpu;
        if (cmd->cpu >= 0 && cmd->cpu < 64)
            t->stats.cmd_cpus |= 1ULL << cmd->cpu;
        // A refused command shows up in commands and last_cdb but never in outstanding, and its
        // done is not called.
        if (t->refuse) {
            t->refuse--;
            return VMK_BUSY;
        }
        t->stats.max_bytes = std::max<u64>(t->stats.max_bytes, vmk_SgGetDataLen(cmd->sgArray));
        t->stats.outstanding++;
        t->stats.max_outstanding = std::max(t->stats.max_outstanding, t->stats.outstanding);
        // Read once under the lock, so a mode change midway does not affect this command.
        how = t->how;
    }
    // The data moves here in every mode; only the completion is deferred. A held write is
    // therefore already visible to later reads.
    do_command(t, cmd, target);
    if (how == SCSITGT_INLINE) {
        finish(t, cmd);
    } else if (how == SCSITGT_HOLD) {
        std::lock_guard<std::mutex> g(t->mu);
        t->held.push_back(cmd);
    } else {
        auto *p = static_cast<pending_cmd *>(kzalloc(sizeof(pending_cmd), GFP_ATOMIC));
        // The command has already been carried out, so without memory for a timer it completes
        // inline instead of failing.
        if (!p) {
            finish(t, cmd);
            return VMK_OK;
        }
        p->cmd = cmd;
        p->tgt = t;
        setup_timer(&p->timer, timer_fired, (unsigned long)p);
        // Due at once: the aim is not a delay but a completion outside the submitter's call.
        p->timer.expires = jiffies;
        add_timer(&p->timer);
    }
    return VMK_OK;
}

VMK_ReturnStatus tgt_discover(void *client, vmk_ScanAction action, int channel, int target, int lun, void **dev)
{
    auto *t = static_cast<struct scsitgt *>(client);
    // The unsigned comparison also rejects negative actions before action is used as an index.
    if ((u32)action > VMK_SCSI_SCAN_DESTROY_PATH)
        return VMK_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->stats.discovers[action]++;
    }
    if (channel != 0 || lun != 0 || target < 0 || (u32)target >= t->cfg.targets)
        return VMK_NOT_FOUND;
    if (action == VMK_SCSI_SCAN_DESTROY_PATH) {
        *dev = nullptr;
        return VMK_OK;
    }
    *dev = &t->target_ids[(u32)target];
    // A limit of 0 leaves the path's own limit alone; otherwise the outcome of setting it becomes
    // the outcome of the discovery.
    if (t->cfg.xfer_limit)
        return vmk_ScsiSetPathXferLimit(t->adapter, 0, (u32)target, 0, t->cfg.xfer_limit);
    return VMK_OK;
}

int tgt_query_depth(void *client, void *)
{
    return static_cast<struct scsitgt *>(client)->cfg.queue_depth;
}

} // namespace

// Everything the callbacks read is in place before registration, since they may run from then on.
// Each failure undoes the earlier steps and returns null.
struct scsitgt *scsitgt_create(const struct scsitgt_config *cfg)
{
    auto *t = new scsitgt;
    t->cfg = *cfg;
    if (cfg->file) {
        t->fd = open(cfg->file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (t->fd < 0) {
            delete t;
            return nullptr;
        }
        t->cfg.file = nullptr;          /* the caller's string may go */
    }
    t->claimed.assign(cfg->targets, false);
    for (u32 i = 0; i < cfg->targets; i++)
        t->target_ids.push_back(i);
    if (vmk_ScsiAllocateAdapter(&t->adapter) != VMK_OK) {
        if (t->fd >= 0)
            close(t->fd);
        delete t;
        return nullptr;
    }
    struct vmk_ScsiAdapter *a = t->adapter;
    vmk_NameInitialize(&a->name, cfg->name);
    snprintf(a->driverName, sizeof(a->driverName), "scsitgt");
    a->moduleID = vmk_ModuleGetCurrentID();
    a->clientData = t;
    a->ops.command = tgt_command;
    a->ops.discover = tgt_discover;
    a->ops.queryDeviceQueueDepth = tgt_query_depth;
    a->sgMaxEntries = cfg->sg_max_entries;
    a->channels = 1;
    a->maxLUNs = 1;
    a->maxTargets = cfg->targets;
    a->qDepthPtr = &t->qdepth_sum;
    if (vmk_ScsiRegisterAdapter(a) != VMK_OK) {
        vmk_ScsiFreeAdapter(a);
        if (t->fd >= 0)
            close(t->fd);
        delete t;
        return nullptr;
    }
    return t;
}

// Scans again only while the answer is VMK_BUSY, sleeping a second between attempts but not after
// the last: 3 tries sleep at most twice. With 0 tries nothing is scanned and VMK_BUSY comes back.
VMK_ReturnStatus scsitgt_claim(struct scsitgt *t, u32 target, unsigned tries)
{
    VMK_ReturnStatus rc = VMK_BUSY;
    for (unsigned i = 0; i < tries; i++) {
        rc = vmk_ScsiScanAndClaimPaths(&t->adapter->name, 0, target, 0);
        if (rc != VMK_BUSY)
            break;
        if (i + 1 < tries)
            vmk_WorldSleep(1000000);
    }
    if (rc == VMK_OK)
        t->claimed[target] = true;
    return rc;
}

// On false the target still exists and the caller still owns it. Paths already removed are no
// longer marked claimed, so another call carries on with the rest.
bool scsitgt_destroy(struct scsitgt *t)
{
    for (u32 i = 0; i < t->cfg.targets; i++) {
        if (!t->claimed[i])
            continue;
        if (!vmk_ScsiRemovePath(&t->adapter->name, 0, i, 0))
            return false;
        t->claimed[i] = false;
    }
    if (vmk_ScsiUnregisterAdapter(t->adapter) != VMK_OK)
        return false;
    // Freed before t, because the adapter points into t for its queue depth and client data.
    vmk_ScsiFreeAdapter(t->adapter);
    if (t->fd >= 0)
        close(t->fd);
    delete t;
    return true;
}

vmk_Name *scsitgt_name(struct scsitgt *t)
{
    return &t->adapter->name;
}

struct vmk_ScsiAdapter *scsitgt_adapter(struct scsitgt *t)
{
    return t->adapter;
}

// Affects commands that arrive from now on; those already held stay held until scsitgt_release.
void scsitgt_set_completion(struct scsitgt *t, enum scsitgt_completion how)
{
    std::lock_guard<std::mutex> g(t->mu);
    t->how = how;
}

// Replaces any count still pending rather than adding to it, as do the setters below.
void scsitgt_refuse_next(struct scsitgt *t, unsigned n)
{
    std::lock_guard<std::mutex> g(t->mu);
    t->refuse = n;
}

void scsitgt_timeout_next(struct scsitgt *t, unsigned n)
{
    std::lock_guard<std::mutex> g(t->mu);
    t->timeouts = n;
}

void scsitgt_check_next(struct scsitgt *t, unsigned n)
{
    std::lock_guard<std::mutex> g(t->mu);
    t->checks = n;
}

void scsitgt_check_writes_next(struct scsitgt *t, unsigned n)
{
    std::lock_guard<std::mutex> g(t->mu);
    t->write_checks = n;
}

// Completes up to n held commands, oldest first, and returns how many: with 2 held and n 5, it
// returns 2.
unsigned scsitgt_release(struct scsitgt *t, unsigned n)
{
    unsigned done = 0;
    while (done < n) {
        struct vmk_ScsiCommand *cmd;
        {
            // Covers only the pop, because finish takes mu itself.
            std::lock_guard<std::mutex> g(t->mu);
            if (t->held.empty())
                break;
            cmd = t->held.front();
            t->held.pop_front();
        }
        finish(t, cmd);
        done++;
    }
    return done;
}

unsigned scsitgt_held(struct scsitgt *t)
{
    std::lock_guard<std::mutex> g(t->mu);
    return (unsigned)t->held.size();
}

void scsitgt_get_stats(struct scsitgt *t, struct scsitgt_stats *s)
{
    std::lock_guard<std::mutex> g(t->mu);
    *s = t->stats;
}
