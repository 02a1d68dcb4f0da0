/* The setting records over a card's stored configuration image: layout in
 * NOR, reload, corruption, a full area, erase and a short image. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "port/src/card/vformat.h"
#include "sch/svc/device_monitor.h"
#include "ndm/sch_svc.h"
#include "sch/svc/sdf.h"
#include "svc_fixture.h"
#include "fc_fixture.h"

namespace {

/* Image byte of the area's first slot in NOR partition 7. */
constexpr u32 SDF_IMG_OFF = 1742;

/* Reflected CRC-32 with the seed as the start value and no final inversion,
 * kept apart from the driver's own. */
u32 ref_crc(u32 seed, const u8 *p, size_t n)
{
    // Called with seed 1 for the header checksum and seed 2 for the whole-record one. The two sums
    // differ only in start value and length, so a mixed-up seed shows as a mismatch.
    u32 c = seed;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

// The top byte is cast before its shift because a u8 promotes to int, and a value of 0x80 or more
// shifted by 24 would not fit one.
u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

// Only four bytes are set, so the rest stay 0xAA. A store that copied the whole union would leave
// 0xAA in the record, where the tests expect zeros.
union sdf_value u32_value(u32 v)
{
    union sdf_value x;
    memset(&x, 0xAA, sizeof(x));   /* junk where a caller's stack would be */
    x.u32v = v;
    return x;
}

// Plugs a card and starts just the setting store on it. The tests then look at, and damage,
// records directly in the image held in memory.
class SdfTest : public SvcTest {
protected:
    void SetUp() override
    {
        SvcTest::SetUp();
        ASSERT_EQ(plug(), 0);
        ASSERT_EQ(start(SVC_SDF), 0);
        dev->ctrl->severity = 7;
    }
    // The address is worked out afresh from dev on each call, so it stays right after a reload.
    // Nothing checks the index: keep it below slots().
    u8 *slot(unsigned i) { return dev->vformat_buf + SDF_AREA_OFF + 64 * i; }
    // The division drops a tail shorter than 64 bytes, which can hold no record.
    unsigned slots() const { return (dev->vformat_len - SDF_AREA_OFF) / 64; }
};

TEST_F(SdfTest, RecordLandsInNorAsLaidOutAndSurvivesReload)
{
    union sdf_value v;
    for (u16 id = 0; id <= 8; id++)
        EXPECT_EQ(read_sdf(dev, id, &v), SDF_ABSENT) << id;
    EXPECT_EQ(reg_text("ztcscha", "sdf"), "");

    // Bytes 7 to 15 are saved before the add, which must leave them as it finds them.
    u8 reserved[9];
    memcpy(reserved, slot(0) + 7, 9);
    union sdf_value x = u32_value(78);
    ASSERT_EQ(add_modify_sdf(dev, 2, SDF_TYPE_U32, &x), 0);
    // The add edits the image in memory; the NOR read below needs this commit first.
    ASSERT_EQ(commit_sdf(dev), 0);
    EXPECT_EQ(log_count("sdf (field is = 2) is added. "), 1);

    u8 nor[64];
    ASSERT_EQ(nor_read(7, SDF_IMG_OFF, nor, sizeof(nor)), 0);
    // Four marker bytes, then the field id 2 with its low byte first, then the type.
    const u8 head[] = {0xCB, 0xED, 0x96, 0x78, 0x02, 0x00, 0x02};
    EXPECT_EQ(memcmp(nor, head, sizeof(head)), 0);
    EXPECT_EQ(memcmp(nor + 7, reserved, 9), 0);
    /* A never-written partition gives the port a zeroed image. */
    EXPECT_EQ(std::vector<u8>(nor + 7, nor + 16), std::vector<u8>(9, 0));
    EXPECT_EQ(le32(nor + 16), ref_crc(1, nor, 16));
    // 78 is 0x4E, stored low byte first.
    const u8 val[4] = {0x4E, 0, 0, 0};
    EXPECT_EQ(memcmp(nor + 20, val, 4), 0);
    EXPECT_EQ(std::vector<u8>(nor + 24, nor + 60), std::vector<u8>(36, 0));
    // The record checksum covers bytes 0 to 59, so it takes in the header checksum at 16 as well.
    // The header one must be computed first.
    EXPECT_EQ(le32(nor + 60), ref_crc(2, nor, 60));
    /* The image outside the record went out unchanged. */
    std::vector<u8> img(53 + dev->vformat_len);
    // The image starts 53 bytes into the partition, so the area starts 1742 - 53 = 1689 bytes into
    // the image.
    ASSERT_EQ(nor_read(7, 0, img.data(), (u32)img.size()), 0);
    EXPECT_EQ(memcmp(img.data() + 53, dev->vformat_buf, dev->vformat_len), 0);

    ASSERT_EQ(reload(), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    ASSERT_EQ(read_sdf(dev, 2, &v), SDF_FOUND);
    EXPECT_EQ(v.u32v, 78u);
    EXPECT_EQ(reg_text("ztcscha", "sdf"),
              "Field id                        :2\n"
              "Value of field                  :78\n");
}

TEST_F(SdfTest, CorruptRecordsReadAsMismatchUntilRewritten)
{
    union sdf_value x = u32_value(78), v;
    ASSERT_EQ(add_modify_sdf(dev, 2, SDF_TYPE_U32, &x), 0);
    ASSERT_EQ(add_modify_sdf(dev, 3, SDF_TYPE_U32, &x), 0);

    /* A value byte changed behind the store's back. */
    slot(0)[20] ^= 0x01;
    // Byte 20 lies beyond the 16 bytes of the header checksum, so only the record checksum at 60
    // can catch this change.
    EXPECT_EQ(read_sdf(dev, 2, &v), SDF_CORRUPT);
    EXPECT_EQ(log_count("sdf (field id = 2) header CRC mismatch. "), 1);
    x = u32_value(80);
    ASSERT_EQ(add_modify_sdf(dev, 2, SDF_TYPE_U32, &x), 0);
    // A corrupt record is still matched by its id, so the write reuses its slot and logs a
    // modification, not an addition.
    EXPECT_EQ(log_count("sdf (field id = 2) was modified. "), 1);
    ASSERT_EQ(read_sdf(dev, 2, &v), SDF_FOUND);
    EXPECT_EQ(v.u32v, 80u);

    /* A reserved header byte changed: the rewrite repairs hdr_crc too. */
    slot(1)[9] ^= 0x40;
    EXPECT_EQ(read_sdf(dev, 3, &v), SDF_CORRUPT);
    EXPECT_EQ(log_count("sdf (field id = 3) header CRC mismatch. "), 1);
    ASSERT_EQ(add_modify_sdf(dev, 3, SDF_TYPE_U32, &x), 0);
    ASSERT_EQ(read_sdf(dev, 3, &v), SDF_FOUND);
    EXPECT_EQ(v.u32v, 80u);
    EXPECT_EQ(le32(slot(1) + 16), ref_crc(1, slot(1), 16));
}

TEST_F(SdfTest, OnlyTheTypesWidthIsStoredAndModifyKeepsTheType)
{
    struct tcase {
        u16 id;
        u8 type;
        u64 value;
        unsigned width;
    } cases[] = {
        {10, SDF_TYPE_U8, 0x7F, 1},
        {11, SDF_TYPE_U16, 0x1234, 2},
        {12, SDF_TYPE_U32, 0x89ABCDEF, 4},
        {13, SDF_TYPE_U64, 0x0102030405060708ull, 8},
    };
    unsigned i = 0;
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.id);
        union sdf_value x;
        memset(&x, 0xAA, sizeof(x));
        // Copies the low bytes of the u64, which relies on a little-endian host.
        memcpy(&x, &c.value, c.width);
        ASSERT_EQ(add_modify_sdf(dev, c.id, c.type, &x), 0);
        u8 *r = slot(i++);
        // Walks the whole value field, bytes 20 to 59. For 0x1234 it expects 34 12 and then 38
        // zeros. The shift is reached only below the width, so it never exceeds 56 bits.
        for (unsigned b = 0; b < 40; b++)
            EXPECT_EQ(r[20 + b], b < c.width ? (u8)(c.value >> (8 * b)) : 0) << b;
        union sdf_value v;
        ASSERT_EQ(read_sdf(dev, c.id, &v), SDF_FOUND);
        EXPECT_EQ(memcmp(&v, &c.value, c.width), 0);
    }
    /* Text up to its NUL. */
    union sdf_value t;
    memset(&t, 0xAA, sizeof(t));
    strcpy(t.str, "Compliant");
    ASSERT_EQ(add_modify_sdf(dev, 14, SDF_TYPE_STR, &t), 0);
    EXPECT_EQ(memcmp(slot(4) + 20, "Compliant", 9), 0);
    // The nine letters end at byte 28. The rest must be zero, although the caller's union held
    // 0xAA after the NUL.
    EXPECT_EQ(std::vector<u8>(slot(4) + 29, slot(4) + 60), std::vector<u8>(31, 0));

    /* A u32 written over the u8 record stays a u8 record. */
    union sdf_value x = u32_value(0x1FF);
    // The stored type wins over the one passed in, so 0x1FF is cut to 0xFF.
    ASSERT_EQ(add_modify_sdf(dev, 10, SDF_TYPE_U32, &x), 0);
    EXPECT_EQ(slot(0)[6], SDF_TYPE_U8);
    EXPECT_EQ(slot(0)[20], 0xFF);
    EXPECT_EQ(slot(0)[21], 0);
    std::string show = reg_text("ztcscha", "sdf");
    EXPECT_NE(show.find("Field id                        :13\n"
                        "Value of field                  :72623859790382856\n"),
              std::string::npos)
        << show;
    EXPECT_NE(show.find("Value of field                  :Compliant\n"), std::string::npos) << show;
}

