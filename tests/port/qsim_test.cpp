/* The NOR character devices in process: the registry's minors, chunked
 * transfers and listing, and the devices of a modelled V2 card as the
 * firmware loader drives them, 64- and 32-bit. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../diagnostic/pxm_dev_test.h"
#include "kplat/fs.h"
#include "port/enor/enor.h"
#include "port_test_util.h"
#include "qsim/nn.h"
#include "qsim/qsim_nor.h"
#include "ztcmgmt_ioctl.h"

namespace {

bool has_node(const std::string &name)
{
    for (const std::string &n : plat_dev_names())
        if (n == name)
            return true;
    return false;
}

int count_nodes(const std::string &prefix)
{
    int n = 0;
    for (const std::string &name : plat_dev_names())
        n += name.rfind(prefix, 0) == 0;
    return n;
}

// Common helpers for both groups of tests: the registry's listing as text, and opening a device by
// its node name. The caller closes the file it gets.
class NnBase : public PxmDevice {
protected:
    std::string info()
    {
        proc_reply r = proc(false, {PXM_PROC_READS, "ztcmgmt", "info", 4096});
        EXPECT_GE(r.rc, 0);
        return r.answer;
    }
    struct plat_dev_file *open(const std::string &name, int flags = O_RDWR, bool compat32 = false)
    {
        struct plat_dev_file *f = nullptr;
        EXPECT_EQ(plat_dev_open(name, flags, compat32, &f), 0) << name;
        return f;
    }
};

/* ---- The registry alone, with records of the test's own ----------------- */

/* What a record's calls saw, and the chunk whose call fails. */
struct fake_dev {
    std::vector<std::pair<u64, u64>> calls;     /* offset, length */
    // Chunks are counted from 0, so -1 matches none and every call succeeds.
    int fail_chunk = -1;
    int fail_rc = 0;
    std::vector<char> data;
};

// One body for both directions. It moves the data and reports the full length even in the call
// chosen to fail, so a test can tell that the registry goes by the return code and does not count
// the failed chunk.
int fake_rw(struct nn_dev_record *r, u64 off, u64 len, u64 *done, void *buf, bool write)
{
    auto *d = (fake_dev *)r->priv;
    int chunk = (int)d->calls.size();
    d->calls.push_back({off, len});
    if (write)
        memcpy(d->data.data() + off, buf, len);
    else
        memcpy(buf, d->data.data() + off, len);
    *done = len;
    return chunk == d->fail_chunk ? d->fail_rc : 0;
}
int fake_read(struct nn_dev_record *r, u64 off, u64 len, u64 *done, void *buf)
{
    return fake_rw(r, off, len, done, buf, false);
}
int fake_write(struct nn_dev_record *r, u64 off, u64 len, u64 *done, const void *buf)
{
    // Dropping const is harmless here, because with write set the buffer is only read.
    return fake_rw(r, off, len, done, const_cast<void *>(buf), true);
}

// Runs the registry with records made by the test and no card behind them. Minors obtained through
// reg are remembered and unregistered before the module exits.
class NnRegistry : public NnBase {
protected:
    void SetUp() override
    {
        NnBase::SetUp();
        ASSERT_EQ(nn_init_module(), 0);
    }
    void TearDown() override
    {
        for (int m : minors)
            nn_unregister(m);
        nn_exit_module();
        NnBase::TearDown();
    }
    // Without a fake_dev the record has a null priv, so it is good for registering and listing but
    // must not be read or written.
    nn_dev_record record(u32 gwid, const char *name, fake_dev *d = nullptr)
    {
        nn_dev_record r = {};
        r.gwid = gwid;
        r.read_size = r.write_size = 2;
        r.size = d ? d->data.size() : 4096;
        r.ops.read = fake_read;
        r.ops.write = fake_write;
        r.priv = d;
        snprintf(r.name, sizeof(r.name), "%s", name);
        return r;
    }
    // `want` goes in as the partition, or -1 for the first free one, and nn_register replaces it
    // with the minor. The function returns that minor or a negative errno.
    int reg(u32 gwid, int want, const char *name, fake_dev *d = nullptr)
    {
        nn_dev_record r = record(gwid, name, d);
        int rc = nn_register(&r, &want);
        if (rc)
            return rc;
        minors.push_back(want);
        return want;
    }
    std::vector<int> minors;
};

