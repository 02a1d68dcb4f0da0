#include "ftl/bdev/scsi/bdev_scsi.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/timer.h"
#include "ndm/zone_svc.h"
#include "port/src/card/card_ident.h"
#include "port/src/module/nemi_util.h"

#define SCSI_DBG(m) ((m) && (m)->owner ? (m)->owner->dbg : nullptr)
#define SAS_CRC_SEED 0x13F2FDE0u
#define SENSE_ILLEGAL_REQUEST 5
#define ASC_INVALID_FIELD 0x20
#define ASC_LBA_OUT_OF_RANGE 0x21
#define INQUIRY_STD_LEN 96

const char *const sas_serial_prefixes[] = {"SJT", "SMT", nullptr};

/* ---- SAS addresses ------------------------------------------------------------ */

static bool numbered_serial(const char *s, size_t n, u32 *value)
{
    for (const char *const *p = sas_serial_prefixes; *p; p++) {
        const size_t pl = strlen(*p);
        if (n < pl || memcmp(s, *p, pl))
            continue;
        u32 v = 0;
        for (size_t i = pl; i < n; i++) {
            if (isdigit((unsigned char)s[i]))
                v = v * 10 + (u32)(s[i] - '0');
            else if (!isspace((unsigned char)s[i]))
                return false;
        }
        *value = v;
        return true;
    }
    return false;
}

u32 bdev_sas_card_id(const char *serial)
{
    char s[BDEV_SERIAL_MAX] = {};
    const size_t n = strnlen(serial, BDEV_SERIAL_MAX);
    memcpy(s, serial, n);
    u32 v;
    if (numbered_serial(s, n, &v))
        return (v & 0xFFFFFFu) << 7;
    return nemi_crc32_le(SAS_CRC_SEED, s, BDEV_SERIAL_MAX) & 0x7FFFFFFFu;
}

u64 bdev_sas_adapter_address(u32 card_id) { return BDEV_SAS_ADDRESS_BASE | (u64)card_id << 5 | 1; }

u64 bdev_sas_target_address(u64 adapter_address, u32 index)
{
    return (adapter_address & ~0x1Full) | (u64)((index + 1) % 4) << 2;
}

/* ---- Completion ---------------------------------------------------------------- */

static void nemi_scsi_upcall(struct vmk_ScsiCommand *cmd)
{
    if (cmd->bytesXferred < cmd->requiredDataLen && cmd->hostStatus == VMK_SCSI_HOST_OK &&
        cmd->deviceStatus == VMK_SCSI_DEVICE_GOOD)
        cmd->hostStatus = VMK_SCSI_HOST_ERROR;
    if (cmd->hostStatus != VMK_SCSI_HOST_OK || cmd->deviceStatus != VMK_SCSI_DEVICE_GOOD)
        PXM_INFO(nullptr, "Command 0x%x bytes %d failed xfer status: 0x%x, 0x%x\n", cmd->cdb[0],
                 (int)cmd->bytesXferred, cmd->hostStatus, cmd->deviceStatus);
    cmd->done(cmd);
}

struct scsi_deferred {
    struct timer_list timer;
    struct vmk_ScsiCommand *cmd;
};

static void nemi_scsi_upcall_clone(unsigned long data)
{
    struct scsi_deferred *d = (struct scsi_deferred *)data;
    struct vmk_ScsiCommand *cmd = d->cmd;
    kfree(d);
    nemi_scsi_upcall(cmd);
}

/* Answers made in the entry complete from a timer due now, after the entry
 * has returned to the host. */
static VMK_ReturnStatus complete_later(struct vmk_ScsiCommand *cmd)
{
    struct scsi_deferred *d = (struct scsi_deferred *)kzalloc(sizeof(*d), GFP_ATOMIC);
    if (!d)
        return VMK_NO_MEMORY;
    d->cmd = cmd;
    setup_timer(&d->timer, nemi_scsi_upcall_clone, (unsigned long)d);
    d->timer.expires = jiffies;
    add_timer(&d->timer);
    return VMK_OK;
}