TEST_F(SdfTest, FullAreaFreeSlotInTheMiddleAndEraseAll)
{
    union sdf_value x = u32_value(1), v;
    unsigned n = slots();
    // Ids start at 100 so that id 9 is still unused when the area is full.
    for (unsigned i = 0; i < n; i++)
        ASSERT_EQ(add_modify_sdf(dev, (u16)(100 + i), SDF_TYPE_U32, &x), 0) << i;
    // A refused add must not change a single byte of the image.
    std::vector<u8> before(dev->vformat_buf, dev->vformat_buf + dev->vformat_len);
    EXPECT_EQ(add_modify_sdf(dev, 9, SDF_TYPE_U32, &x), -ENOSPC);
    EXPECT_EQ(std::vector<u8>(dev->vformat_buf, dev->vformat_buf + dev->vformat_len), before);
    EXPECT_EQ(read_sdf(dev, 9, &v), SDF_ABSENT);
    ASSERT_EQ(read_sdf(dev, (u16)(100 + n - 1), &v), SDF_FOUND);
    std::string show = reg_text("ztcscha", "sdf");
    size_t lines = 0;
    for (char c : show)
        lines += c == '\n';
    EXPECT_EQ(lines, 2 * n);

    /* A free slot in the middle hides what lies behind it, and the next
     * add fills it. */
    memset(slot(2), 0xFF, 4);
    // Id 103 sits in slot 3, just behind the slot freed here. Its own bytes are untouched, so
    // filling slot 2 is enough to bring it back.
    EXPECT_EQ(read_sdf(dev, 103, &v), SDF_ABSENT);
    ASSERT_EQ(add_modify_sdf(dev, 9, SDF_TYPE_U32, &x), 0);
    EXPECT_EQ(slot(2)[4], 9);
    EXPECT_EQ(read_sdf(dev, 103, &v), SDF_FOUND);

    // Puts the records in NOR first, so that the check below proves the erase reaches NOR without
    // a commit of its own.
    ASSERT_EQ(commit_sdf(dev), 0);
    ASSERT_EQ(erase_all_sdf(dev), 0);
    for (u16 id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100})
        EXPECT_EQ(read_sdf(dev, id, &v), SDF_ABSENT) << id;
    EXPECT_EQ(reg_text("ztcscha", "sdf"), "");
    std::vector<u8> nor(dev->vformat_len - SDF_AREA_OFF);
    ASSERT_EQ(nor_read(7, SDF_IMG_OFF, nor.data(), (u32)nor.size()), 0);
    EXPECT_EQ(nor, std::vector<u8>(nor.size(), 0xFF));
}