TEST_F(NnRegistry, MinorsFollowGatewayAndPartition)
{
    struct reg_case { const char *what; u32 gwid; int want; const char *name; int rc; };
    // A minor is 15 times the card plus the partition plus 1: card 1, partition 11 gives 27, and
    // card 23, partition 14 gives 360. The rows build on each other. A name repeated within a
    // card's range is -EEXIST, but one used by another card fails only when the node is made, with
    // -EBUSY, and the last row shows that this failure gave its entry back.
    const reg_case cases[] = {
        {"card 0 partition 0", 0, 0, "nn-a", 1},
        {"card 1 partition 11", 1, 11, "nn-b", 27},
        {"last card, last minor", 23, 14, "nn-c", 360},
        {"card 24", 24, 0, "nn-d", -EINVAL},
        {"minor taken", 0, 0, "nn-e", -EBUSY},
        {"name taken in the range", 0, 3, "nn-a", -EEXIST},
        {"first free", 0, -1, "nn-f", 2},
        {"first free, name taken", 1, -1, "nn-b", -EEXIST},
        {"node name used elsewhere", 3, 0, "nn-a", -EBUSY},
        {"that entry stayed free", 3, 0, "nn-g", 46},
    };
    for (const reg_case &c : cases)
        EXPECT_EQ(reg(c.gwid, c.want, c.name), c.rc) << c.what;
    EXPECT_TRUE(has_line("<3>ztcmgmt: can't get major -16"));

    // Card 0 has 15 minors and nn-a and nn-f hold two, so thirteen more fill the range and the
    // next request finds nothing.
    for (int i = 0; i < 13; i++)
        EXPECT_GT(reg(0, -1, ("nn-fill" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(reg(0, -1, "nn-full"), -ENOENT);

    EXPECT_EQ(info().rfind("GWID  MINOR  NAME\n"
                           "   0      1  nn-a\n"
                           "   0      2  nn-f\n"
                           "   0      3  nn-fill0\n", 0), 0u);
    // The listing goes by minor and not by time of registration: nn-g was registered after nn-c
    // but stands before it.
    EXPECT_NE(info().find("   1     27  nn-b\n   3     46  nn-g\n  23    360  nn-c\n"), std::string::npos);
}

TEST_F(NnRegistry, UseReferencesHoldEntries)
{
    int m = reg(2, 4, "nn-held");
    ASSERT_EQ(m, 35);
    struct ref_case { const char *what; int rc, want; };
    // The calls are made while the table is initialised, and a braced list is evaluated from left
    // to right. The reference is therefore already held when the unregister in the second row is
    // tried; moving rows changes what is tested.
    const ref_case cases[] = {
        {"get", nn_get(m), 0},
        {"unregister while held", nn_unregister(m), -EBUSY},
        {"get of a free entry", nn_get(36), -ENOENT},
        {"get out of range", nn_get(362), -EINVAL},
        {"unregister of a free entry", nn_unregister(36), -ENOENT},
        {"unregister out of range", nn_unregister(-1), -EINVAL},
    };
    for (const ref_case &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    EXPECT_TRUE(has_node("nn-held"));
    // Gives back the single reference taken in the table, which was all that kept the entry from
    // being unregistered.
    nn_put(m);
    EXPECT_EQ(nn_unregister(m), 0);
    EXPECT_FALSE(has_node("nn-held"));
    // The entry is already unregistered, so TearDown must not try it again.
    minors.clear();
}

/* Transfers move in record calls of at most 128 KB; corrected or
 * uncorrectable data do not end a read, other failures end the call, with
 * the bytes already moved when there are any. */
TEST_F(NnRegistry, TransfersMoveInChunks)
{
    struct xfer_case {
        const char *what;
        bool write;
        int fail_chunk, fail_rc;
        ssize_t rc;
        int calls;
    };
    // With chunks of 131072 bytes this makes three calls, of 131072, 131072 and 37856 bytes, so
    // the last one is a partial chunk.
    const u64 size = 300000;
    // A write whose third chunk fails returns 262144, the two whole chunks before it, although the
    // record claimed to have moved the rest as well. A failure in the first chunk returns its code
    // unchanged.
    const xfer_case cases[] = {
        {"read", false, -1, 0, (ssize_t)size, 3},
        {"read, corrected data", false, 0, -EUCLEAN, (ssize_t)size, 3},
        {"read, uncorrectable data", false, 1, -EBADMSG, (ssize_t)size, 3},
        {"read fails first", false, 0, -EIO, -EIO, 1},
        {"read fails later", false, 1, -EIO, NN_CHUNK, 2},
        {"write", true, -1, 0, (ssize_t)size, 3},
        {"write fails first", true, 0, -1, -1, 1},
        {"write fails later", true, 2, -EIO, 2 * NN_CHUNK, 3},
    };
    fake_dev d;
    d.data.resize(size);
    ASSERT_GT(reg(4, 0, "nn-xfer", &d), 0);
    std::vector<char> buf(size + 100);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (char)(i * 13 + i / 7);
    for (const xfer_case &c : cases) {
        SCOPED_TRACE(c.what);
        d.calls.clear();
        d.fail_chunk = c.fail_chunk;
        d.fail_rc = c.fail_rc;
        struct plat_dev_file *f = open("nn-xfer");
        /* More than the device holds: cut at its end. */
        ssize_t rc = c.write ? plat_dev_write(f, buf.data(), buf.size()) : plat_dev_read(f, buf.data(), buf.size());
        EXPECT_EQ(rc, c.rc);
        // The position moves by the bytes reported and stays at 0 when the call failed.
        EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_CUR), rc > 0 ? rc : 0);
        // Stops the test on a wrong count, because the loop below indexes the recorded calls.
        ASSERT_EQ((int)d.calls.size(), c.calls);
        for (int i = 0; i < c.calls; i++) {
            EXPECT_EQ(d.calls[i].first, (u64)i * NN_CHUNK);
            EXPECT_EQ(d.calls[i].second, std::min<u64>(NN_CHUNK, size - (u64)i * NN_CHUNK));
        }
        plat_dev_close(f);
    }
}

/* ---- The devices of a modelled V2 card ----------------------------------- */

constexpr u64 V2_IMAGE_SIZE = 33554432;
constexpr u32 V2_IMAGE_EB = 131072;

// Puts a modelled card under the NOR layer and the character devices. Setup goes from the card
// upwards and teardown in reverse, with the two flags recording how far setup came and whether a
// test has already taken the NOR layer down.
class QsimNor : public NnBase {
protected:
    void SetUp() override
    {
        NnBase::SetUp();
        ASSERT_EQ(port_card_plug(&card, 0x40, 0), 0);
        enor_module_global_init();
        ASSERT_EQ(enor_init(0, card.bar0, card.pdev), 0);
        enor_up = true;
        ASSERT_EQ(qsim_nor_init(), 0);
        qsim_up = true;
    }
    void TearDown() override
    {
        if (qsim_up)
            qsim_nor_exit();
        // Leaving the character device module has to remove every node by itself, while the NOR
        // layer may still be up.
        EXPECT_EQ(count_nodes("ztcmgmt"), 0);
        if (enor_up)
            enor_cleanup(0, card.pdev);
        port_card_unplug(&card);
        // No test of this fixture may provoke a hard error in the model, so a stray access fails
        // the test that made it.
        EXPECT_EQ(port_hard_errors(), std::vector<std::string>{});
        port_hard_errors_clear();
        plat_clock_set_speed(1);
        NnBase::TearDown();
    }
    long erase(struct plat_dev_file *f, u64 start, u64 len)
    {
        nn_erase_ioctl e = {start, len};
        return plat_dev_ioctl(f, NN_IOC_ERASE, (unsigned long)&e);
    }
    long wrallow(struct plat_dev_file *f, int wr)
    {
        nn_wrallow_ioctl w = {wr};
        return plat_dev_ioctl(f, NN_IOC_WRALLOW, (unsigned long)&w);
    }
    port_card card;
    bool enor_up = false, qsim_up = false;
};

// Minors 6 and 10 are absent, so there are ten rows although the numbers reach 12: a partition
// without a node leaves a gap and the later ones keep their minors.
const char V2_INFO[] = "GWID  MINOR  NAME\n"
                       "   0      1  ztcmgmta-v2_image\n"
                       "   0      2  ztcmgmta-v2_secondary_image\n"
                       "   0      3  ztcmgmta-pecounts\n"
                       "   0      4  ztcmgmta-bb\n"
                       "   0      5  ztcmgmta-dieid\n"
                       "   0      7  ztcmgmta-serial_info\n"
                       "   0      8  ztcmgmta-vformat\n"
                       "   0      9  ztcmgmta-diags\n"
                       "   0     11  ztcmgmta-oem_info\n"
                       "   0     12  ztcmgmta-option_rom\n";

TEST_F(QsimNor, EveryPartitionOfAReadyCardIsANode)
{
    EXPECT_EQ(info(), V2_INFO);
    EXPECT_EQ(count_nodes("ztcmgmta-"), 10);
    EXPECT_TRUE(has_node("ztcmgmta-option_rom"));

    /* The card going removes its nodes; a file still open gets -ENODEV. */
    struct plat_dev_file *f = open("ztcmgmta-v2_image");
    // An open file does not hold the cleanup back, unlike a reference taken with nn_get. The file
    // outlives its device and can still be closed, but its reads fail.
    ASSERT_EQ(enor_cleanup(0, card.pdev), 0);
    enor_up = false;
    EXPECT_EQ(count_nodes("ztcmgmta-"), 0);
    EXPECT_EQ(info(), "GWID  MINOR  NAME\n");
    char b[2];
    EXPECT_EQ(plat_dev_read(f, b, 2), -ENODEV);
    plat_dev_close(f);

    /* Ready again: the callbacks bring them back. */
    ASSERT_EQ(enor_init(0, card.bar0, card.pdev), 0);
    enor_up = true;
    // The same text as at the start, so the partitions also got their old minors back.
    EXPECT_EQ(info(), V2_INFO);
}

TEST_F(QsimNor, InfoDescribesTheDeviceToEitherCaller)
{
    for (bool compat32 : {false, true}) {
        SCOPED_TRACE(compat32 ? "32-bit" : "64-bit");
        struct plat_dev_file *f = open("ztcmgmta-v2_image", O_RDWR, compat32);
        auto *in = (nn_info_ioctl *)low;
        // Filled with a pattern so that the fields expected to be zero are known to have been
        // written by the call.
        memset(in, 0x5a, sizeof(*in));
        ASSERT_EQ(plat_dev_ioctl(f, NN_IOC_INFO, (unsigned long)(uintptr_t)in), 0);
        EXPECT_EQ(in->type, 0u);
        EXPECT_EQ(in->size, V2_IMAGE_SIZE);
        EXPECT_EQ(in->erasesize, V2_IMAGE_EB);
        EXPECT_EQ(in->writesize, 2u);
        EXPECT_EQ(in->readsize, 2u);
        EXPECT_EQ(in->eccsize, 0u);
        EXPECT_EQ(in->oobsize, 0u);
        EXPECT_EQ(in->gwid, 0u);
        EXPECT_EQ(in->part_id, 0u);
        EXPECT_EQ(in->is_dp, 0u);
        EXPECT_STREQ(in->name, "ztcmgmta-v2_image");
        // 8 is not an address the caller can have mapped, so copying the answer out has to fail.
        EXPECT_EQ(plat_dev_ioctl(f, NN_IOC_INFO, 8), -EFAULT);
        plat_dev_close(f);
    }
}

/* What the firmware loader does: geometry, grant, erase block by block,
 * write the image, read it back. */
TEST_F(QsimNor, LoaderSequenceOnThePrimaryImage)
{
    struct plat_dev_file *f = open("ztcmgmta-v2_image");
    std::vector<char> img(2 * V2_IMAGE_EB), back(img.size());
    for (size_t i = 0; i < img.size(); i++)
        img[i] = (char)(i * 31 + i / 509);

    EXPECT_EQ(plat_dev_write(f, img.data(), 2), -EPERM);   /* the layer's -1 */
    // The refused write must not have moved the position, since the image is later written from
    // offset 0 through this same file.
    EXPECT_EQ(plat_dev_lseek(f, 0, SEEK_CUR), 0);

    nn_getbadblock_ioctl bb = {};
    u64 four = 0;
    struct ioctl_case { const char *what; long rc, want; };
    // The calls run in row order while the table is built, so the grant comes before the erases.
    // An erase has to cover exactly one block and start on a block boundary: two blocks, half a
    // block and a start of 2 are each refused.
    const ioctl_case cases[] = {
        {"grant", wrallow(f, 1), 0},
        {"erase of two blocks", erase(f, 0, 2 * V2_IMAGE_EB), -EINVAL},
        {"erase of a part block", erase(f, 0, V2_IMAGE_EB / 2), -EINVAL},
        {"erase at a misaligned start", erase(f, 2, V2_IMAGE_EB), -EINVAL},
        {"erase of block 0", erase(f, 0, V2_IMAGE_EB), 0},
        {"erase of block 1", erase(f, V2_IMAGE_EB, V2_IMAGE_EB), 0},
        {"bad block", plat_dev_ioctl(f, NN_IOC_GETBADBLOCK, (unsigned long)&bb), -ENOSYS},
        {"number 4", plat_dev_ioctl(f, NN_IOC_4, (unsigned long)&four), -ENOSYS},
        {"unknown", plat_dev_ioctl(f, _IOR('N', 9, u32), (unsigned long)&four), -ENOTTY},
        {"erase from a bad address", plat_dev_ioctl(f, NN_IOC_ERASE, 8), -EFAULT},
    };
    for (const ioctl_case &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;

    // The counter is compared before and after because only the difference belongs to this write:
    // 262144 bytes go down as two chunks of 131072.
    u32 writes = enor_devices[0].parts[0].stats.writes;
    ASSERT_EQ(plat_dev_write(f, img.data(), img.size()), (ssize_t)img.size());
    EXPECT_EQ(enor_devices[0].parts[0].stats.writes - writes, 2u);  /* 128 KB apiece */
    ASSERT_EQ(plat_dev_lseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(plat_dev_read(f, back.data(), back.size()), (ssize_t)back.size());
    EXPECT_TRUE(img == back);
    plat_dev_close(f);

    /* The grant lasts beyond the file. */
    f = open("ztcmgmta-v2_image");
    ASSERT_EQ(plat_dev_lseek(f, 2 * V2_IMAGE_EB, SEEK_SET), (loff_t)(2 * V2_IMAGE_EB));
    // This third block was not erased by the test. Zero bytes can be written anyway, because
    // programming NOR only clears bits.
    EXPECT_EQ(plat_dev_write(f, "\0\0", 2), 2);
    EXPECT_EQ(wrallow(f, 0), 0);
    // Withdrawing the grant takes effect at once, for this file which was open at the time.
    EXPECT_EQ(plat_dev_write(f, "\0\0", 2), -EPERM);
    plat_dev_close(f);
}

TEST_F(QsimNor, PositionsAtAndBeyondTheEnd)
{
    struct plat_dev_file *f = open("ztcmgmta-v2_image");
    ASSERT_EQ(wrallow(f, 1), 0);
    char b[4] = {0x12, 0x34, 0x56, 0x78};
    const loff_t size = (loff_t)V2_IMAGE_SIZE;
    struct pos_case { const char *what; long rc, want; };
    // Each row starts from the position the previous one left, so the order matters. At the size a
    // read gives 0 and a write -ENOSPC, and refused seeks leave the position there. From two bytes
    // before the end, a transfer of 4 is cut to 2. An odd position can be set, but reading from it
    // is refused.
    const pos_case cases[] = {
        {"3-byte read", plat_dev_read(f, b, 3), -EINVAL},
        {"seek to the size", (long)plat_dev_lseek(f, size, SEEK_SET), size},
        {"read at the size", plat_dev_read(f, b, 2), 0},
        {"write at the size", plat_dev_write(f, b, 2), -ENOSPC},
        {"seek one beyond", (long)plat_dev_lseek(f, 1, SEEK_END), -EINVAL},
        {"position kept", (long)plat_dev_lseek(f, 0, SEEK_CUR), size},
        {"seek before the start", (long)plat_dev_lseek(f, -size - 1, SEEK_CUR), -EINVAL},
        {"seek from the end", (long)plat_dev_lseek(f, -2, SEEK_END), size - 2},
        {"write across the end", plat_dev_write(f, b, 4), 2},
        {"seek back", (long)plat_dev_lseek(f, -2, SEEK_CUR), size - 2},
        {"read across the end", plat_dev_read(f, b + 2, 4), 2},
        {"unknown whence", (long)plat_dev_lseek(f, 0, 3), -EINVAL},
        {"odd position", (long)plat_dev_lseek(f, 1, SEEK_SET), 1},
        {"read at it", plat_dev_read(f, b, 2), -EINVAL},
    };
    for (const pos_case &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    // The read across the end put its two bytes into the second half of b, replacing 56 and 78
    // with the 12 and 34 that the cut write had stored.
    EXPECT_EQ(b[2], 0x12);
    EXPECT_EQ(b[3], 0x34);
    plat_dev_close(f);
}

/* Read-only partitions refuse writes and erases; the others pass them to
 * the layer, which refuses writes where no grant was given. */
TEST_F(QsimNor, ReadOnlyPartitionsRefuseChanges)
{
    struct part_case { const char *node; long write, erase; };
    // No grant is given in this test. Writes to v2_image and option_rom therefore fail with
    // -EPERM, while their erases succeed, so the grant covers writing only. -ENOSYS marks an
    // operation the partition does not offer, and diags takes a write without a grant.
    const part_case cases[] = {
        {"ztcmgmta-v2_image", -EPERM, 0},
        {"ztcmgmta-pecounts", -ENOSYS, -ENOSYS},
        {"ztcmgmta-bb", -ENOSYS, -ENOSYS},
        {"ztcmgmta-dieid", -ENOSYS, -ENOSYS},
        {"ztcmgmta-vformat", -ENOSYS, -ENOSYS},
        {"ztcmgmta-oem_info", -ENOSYS, -ENOSYS},
        {"ztcmgmta-diags", 2, -ENOSYS},            /* enhanced: the layer refuses erases */
        {"ztcmgmta-option_rom", -EPERM, 0},
    };
    for (const part_case &c : cases) {
        SCOPED_TRACE(c.node);
        struct plat_dev_file *f = open(c.node);
        auto *in = (nn_info_ioctl *)low;
        ASSERT_EQ(plat_dev_ioctl(f, NN_IOC_INFO, (unsigned long)(uintptr_t)in), 0);
        char b[2] = {};
        EXPECT_EQ(plat_dev_read(f, b, 2), 2);
        // The read moved the position by two; going back makes the write start at the beginning of
        // the partition.
        plat_dev_lseek(f, 0, SEEK_SET);
        EXPECT_EQ(plat_dev_write(f, b, 2), c.write);
        // The block size comes from the info call, as it may differ between partitions and only a
        // whole block is accepted.
        EXPECT_EQ(erase(f, 0, in->erasesize), c.erase);
        plat_dev_close(f);
    }
}

/* A file opened for reading may look but not grant, erase or write. */
TEST_F(QsimNor, ReadOnlyOpenerCannotChangeTheDevice)
{
    struct plat_dev_file *ro = open("ztcmgmta-v2_image", O_RDONLY);
    auto *in = (nn_info_ioctl *)low;
    char b[2];
    struct ro_case { const char *what; long rc, want; };
    // The row order matters: the erase and the write come after the attempted grant, and each is
    // still refused with -EBADF because of how the file was opened.
    const ro_case cases[] = {
        {"grant", wrallow(ro, 1), -EBADF},
        {"erase", erase(ro, 0, V2_IMAGE_EB), -EBADF},
        {"write", plat_dev_write(ro, b, 2), -EBADF},
        {"info", plat_dev_ioctl(ro, NN_IOC_INFO, (unsigned long)(uintptr_t)in), 0},
        {"read", plat_dev_read(ro, b, 2), 2},
    };
    for (const ro_case &c : cases)
        EXPECT_EQ(c.rc, c.want) << c.what;
    plat_dev_close(ro);

    /* The grant was not given. */
    struct plat_dev_file *rw = open("ztcmgmta-v2_image");
    // Tried through a writable file, since -EBADF on the first one would hide whether a grant
    // existed. -EPERM shows that there is none.
    EXPECT_EQ(plat_dev_write(rw, b, 2), -EPERM);
    plat_dev_close(rw);
}

/* A referenced device makes the card's NOR cleanup give up, whether the
 * wait runs out or is interrupted; the devices stay, usable. */
TEST_F(QsimNor, CleanupRefusedWhileADeviceIsReferenced)
{
    // Minor 1 is v2_image, and this one reference is enough to hold up the cleanup of the whole
    // card.
    ASSERT_EQ(nn_get(1), 0);

    /* Interrupted while it waits; meanwhile the card's entries are closing. */
    std::atomic<struct task_struct *> task{nullptr};
    int rc = 0;
    std::thread t([&] {
        // Published before the cleanup starts, so once the cleanup is seen waiting the test can
        // signal this thread.
        task = current;
        rc = enor_cleanup(0, card.pdev);
        plat_task_set_signal(current, false);
    });
    ASSERT_TRUE(wait_timed_waiters(1));
    // Minor 3 is not referenced itself, yet it takes no new users while the cleanup waits for
    // minor 1.
    EXPECT_EQ(nn_get(3), -ENOLINK);
    plat_task_set_signal(task.load(), true);
    // Joining first makes the thread's write to rc visible to the check below.
    t.join();
    EXPECT_EQ(rc, -EINTR);
    // -4 is -EINTR, the interrupted wait; the run that times out below logs -16, which is -EBUSY.
    EXPECT_EQ(count_lines_with("nn_cleanup failed for device ztca. rc = -4"), 1);

    /* The wait runs out: 2000 ticks on a fast clock. */
    plat_clock_set_speed(1000);
    EXPECT_EQ(enor_cleanup(0, card.pdev), -EBUSY);
    plat_clock_set_speed(1);
    EXPECT_EQ(count_lines_with("nn_cleanup failed for device ztca. rc = -16"), 1);

    EXPECT_EQ(info(), V2_INFO);
    // The same call gave -ENOLINK during the cleanup, so giving up has to reopen the entries and
    // not merely keep their nodes.
    EXPECT_EQ(nn_get(3), 0);        /* registered again */
    nn_put(3);
    struct plat_dev_file *f = open("ztcmgmta-v2_image");
    char b[2];
    EXPECT_EQ(plat_dev_read(f, b, 2), 2);
    plat_dev_close(f);

    // With the last reference gone the same cleanup succeeds, which shows that the two failed
    // attempts left nothing half done.
    nn_put(1);
    EXPECT_EQ(enor_cleanup(0, card.pdev), 0);
    enor_up = false;
    EXPECT_EQ(count_nodes("ztcmgmta-"), 0);
}

}  // namespace