static void set_status(struct vmk_ScsiCommand *cmd, u32 host, u32 dev)
{
    cmd->hostStatus = host;
    cmd->deviceStatus = dev;
}

static VMK_ReturnStatus check_condition(struct vmk_ScsiCommand *cmd, u8 asc, u16 field)
{
    memset(cmd->senseData, 0, sizeof(cmd->senseData));
    cmd->senseData[0] = 0xF0;
    cmd->senseData[2] = SENSE_ILLEGAL_REQUEST;
    cmd->senseData[7] = 10;
    cmd->senseData[12] = asc;
    cmd->senseData[15] = 0xC0;
    cmd->senseData[16] = (u8)(field >> 8);
    cmd->senseData[17] = (u8)field;
    set_status(cmd, VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_CHECK_CONDITION);
    return complete_later(cmd);
}

static VMK_ReturnStatus answer(struct vmk_ScsiCommand *cmd, const void *data, u64 len)
{
    cmd->bytesXferred = 0;
    if (len && vmk_SgCopyTo(cmd->sgArray, data, len) != VMK_OK) {
        set_status(cmd, VMK_SCSI_HOST_ERROR, VMK_SCSI_DEVICE_GOOD);
        return complete_later(cmd);
    }
    cmd->bytesXferred = (u32)len;
    set_status(cmd, VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD);
    return complete_later(cmd);
}

static u64 sg_len(const struct vmk_ScsiCommand *cmd) { return cmd->sgArray ? vmk_SgGetDataLen(cmd->sgArray) : 0; }

static void put_be(u8 *p, u64 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        p[i] = (u8)v;
}

static void put_text(u8 *dst, const char *src, size_t width)
{
    const size_t n = strnlen(src, width);
    memset(dst, ' ', width);
    memcpy(dst, src, n);
}

/* ---- Command entry ----------------------------------------------------------------- */

static u32 target_index(const struct bdev_major_rec *m, const struct bdev_target *t) { return (u32)(t - m->targets); }

static struct pxm_bdev *target_dev(const struct bdev_target *t)
{
    return t->disk ? (struct pxm_bdev *)t->disk->private_data : nullptr;
}

static const struct card_ident *dev_ident(const struct pxm_bdev *bd)
{
    static const struct card_ident none = {};
    const struct card_ident *ci = bd ? zp_card_ident(&bd->params) : nullptr;
    return ci ? ci : &none;
}

/* The disk's target index is its zone's id. */
static void unit_name(const struct pxm_bdev *bd, u32 zone_id, char *out, size_t n)
{
    snprintf(out, n, "%.*s-%u", BDEV_SERIAL_MAX, dev_ident(bd)->serial, zone_id);
}

static VMK_ReturnStatus inquiry(struct bdev_major_rec *m, struct vmk_ScsiCommand *cmd, struct bdev_target *t)
{
    const struct pxm_bdev *bd = target_dev(t);
    const struct card_ident *ci = dev_ident(bd);
    u8 page[INQUIRY_STD_LEN] = {};
    u64 len;
    char name[32];
    unit_name(bd, target_index(m, t), name, sizeof(name));
    if (!(cmd->cdb[1] & 1)) {
        page[2] = 2;
        page[4] = 92;
        page[7] = 0x73;
        put_text(page + 8, ci->vendor, 8);
        put_text(page + 16, ci->product, 16);
        put_text(page + 32, "5.4", 4);
        put_text(page + 36, name, 20);
        len = INQUIRY_STD_LEN;
    } else {
        page[1] = cmd->cdb[2];
        switch (cmd->cdb[2]) {
        case 0x00:
            page[3] = 5;
            page[5] = 0x80, page[6] = 0x83, page[7] = 0xB0, page[8] = 0xB1;
            len = 9;
            break;
        case 0x80:
            page[3] = 32;
            put_text(page + 4, name, 32);
            len = 36;
            break;
        case 0x83:
            page[3] = 12;
            page[4] = 1;
            page[5] = 3;
            page[7] = 8;
            put_be(page + 8, ((t->sas_address | 3) & ~(0xFull << 60)) | (5ull << 60), 8);
            len = 16;
            break;
        case 0xB0: {
            const u32 blocks = bd ? (u32)bd->max_io_bytes / 512 : 0;
            page[3] = 56;
            put_be(page + 8, blocks, 4);
            put_be(page + 12, blocks, 4);
            len = 60;
            break;
        }
        case 0xB1:
            page[3] = 60;
            page[5] = 1;
            len = 64;
            break;
        case 0xC0: {
            const u32 idx = target_index(m, t);
            page[3] = 48;
            memcpy(page + 4, "?ftw", 4);
            memcpy(page + 12, &idx, 4);
            strncpy((char *)page + 20, m->name, 32);
            len = 52;
            break;
        }
        default:
            return check_condition(cmd, ASC_INVALID_FIELD, 1);
        }
    }
    /* Never more than the host asked for or gave room for. */
    const u64 alloc = (u64)cmd->cdb[3] << 8 | cmd->cdb[4];
    return answer(cmd, page, std::min({len, alloc, sg_len(cmd)}));
}