/* The port rewrites the same image for its own record while settings are
 * edited: every image it writes carries a record whose CRCs match. */
TEST_F(SdfTest, PortWritesNeverCatchAHalfEditedRecord)
{
    // The record has to exist before the first port write, or an image without it would count as
    // bad.
    union sdf_value x = u32_value(0);
    ASSERT_EQ(add_modify_sdf(dev, 2, SDF_TYPE_U32, &x), 0);
    std::atomic<bool> done{false};
    std::thread editor([&] {
        // The multiplier changes all four value bytes on each pass (01010101, then 02020202), so a
        // half-done edit cannot keep a matching checksum by luck of equal bytes.
        for (u32 i = 1; !done; i++) {
            union sdf_value y = u32_value(i * 0x01010101u);
            add_modify_sdf(dev, 2, SDF_TYPE_U32, &y);
        }
    });
    int bad = 0;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(port_update_vf(st, st->boot_flag, st->rom_svn_rev, st->decc_flag), 0);
        u8 nor[64];
        ASSERT_EQ(nor_read(7, SDF_IMG_OFF, nor, sizeof(nor)), 0);
        bad += le32(nor + 16) != ref_crc(1, nor, 16) || le32(nor + 60) != ref_crc(2, nor, 60);
    }
    // The editor loops until it sees this flag, so it must be set before the join.
    done = true;
    editor.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(SdfTest, ShortImageHasNoStore)
{
    // One byte under the least size, an image that ends where the area begins, and an empty one.
    for (u32 len : {(u32)SDF_MIN_CFG_LEN - 1, 1689u, 0u}) {
        SCOPED_TRACE(len);
        // The extra byte keeps data() from being null at length 0, so the length alone is tested.
        std::vector<u8> buf(len + 1);
        struct ndm_dev *fake = new ndm_dev{};
        fake->vformat_buf = buf.data();
        fake->vformat_len = len;
        fake->ctrl = dev->ctrl;
        sema_init(&fake->cfg_area_sem, 1);
        EXPECT_EQ(init_sdf(fake), -ENOMEM);
        EXPECT_EQ(fake->sdf_reg.ctrl, nullptr);
        delete fake;
    }
    /* The one the card has is the only "sdf" file; one of the least size works. */
    cleanup_sdf(dev);
    // The store was cleaned up by hand, so its bit must leave the mask of started services.
    started &= ~SVC_SDF;
    struct pxmdebug_ctrl *c = dev->ctrl;
    std::vector<u8> buf(SDF_MIN_CFG_LEN, 0xFF);
    struct ndm_dev *fake = new ndm_dev{};
    fake->vformat_buf = buf.data();
    fake->vformat_len = SDF_MIN_CFG_LEN;
    fake->ctrl = c;
    sema_init(&fake->cfg_area_sem, 1);
    ASSERT_EQ(init_sdf(fake), 0);
    union sdf_value x = u32_value(7), v;
    unsigned n = 0;
    // Ids count up from 0 until an add is refused, so n ends as the number of records that fit.
    while (add_modify_sdf(fake, (u16)n, SDF_TYPE_U32, &x) == 0)
        n++;
    EXPECT_EQ(n, (SDF_MIN_CFG_LEN - SDF_AREA_OFF) / 64u);
    EXPECT_EQ(read_sdf(fake, 0, &v), SDF_FOUND);
    // Must come before the delete, while the device that the store was set up on still exists.
    cleanup_sdf(fake);
    delete fake;
    EXPECT_EQ(reg_text("ztcscha", "sdf"), "");
}

} // namespace

