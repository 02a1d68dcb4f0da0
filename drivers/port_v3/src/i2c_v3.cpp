/* The version-2 I2C engine of a third-generation card: sensor readings from
 * the registers the engine's poller keeps current, writes through its
 * command register, and the board sensor's setup. */
#include "i2c_v3.h"

#include "diagnostic/pxmdebug.h"
#include "kplat/lock.h"
#include "kplat/sched.h"
#include "kplat/time.h"
#include "port/src/regs/chipregs.h"
#include "port/src/board/i2c.h"

// Reads and writes the board sensor's registers, along one of two paths picked by the card's
// engine version. Version-2 reads take 16-bit halves of controller result registers, while
// version-2 writes send one command word and poll a status register under the card's semaphore.
// Setup creates that semaphore, so it has to run before the first version-2 write, and it keeps
// polling off while it programs the sensor.
#define TMP_CMD_WRITE 0x3000000u
#define TMP_STAT_BUSY (1ull << 24)
#define TMP_STAT_ERR (1ull << 26)
// Counts the first read too, so 99 sleeps of 2 ms separate the reads and one attempt waits at
// least 198 ms before it gives up.
#define TMP_STATUS_READS 100

int nemi_i2c_reg_read_v2(struct nand_fc *fc, u32 reg, u16 *val)
{
    /* Offset 5 to 11: result register and the half holding it. */
    static const struct {
        enum fc_reg_id r;
        u8 shift;
    } where[7] = {
        {FCR___Shunt_BusVoltageReg, 16}, {FCR__Power_CurrentReg, 0},         {FCR__Power_CurrentReg, 16},
        {FCR__LocalTemp_RemoteTemp1Reg, 0}, {FCR__LocalTemp_RemoteTemp1Reg, 16}, {FCR__RemoteTemp2_3Reg, 0},
        {FCR__RemoteTemp2_3Reg, 16},
    };

    // Guards the table index below: offset 9 gives entry 4, the upper half of its register, while
    // an offset under 5 would wrap around as unsigned.
    if (reg < 5 || reg > 11) {
        *val = 0;
        PXM_ERR(fc->dbg, "I2C Reg offset %x: Read not handled\n", reg);
        return -EINVAL;
    }
    *val = (u16)(fc_reg_read(fc, where[reg - 5].r) >> where[reg - 5].shift);
    return 0;
}

int nemi_i2c_reg_write_v2(struct nand_fc *fc, u32 reg, u32 first, u32 second)
{
    struct nand_st *st = fc->card;
    // Register 12 with bytes 10 and 80 gives 0x30C0A50. The register number is not masked, so it
    // must fit 8 bits or it would run into the command bits.
    u64 cmd = (u64)reg << 16 | TMP_CMD_WRITE | (first & 0xFF) << 8 | (second & 0xFF);
    u64 status = 0;
    int rc = 0;

    // Held over both attempts so that no other writer replaces the command while its status is
    // polled. The wait and the sleeps mean the caller must be able to sleep.
    down(&st->i2c_sem);
    for (int attempt = 0; attempt < 2; attempt++) {
        // Drops the first attempt's code, so a retry that succeeds returns 0.
        rc = 0;
        udelay(32);
        fc_reg_write(fc, FCR__TmpIndirCtrl, cmd);
        udelay(32);
        status = fc_reg_read(fc, FCR__TmpIndirStat);
        for (int reads = 1; (status & TMP_STAT_BUSY) && reads < TMP_STATUS_READS; reads++) {
            msleep(2);
            status = fc_reg_read(fc, FCR__TmpIndirStat);
        }
        if (status & TMP_STAT_BUSY) {
            PXM_ERR(fc->dbg, "Did not receive an acknowledegment. offset %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx\n",
                    reg, (unsigned long long)status, (unsigned long long)fc_reg_read(fc, FCR__TmpIndirCtrl));
            rc = -EINVAL;
        }
        // Only the error bit earns a second attempt; a timeout without it leaves here with
        // -EINVAL.
        if (!(status & TMP_STAT_ERR))
            break;
        if (attempt == 1) {
            PXM_ERR(fc->dbg, "Error seen in writing to TMP Ctrl reg: %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx\n", reg,
                    (unsigned long long)status, (unsigned long long)fc_reg_read(fc, FCR__TmpIndirCtrl));
            rc = -EIO;
        }
    }
    up(&st->i2c_sem);
    return rc;
}