static void free_bio(struct bio *bio) { kfree(bio); }

static void nemi_scsi_bio_done(struct bio *bio, u32 done, int err)
{
    struct vmk_ScsiCommand *cmd = (struct vmk_ScsiCommand *)bio->bi_private;
    if (err) {
        PXM_ERR(nullptr, "SCSCI HOST TIMEOUT\n");
        cmd->hostStatus = VMK_SCSI_HOST_TIMEOUT;
    } else {
        cmd->hostStatus = VMK_SCSI_HOST_OK;
        cmd->bytesXferred = done;
    }
    cmd->deviceStatus = VMK_SCSI_DEVICE_GOOD;
    nemi_scsi_upcall(cmd);
    bio_put(bio);
}

static VMK_ReturnStatus nemi_scsi_handle_io(struct bdev_major_rec *m, struct vmk_ScsiCommand *cmd,
                                            struct bdev_target *t)
{
    struct pxmdebug_ctrl *dbg = SCSI_DBG(m);
    u64 lba = 0;
    u32 lbc = 0;
    vmk_ScsiGetLbaLbc(cmd, &lba, &lbc);
    const u64 cap = t->disk ? t->disk->capacity.load() : 0;
    const bool write = !cmd->isReadCdb;
    if (lba + lbc > cap || lba + lbc < lba) {
        PXM_INFO(dbg, "%s past end of device on major %d - %lu + %u > %llu\n", write ? "WRITE" : "READ",
                 (int)m->major, (unsigned long)lba, lbc, (unsigned long long)cap);
        return check_condition(cmd, ASC_LBA_OUT_OF_RANGE, 1);
    }
    if (!lbc) {
        cmd->bytesXferred = 0;
        set_status(cmd, VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD);
        return complete_later(cmd);
    }
    const u32 idx = target_index(m, t);
    const int minor = (int)(idx << m->minor_shift);
    struct block_device *h = bdget((dev_t)(m->major << 20 | (u32)minor));
    if (!h) {
        PXM_ERR(dbg, "bdget() failed for major %d, minor %d\n", (int)m->major, minor);
        return VMK_NOT_FOUND;
    }
    if (!h->bd_disk || !h->bd_disk->queue) {
        PXM_ERR(dbg, " Trying to access a non-existent block device\n");
        if (!h->bd_disk)
            bdput(h);
        return VMK_NOT_FOUND;
    }
    /* The transfer is what the CDB asked for; an SG too short for it fails. */
    const u64 want = (u64)lbc * 512;
    const u64 have = vmk_SgGetDataLen(cmd->sgArray);
    if (have != want) {
        PXM_ERR(dbg, "got %d sectors, expected %d\n", (int)(have / 512), (int)lbc);
        if (have < want) {
            set_status(cmd, VMK_SCSI_HOST_ERROR, VMK_SCSI_DEVICE_GOOD);
            return complete_later(cmd);
        }
    }
    struct bio *bio = bio_alloc(GFP_ATOMIC, cmd->sgArray->numElems);
    if (!bio) {
        PXM_ERR(dbg, "No Memory\n");
        return VMK_NO_MEMORY;
    }
    static_assert(sizeof(struct bio_vec) == sizeof(struct vmk_SgElem));
    bio->bi_bdev = h;
    bio->bi_end_io = nemi_scsi_bio_done;
    bio->bi_destructor = free_bio;
    bio->bi_private = cmd;
    bio->bi_rw = write ? BIO_RW_WRITE : 0;
    bio->bi_sector = lba;
    bio->bi_size = (u32)want;
    bio->bi_sg = 1;
    bio->bi_io_vec = bio->bi_cur_vec = (struct bio_vec *)cmd->sgArray->elem;
    bio->bi_ma_vec = bio->bi_ma_cur_vec = (struct bio_vec *)(cmd->sgIOArray ? cmd->sgIOArray : cmd->sgArray)->elem;
    bio->bi_sg_arr[0] = cmd->sgArray;
    bio->bi_sg_arr[1] = cmd->sgIOArray;
    bio->bi_cnt.fetch_add(1);
    struct request_queue *q = h->bd_disk->queue;
    q->make_request(q, bio);
    bio_put(bio);
    return VMK_OK;
}