namespace {

/* The whole start-up over stored settings: they reach the device monitor,
 * and a corrupt offline threshold fails it, undoing the rest. */
class SdfStartTest : public SvcTest {};

TEST_F(SdfStartTest, StoredSettingsReachTheMonitorAndCorruptOfflineFails)
{
    ASSERT_EQ(plug(), 0);
    ASSERT_EQ(start(SVC_SDF), 0);
    union sdf_value x = u32_value(75);
    // The three thresholds differ, so a value landing in the wrong monitor parameter would show.
    ASSERT_EQ(add_modify_sdf(dev, SDF_FIELD_TEMP_THROTTLE, SDF_TYPE_U32, &x), 0);
    x = u32_value(80);
    ASSERT_EQ(add_modify_sdf(dev, SDF_FIELD_TEMP_WARN, SDF_TYPE_U32, &x), 0);
    x = u32_value(84);
    ASSERT_EQ(add_modify_sdf(dev, SDF_FIELD_TEMP_OFFLINE, SDF_TYPE_U32, &x), 0);
    ASSERT_EQ(commit_sdf(dev), 0);
    stop();

    // The lambda gathers the log only if the assertion fails.
    ASSERT_EQ(start(SVC_ALL), 0) << [] { std::string o; for (auto &l : fc_log_lines()) o += l + "\n"; return o; }();
    EXPECT_EQ(initialised_dev_instances[dev->card_no], dev);
    ASSERT_NE(dev->dm, nullptr);
    EXPECT_EQ(dev->dm->params.throttle_temp, 75u);
    EXPECT_EQ(dev->dm->params.warn_temp, 80u);
    EXPECT_EQ(dev->dm->params.offline_temp, 84u);
    stop();
    EXPECT_EQ(initialised_dev_instances[dev->card_no], nullptr);

    /* Offline threshold's value byte flipped in the image. */
    int found;
    // Called directly rather than through start(), so the started mask stays clear for the check
    // at the end.
    ASSERT_EQ(init_sdf(dev), 0);
    struct sdf *r = find_sdf(dev, SDF_FIELD_TEMP_OFFLINE, &found);
    ASSERT_EQ(found, 1);
    // Turns 84 into 85, still a plausible temperature, and leaves the checksums alone: only they
    // give the change away.
    r->value[0] ^= 1;
    cleanup_sdf(dev);
    EXPECT_EQ(start(SVC_ALL), -EINVAL);
    // The store starts before the monitor fails, so an empty mask shows that the earlier steps
    // were undone.
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(initialised_dev_instances[dev->card_no], nullptr);
}

} // namespace
