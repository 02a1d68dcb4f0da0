/* The disk node of a claimed path: whole blocks read and written through
 * READ and WRITE commands, as a user reaches a raw disk. The capacity is
 * read once, at open. */
#include "internal.h"
#include "scsi_internal.h"

#include <algorithm>

#include "kplat/host.h"
#include "kplat/scsi.h"
#include "kplat/uaccess.h"

namespace {

// The largest value the 16-bit block count of READ(10) and WRITE(10) can hold.
constexpr u32 CDB10_MAX_BLOCKS = 0xffff;
constexpr u64 LBA32_END = 1ULL << 32;

// One per open file, made by disk_open and deleted by disk_release. The capacity is not read
// again, so a later change of size shows only to a new open.
struct disk_file {
    std::string path;
    u64 blocks;
    u32 block_len;
};

// Stores the low n bytes of v, most significant first: 0x1234 with n of 4 becomes 00 00 12 34.
// Higher bytes are dropped.
void put_be(u8 *p, u64 v, int n)
{
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = (u8)v;
}

u64 get_be(const u8 *p, int n)
{
    u64 v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

bool completed_clean(const plat_scsi_result &r)
{
    return r.host_status == VMK_SCSI_HOST_OK && r.device_status == VMK_SCSI_DEVICE_GOOD;
}

int disk_open(struct inode *inode, struct file *f)
{
    std::string path;
    if (!plat_scsi_path_of_major(imajor(inode), &path))
        return -ENODEV;
    u64 blocks;
    u32 block_len;
    int rc = plat_scsi_read_capacity(path, &blocks, &block_len);
    // The path can be removed between the lookup and the command; that is reported like an unknown
    // major.
    if (rc)
        return rc == -ENOENT ? -ENODEV : rc;
    auto *d = new (std::nothrow) disk_file{path, blocks, block_len};
    if (!d)
        return -ENOMEM;
    f->private_data = d;
    return 0;
}

int disk_release(struct inode *, struct file *f)
{
    delete static_cast<disk_file *>(f->private_data);
    f->private_data = nullptr;
    return 0;
}

/* Moves count bytes at *pos in commands of at most the path's transfer
 * limit. The bytes done, or the first failure when none were. */
ssize_t disk_rw(struct file *f, bool write, char __user *ubuf, size_t count, loff_t *pos)
{
    auto *d = static_cast<disk_file *>(f->private_data);
    u64 bl = d->block_len;
    if (*pos < 0 || (u64)*pos % bl || count % bl)
        return -EINVAL;
    u64 end = d->blocks * bl;
    // At or past the end a read gives 0, as at end of file, and a write of any bytes gives
    // -ENOSPC.
    if ((u64)*pos >= end)
        return write && count ? -ENOSPC : 0;
    // A request crossing the end is shortened. It stays a whole number of blocks, since position,
    // count and end are all multiples of the block length.
    count = (size_t)std::min<u64>(count, end - (u64)*pos);

    plat_scsi_path_info info;
    int rc = plat_scsi_path_get_info(d->path, &info);
    if (rc)
        return -ENODEV;
    // Rounds the limit down to whole blocks: 10000 with 4096-byte blocks gives 8192. A limit below
    // one block gives 0, and nothing can be moved.
    u64 chunk_max = info.xfer_limit / bl * bl;
    if (!chunk_max)
        return -EIO;

    size_t done = 0;
    ssize_t err = 0;
    while (done < count) {
        u64 lba = ((u64)*pos + done) / bl;
        u64 n = std::min<u64>(count - done, chunk_max);
        // Only a chunk ending within 32-bit addresses uses the 10-byte CDB and needs its smaller
        // count. Shortening it keeps it in that range, so plat_scsi_rw_cdb makes the same choice.
        if (lba + n / bl <= LBA32_END)
            n = std::min<u64>(n, (u64)CDB10_MAX_BLOCKS * bl);
        u32 blocks = (u32)(n / bl);
        plat_scsi_request rq;
        rq.cdb = plat_scsi_rw_cdb(write, lba, blocks);
        if (write) {
            rq.out.resize(n);
            if (copy_from_user(rq.out.data(), ubuf + done, n)) {
                err = -EFAULT;
                break;
            }
        } else {
            rq.read = true;
            rq.in_len = (u32)n;
        }
        plat_scsi_result r;
        rc = plat_scsi_command(d->path, rq, &r);
        if (rc) {
            err = rc == -ENOENT ? -ENODEV : rc;
            break;
        }
        // A short transfer with good status still fails, and none of this chunk is counted as
        // done.
        if (!completed_clean(r) || r.xfer != n) {
            err = -EIO;
            break;
        }
        if (!write && copy_to_user(ubuf + done, r.in.data(), n)) {
            err = -EFAULT;
            break;
        }
        done += n;
    }
    *pos += (loff_t)done;
    return done ? (ssize_t)done : err;
}

ssize_t disk_read(struct file *f, char __user *buf, size_t count, loff_t *pos)
{
    return disk_rw(f, false, buf, count, pos);
}

ssize_t disk_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
    return disk_rw(f, true, const_cast<char __user *>(buf), count, pos);
}

loff_t disk_llseek(struct file *f, loff_t off, int whence)
{
    auto *d = static_cast<disk_file *>(f->private_data);
    loff_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = f->f_pos;
        break;
    case SEEK_END:
        base = (loff_t)(d->blocks * d->block_len);
        break;
    default:
        return -EINVAL;
    }
    loff_t to;
    // Refuses overflow and negative positions. Positions past the end are accepted and left for
    // disk_rw to answer.
    if (__builtin_add_overflow(base, off, &to) || to < 0)
        return -EINVAL;
    f->f_pos = to;
    return to;
}

} // namespace

std::vector<u8> plat_scsi_rw_cdb(bool write, u64 lba, u32 blocks)
{
    // The sum is the block after the last one. One block at 0xffffffff gives exactly 2^32 and
    // still fits the 10-byte form; two blocks there need the 16-byte form.
    if (lba + blocks <= LBA32_END) {
        std::vector<u8> c(10, 0);
        c[0] = write ? 0x2a : 0x28;
        put_be(&c[2], lba, 4);
        put_be(&c[7], blocks, 2);
        return c;
    }
    std::vector<u8> c(16, 0);
    c[0] = write ? 0x8a : 0x88;
    put_be(&c[2], lba, 8);
    put_be(&c[10], blocks, 4);
    return c;
}

int plat_scsi_read_capacity(const std::string &path, u64 *blocks, u32 *block_len)
{
    plat_scsi_request rq;
    // READ CAPACITY(16); byte 13 is the low byte of the allocation length and matches in_len.
    rq.cdb = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    rq.read = true;
    rq.in_len = 32;
    plat_scsi_result r;
    int rc = plat_scsi_command(path, rq, &r);
    if (rc)
        return rc;
    // The reply must hold at least the 8-byte address of the last block and the 4-byte block
    // length. The block count is that address plus one.
    if (!completed_clean(r) || r.in.size() < 12)
        return -EIO;
    *block_len = (u32)get_be(&r.in[8], 4);
    // disk_rw divides by the block length, so 0 must not get through.
    if (*block_len == 0 || *block_len % 512)
        return -EIO;
    *blocks = get_be(&r.in[0], 8) + 1;
    return 0;
}

// The entries are positional, so their order must follow the fields of struct file_operations.
const struct file_operations plat_scsi_disk_fops = {
    nullptr, disk_llseek, disk_read, disk_write, nullptr, nullptr, disk_open, disk_release,
};