static VMK_ReturnStatus nemi_scsi_command(void *client, struct vmk_ScsiCommand *cmd, void *dev)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    struct bdev_target *t = (struct bdev_target *)dev;
    cmd->bytesXferred = 0;
    if (!t || target_index(m, t) >= m->num_targets || !t->in_use) {
        set_status(cmd, VMK_SCSI_HOST_NO_CONNECT, VMK_SCSI_DEVICE_GOOD);
        return complete_later(cmd);
    }
    u8 buf[64] = {};
    const u64 room = sg_len(cmd);
    const u64 cap = t->disk ? t->disk->capacity.load() : 0;
    switch (cmd->cdb[0]) {
    case 0x00: case 0x04: case 0x16: case 0x17: case 0x1B: case 0x2F: case 0x35:
        return answer(cmd, nullptr, 0);
    case 0x03:
        buf[0] = 0xF0;
        buf[7] = 10;
        return answer(cmd, buf, std::min<u64>(room, 64));
    case 0x08: case 0x28: case 0x88: case 0x0A: case 0x2A: case 0x8A:
        return nemi_scsi_handle_io(m, cmd, t);
    case 0x12:
        return inquiry(m, cmd, t);
    case 0x1A:
        return check_condition(cmd, ASC_INVALID_FIELD, 2);
    case 0x25:
        put_be(buf, cap > 0xFFFFFFFFull ? 0xFFFFFFFFull : cap - 1, 4);
        put_be(buf + 4, 512, 4);
        return answer(cmd, buf, std::min<u64>(room, 8));
    case 0x9E:
        if ((cmd->cdb[1] & 0x1F) != 0x10)
            return check_condition(cmd, ASC_INVALID_FIELD, 0);
        put_be(buf, cap ? cap - 1 : 0, 8);
        put_be(buf + 8, 512, 4);
        buf[13] = 3;
        buf[15] = 8;
        return answer(cmd, buf, std::min<u64>(room, 32));
    case 0xA0:
        put_be(buf, 8, 4);
        return answer(cmd, buf, std::min<u64>(room, 16));
    default:
        return check_condition(cmd, ASC_INVALID_FIELD, 0);
    }
}

/* ---- The other entry points ------------------------------------------------------- */

static VMK_ReturnStatus nemi_scsi_task_mgmt(void *, struct vmk_ScsiTaskMgmt *, void *) { return VMK_OK; }

static struct bio dump_bio;

static void nemi_scsi_dump_bio_done(struct bio *bio, u32, int err)
{
    struct vmk_ScsiCommand *cmd = (struct vmk_ScsiCommand *)bio->bi_private;
    set_status(cmd, err ? VMK_SCSI_HOST_ERROR : VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD);
    nemi_scsi_upcall(cmd);
}