int nemi_i2c_reg_read(struct nand_fc *fc, u32 reg, u16 *val)
{
    if (fc->card->i2c_version == 2)
        return nemi_i2c_reg_read_v2(fc, reg, val);
    return nemi_i2c_reg_read_v1(fc, reg, val);
}

int nemi_i2c_reg_write(struct nand_fc *fc, u32 reg, u32 first, u32 second)
{
    first &= 0xFF, second &= 0xFF;
    if (fc->card->i2c_version == 2)
        return nemi_i2c_reg_write_v2(fc, reg, first, second);
    // Version 1 takes both bytes as one word, the first on top: 10 and 80 become 0x0A50.
    return nemi_i2c_reg_write_v1(fc, reg, first << 8 | second);
}

int nemi_i2c_setup(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    /* offset, bytes without and with the sensor variant */
    static const struct {
        u8 reg, a[2], b[2];
    } limits[] = {
        {12, {131, 0}, {10, 80}},  {14, {12, 178}, {12, 180}}, {16, {45, 18}, {34, 29}},   {17, {35, 0}, {35, 0}},
        {18, {42, 128}, {42, 128}}, {19, {42, 128}, {42, 128}}, {20, {35, 0}, {35, 0}},    {21, {212, 242}, {88, 226}},
        {3, {8, 0}, {8, 0}},       {0, {13, 239}, {13, 239}},  {1, {249, 2}, {249, 2}},
    };
    u16 id = 0;
    int rc;

    // Has to precede the first register write, which takes this semaphore on version 2.
    sema_init(&st->i2c_sem, 1);
    if (st->i2c_version == 2) {
        disable_i2c_polling(fc);
    } else {
        // A 100 MHz clock gives 49. The clock must be at least 2 MHz, or the division yields 0 and
        // the subtraction wraps.
        fc_reg_write(fc, FCR_PreScaleReglo, (u64)fc->clock_mhz * 1000000 / 2000000 - 1);
        fc_reg_write(fc, FCR_TempCTR, 128);
        fc_reg_write(fc, FCR_PreScaleReghi, 0);
    }
    rc = nemi_i2c_reg_write(fc, 0, 128, 0);
    if (rc)
        return rc;
    // The version-2 read handles offsets 5 to 11 only, so the id comes from the upper half of its
    // own register instead of offset 0xFF.
    if (st->i2c_version == 2) {
        id = (u16)(fc_reg_read(fc, FCR__DeviceId) >> 16);
    } else {
        rc = nemi_i2c_reg_read(fc, 0xFF, &id);
        if (rc) {
            PXM_ERR(fc->dbg, "Could not init TMP13. Expected Device ID = 0x%x, Found 0x%x\n", TMP13_DEVICE_ID, id);
            return rc;
        }
    }
    if (id != TMP13_DEVICE_ID) {
        PXM_ERR(fc->dbg, "Could not init TMP13. Expected Device ID = 0x%x, Found 0x%x\n", TMP13_DEVICE_ID, id);
        return -EINVAL;
    }
    // Rows go out in table order, so registers 0 and 1 come after the others, and the first
    // failure ends the loop with the earlier rows already written.
    for (const auto &l : limits) {
        const u8 *v = st->sensor_variant ? l.b : l.a;
        rc = nemi_i2c_reg_write(fc, l.reg, v[0], v[1]);
        if (rc)
            return rc;
    }
    if (st->i2c_version == 2)
        enable_i2c_polling(fc);
    return 0;
}