static VMK_ReturnStatus nemi_scsi_dump_command(void *client, struct vmk_ScsiCommand *cmd, void *dev)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    struct bdev_target *t = (struct bdev_target *)dev;
    if (cmd->cdb[0] == 0x17)
        return answer(cmd, nullptr, 0);
    if (!t || target_index(m, t) >= m->num_targets || !t->in_use || !cmd->sgArray || !cmd->sgArray->numElems)
        return VMK_NOT_FOUND;
    const u32 idx = target_index(m, t);
    struct block_device *h = bdget((dev_t)(m->major << 20 | idx << m->minor_shift));
    if (!h) {
        PXM_INFO(SCSI_DBG(m), "No device for major %d, minor %d\n", (int)m->major, (int)(idx << m->minor_shift));
        return VMK_NOT_FOUND;
    }
    if (!h->bd_disk || !h->bd_disk->queue) {
        PXM_ERR(SCSI_DBG(m), " Trying to access a non-existent block device\n");
        if (!h->bd_disk)
            bdput(h);
        return VMK_NOT_FOUND;
    }
    u64 lba = 0;
    u32 lbc = 0;
    vmk_ScsiGetLbaLbc(cmd, &lba, &lbc);
    bio_init(&dump_bio);
    dump_bio.bi_bdev = h;
    dump_bio.bi_rw = BIO_RW_WRITE;
    dump_bio.bi_sector = lba;
    dump_bio.bi_size = cmd->sgArray->elem[0].length;
    if (dump_bio.bi_size != lbc * 512)
        PXM_ERR(SCSI_DBG(m), "sg array has %d sect, cmd has %d\n", (int)(dump_bio.bi_size / 512), (int)lbc);
    dump_bio.bi_vcnt = dump_bio.bi_max_vecs = 1;
    dump_bio.bi_sg = 1;
    dump_bio.bi_io_vec = dump_bio.bi_cur_vec = (struct bio_vec *)cmd->sgArray->elem;
    dump_bio.bi_ma_vec = dump_bio.bi_ma_cur_vec =
        (struct bio_vec *)(cmd->sgIOArray ? cmd->sgIOArray : cmd->sgArray)->elem;
    dump_bio.bi_private = cmd;
    dump_bio.bi_end_io = nemi_scsi_dump_bio_done;
    h->bd_disk->queue->make_request(h->bd_disk->queue, &dump_bio);
    return VMK_OK;
}

static void nemi_scsi_close(void *) {}
static VMK_ReturnStatus nemi_scsi_dump_queue(void *) { return VMK_OK; }

static std::atomic<u32> dummy_bh_calls;
static void nemi_scsi_dummy_bh(void *data)
{
    if (dummy_bh_calls.fetch_add(1, std::memory_order_relaxed) < 2)
        PXM_INFO(nullptr, "BLOCKBH data %p\n", data);
}

static struct semaphore scsi_ioctl_sem;
static std::atomic<int> scsi_ioctl_sem_up;

static VMK_ReturnStatus nemi_scsi_ioctl(void *client, void *dev, u32 flags, u32 cmd, vmk_VA arg, u32 caller,
                                        s32 *drv_err)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    struct bdev_target *t = (struct bdev_target *)dev;
    if (!m || !t)
        return VMK_BAD_PARAM;
    if (!t->disk || !t->disk->fops || !t->disk->fops->ioctl)
        return VMK_NOT_SUPPORTED;
    struct block_device *h = bdget((dev_t)(m->major << 20 | t->id << m->minor_shift));
    if (!h)
        return VMK_NO_MEMORY;
    (void)flags;
    int expected = 0;
    if (scsi_ioctl_sem_up.compare_exchange_strong(expected, 1))
        sema_init(&scsi_ioctl_sem, 1);
    down(&scsi_ioctl_sem);
    *drv_err = caller == 0 ? t->disk->fops->ioctl(h, cmd, (unsigned long)arg) : -515;
    up(&scsi_ioctl_sem);
    return VMK_OK;
}

static VMK_ReturnStatus nemi_scsi_discover(void *client, vmk_ScanAction action, int, int target, int,
                                           void **dev)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    if (action == VMK_SCSI_SCAN_DESTROY_PATH) {
        *dev = nullptr;
        return VMK_OK;
    }
    if (action != VMK_SCSI_SCAN_CREATE_PATH && action != VMK_SCSI_SCAN_CONFIGURE_PATH)
        return VMK_NOT_SUPPORTED;
    if (target < 0 || target >= BDEV_TARGETS)
        return VMK_BAD_PARAM;
    struct bdev_target *t = &m->targets[target];
    *dev = t;
    if (t->disk) {
        struct request_queue *q = t->disk->queue;
        if (q)
            vmk_ScsiSetPathXferLimit((struct vmk_ScsiAdapter *)m->adapter, 0, (u32)target, 0,
                                     (u64)q->hardsect_size * q->max_sectors);
        struct pxm_bdev *bd = target_dev(t);
        if (bd && bd->bdev_handle)
            check_disk_change(bd->bdev_handle);
    }
    return VMK_OK;
}

static int nemi_scsi_get_queue_depth(void *, void *dev) { return dev ? (int)((struct bdev_target *)dev)->qdepth : 0; }
static int nemi_scsi_modify_queue_depth(void *client, int, void *dev) { return nemi_scsi_get_queue_depth(client, dev); }

static u64 sas_my_addr(void *client) { return ((struct bdev_major_rec *)client)->sas_address; }

static int sas_target_addr(void *client, u64 *addr, u32, u32 target)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    if (target < m->num_targets)
        *addr = m->targets[target].sas_address;
    return 0;
}

static int sas_adapter_attr(void *client, struct vmk_SasAdapterAttrs *a)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    const struct card_ident *ci = dev_ident(target_dev(&m->targets[0]));
    snprintf(a->manufacturer, sizeof(a->manufacturer), "%.8s", ci->vendor);
    snprintf(a->serialNumber, sizeof(a->serialNumber), "%.16s", ci->serial);
    snprintf(a->model, sizeof(a->model), "%.16s", ci->product);
    snprintf(a->modelDescription, sizeof(a->modelDescription), "%.32s", ci->marketing_name);
    snprintf(a->hardwareVersion, sizeof(a->hardwareVersion), "%.8s", ci->revision);
    snprintf(a->driverName, sizeof(a->driverName), "ztcdrive");
    snprintf(a->driverVersion, sizeof(a->driverVersion), "ztc");
    a->attrsValid = 1;
    return 0;
}

static int sas_port_attr(void *client, u32 target, struct vmk_SasPortAttrs *a)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    memset((void *)a, 0, sizeof(*a));
    a->portType = 30;
    a->portState = 2;
    a->numPhys = 1;
    snprintf(a->portName, sizeof(a->portName), "ztc");
    a->sasAddress = target < m->num_targets ? m->targets[target].sas_address : m->sas_address;
    a->linkCount = 1;
    a->phyCount = 1;
    a->minLinkRate = a->maxLinkRate = a->negotiatedLinkRate = 8;
    return 0;
}

static int sas_port_stats(void *client, u32, struct vmk_SasPortStats *s)
{
    struct bdev_major_rec *m = (struct bdev_major_rec *)client;
    const struct pxm_bdev *bd = target_dev(&m->targets[0]);
    memset((void *)s, 0, sizeof(*s));
    if (bd) {
        s->counter[1] = s->counter[4] = bd->stats.w[BST_WR_RECEIVED].load(std::memory_order_relaxed);
        s->counter[2] = s->counter[5] = bd->stats.w[BST_RD_RECEIVED].load(std::memory_order_relaxed);
    }
    return 0;
}

static int sas_port_reset(void *, u32) { return 0; }

/* ---- Adapter lifecycle ----------------------------------------------------------- */

int nemi_scsi_adapter_alloc(struct bdev_major_rec *m, const char *serial)
{
    struct vmk_ScsiAdapter *a = nullptr;
    if (vmk_ScsiAllocateAdapter(&a) != VMK_OK)
        return -ENOMEM;
    vmk_NameInitialize(&a->name, m->name);
    snprintf(a->driverName, sizeof(a->driverName), "ztcdrive");
    a->moduleID = vmk_ModuleGetCurrentID();
    a->clientData = m;
    a->ops = {nemi_scsi_command, nemi_scsi_task_mgmt, nemi_scsi_dump_command, nemi_scsi_close,
              nemi_scsi_dump_queue, nemi_scsi_dummy_bh, (void *)0xdeadbeefull, nemi_scsi_ioctl,
              nemi_scsi_discover, nemi_scsi_modify_queue_depth, nemi_scsi_get_queue_depth};
    a->dmaAddressMask = ~0ull;
    a->maxTransfer = ~0ull;
    a->sgMaxEntries = 128;
    a->sgElemSizeMult = 512;
    a->sgElemAlignment = 128;
    a->channels = 1;
    a->maxLUNs = 1;
    a->numPorts = 1;
    a->maxCdbLen = 16;
    a->mgmtAdapterType = VMK_STORAGE_ADAPTER_SAS;
    a->sas = {sas_my_addr, sas_target_addr, sas_adapter_attr, sas_port_attr, sas_port_stats, sas_port_reset};
    m->adapter = a;
    m->sas_address = bdev_sas_adapter_address(bdev_sas_card_id(serial ? serial : ""));
    return 0;
}

void nemi_scsi_adapter_release(struct bdev_major_rec *m)
{
    struct vmk_ScsiAdapter *a = (struct vmk_ScsiAdapter *)m->adapter;
    if (!a)
        return;
    if (bdev_reg_hold(m)) {
        for (u32 i = 0; i < m->num_targets; i++)
            if (m->targets[i].in_use && bdev_target_has_path(&m->targets[i]))
                nemi_remove_scsi_path((int)m->major, i);
        const VMK_ReturnStatus st = vmk_ScsiUnregisterAdapter(a);
        if (st != VMK_OK)
            PXM_ERR(SCSI_DBG(m), "vmk_ScsiUnregisterAdapter Failed: %s\n", vmk_StatusToString(st));
        bdev_reg_release(m, 0);
    }
    vmk_ScsiFreeAdapter(a);
    m->adapter = nullptr;
}

static std::atomic<u8> card_init_complete[BDEV_MAX_CARDS];

void bdev_scsi_init(void)
{
    for (auto &c : card_init_complete)
        c.store(0);
}

void bdev_card_init_done(u32 card)
{
    if (card < BDEV_MAX_CARDS)
        card_init_complete[card].store(1);
}

bool bdev_card_is_init_done(u32 card) { return card < BDEV_MAX_CARDS && card_init_complete[card].load(); }

static struct bdev_major_rec *major_rec(int major)
{
    return major > 0 && major <= BDEV_MAX_MAJOR ? blockDevices[major] : nullptr;
}

bool bdev_reg_hold(struct bdev_major_rec *m)
{
    for (;;) {
        u32 reg = 2;
        if (m->reg_state.compare_exchange_strong(reg, 1))
            return true;
        if (reg == 0)
            return false;
        wait_event_timeout(m->reg_wq, m->reg_state.load() != 1, BDEV_WAIT_TICKS);
    }
}

void bdev_reg_release(struct bdev_major_rec *m, u32 state)
{
    m->reg_state.store(state);
    wake_up(&m->reg_wq);
}

void vmklnx_block_init_done(int major)
{
    struct bdev_major_rec *m = major_rec(major);
    u32 reg = 0;
    if (!m || !m->adapter || !m->reg_state.compare_exchange_strong(reg, 1))
        return;
    struct vmk_ScsiAdapter *a = (struct vmk_ScsiAdapter *)m->adapter;
    m->qdepth_sum = 0;
    a->qDepthPtr = &m->qdepth_sum;
    a->maxTargets = BDEV_TARGETS;
    a->scanTargets = m->num_targets + 1;
    a->initiatorId = m->num_targets;
    const VMK_ReturnStatus st = vmk_ScsiRegisterAdapter(a);
    if (st != VMK_OK) {
        PXM_ERR(SCSI_DBG(m), "vmk_ScsiRegisterAdapter Failed: %s\n", vmk_StatusToString(st));
        bdev_reg_release(m, 0);
        return;
    }
    m->comp_objs = vmk_ScsiGetNumCompObjects();
    PXM_ASSERT(m->comp_objs);
    for (u32 i = 0; i < m->num_targets; i++) {
        struct bdev_target *t = &m->targets[i];
        if (!t->in_use)
            continue;
        const struct pxm_bdev *bd = target_dev(t);
        if (!bd || !check_disk_ready(bd) || nemi_add_scsi_path(major, i))
            t->in_use = 0;
    }
    bdev_reg_release(m, 2);
}

int nemi_add_scsi_path(int major, u32 index)
{
    struct bdev_major_rec *m = major_rec(major);
    if (!m) {
        PXM_INFO(nullptr, "No device for major %d, minor %d\n", major, (int)index);
        return -ENODEV;
    }
    if (index >= BDEV_TARGETS || !m->targets[index].in_use || !target_dev(&m->targets[index]))
        return -ENODEV;
    struct bdev_target *t = &m->targets[index];
    struct pxm_bdev *bd = target_dev(t);
    /* More completion objects than workers would be refused: the workers
     * are capped, the queue depth still counts every CPU. */
    const int W = m->comp_objs > HANDOFF_MAX_WORKERS ? HANDOFF_MAX_WORKERS : (int)m->comp_objs;
    int rc = handoff_init(&bd->handoff, bd->params.name, W, hot_qd, hot_blocking_qd, bd->make_request_no_inc,
                          bd->queue, bd->dbg);
    if (rc)
        return rc;
    t->qdepth = handoff_max_outstanding(&bd->handoff);
    m->qdepth_sum += t->qdepth;
    const struct vmk_ScsiAdapter *a = (const struct vmk_ScsiAdapter *)m->adapter;
    for (int tries = 1;; tries++) {
        const VMK_ReturnStatus st = vmk_ScsiScanAndClaimPaths(&a->name, 0, t->id, 0);
        if (st == VMK_OK)
            return 0;
        if (st != VMK_BUSY || tries >= BDEV_CLAIM_TRIES)
            break;
        vmk_WorldSleep(1000000);
    }
    nemi_cleanup_disk_handoff_ctx(m, t);
    t->in_use = 0;
    return -1;
}

int nemi_remove_scsi_path(int major, u32 index)
{
    struct bdev_major_rec *m = major_rec(major);
    if (!m) {
        PXM_INFO(nullptr, "No device for major %d, minor %d\n", major, (int)index);
        return -ENODEV;
    }
    if (index >= BDEV_TARGETS || !m->targets[index].in_use)
        return -ENODEV;
    struct bdev_target *t = &m->targets[index];
    const struct vmk_ScsiAdapter *a = (const struct vmk_ScsiAdapter *)m->adapter;
    if (!vmk_ScsiRemovePath(&a->name, 0, t->id, 0)) {
        PXM_ERR(SCSI_DBG(m), "Cannot remove target %d lun %d\n", (int)t->id, 0);
        return -EBUSY;
    }
    nemi_cleanup_disk_handoff_ctx(m, t);
    return 0;
}

void nemi_cleanup_disk_handoff_ctx(struct bdev_major_rec *m, struct bdev_target *t)
{
    PXM_ASSERT(m->qdepth_sum >= t->qdepth);
    m->qdepth_sum -= t->qdepth;
    t->qdepth = 0;
    struct pxm_bdev *bd = target_dev(t);
    if (bd)
        handoff_cleanup(&bd->handoff);
}
