/* The board monitor's registers over the gateway's I2C engines. */
#include "i2c.h"

#include "card_types.h"
#include "chipregs.h"
#include "diagnostic/pxmdebug.h"


// The same 7-bit address, 0x5C, shifted left by one; the low bit selects a read.
#define I2C_ADDR_WRITE 0xB8
#define I2C_ADDR_READ 0xB9

#define I2C_CMD_START_WRITE 0x90
#define I2C_CMD_WRITE 0x10
#define I2C_CMD_WRITE_STOP 0x50
#define I2C_CMD_READ_ACK 0x20
#define I2C_CMD_READ_NACK_STOP 0x68

#define I2C_STAT_TIP 0x3
#define I2C_STAT_NOACK 0x80
#define I2C_POLLS 100

// The command sits above bit 24, the register number from bit 16 and the data in the low 16 bits.
// Writing 0x7D00 to register 0x0C sends 0x030C7D00. A register number above 0xFF would spill into
// the command.
#define TMP_CMD_READ 0x2000000u
#define TMP_CMD_WRITE 0x3000000u
#define TMP_STAT_BUSY (1u << 24)
#define TMP_STAT_DONE (1u << 25)
#define TMP_STAT_ERR (1u << 26)
#define TMP_POLL_STOP (1ull << 24)

/* Version 1 waits by busy delays; in interrupt context that is tolerated
 * but said once. */
static void i2c_v1_udelay(unsigned long us)
{
    WARN_ON_ONCE(in_interrupt());
    udelay(us);
}

static void i2c_v1_step_delay(void)
{
    // Two milliseconds in all, in two parts because a single long udelay can overflow its loop
    // count on some machines.
    i2c_v1_udelay(1000);
    i2c_v1_udelay(1000);
}

// Commands are written to this register and their status is read back from it. The transfer counts
// as running while both low bits are set, so 0x1 is already finished. After the first read come up
// to 100 more with no pause between them, then -22.
int I2c_check_for_tip(struct nand_fc *fc)
{
    u64 st = fc_reg_read(fc, FCR_TempCommandReg);
    if ((st & I2C_STAT_TIP) != I2C_STAT_TIP)
        return 0;
    for (int i = 0; i < I2C_POLLS; i++) {
        st = fc_reg_read(fc, FCR_TempCommandReg);
        if ((st & I2C_STAT_TIP) != I2C_STAT_TIP)
            return 0;
    }
    PXM_ERR(fc->dbg, "Did not recieve an acknowledegment. Command reg = 0x%llx", (unsigned long long)st);
    return -22;
}

// The acknowledge bit is looked at once the transfer is over, because the device answers at the
// end of a byte.
int I2c_check_op_done(struct nand_fc *fc)
{
    int rc = I2c_check_for_tip(fc);
    if (rc)
        return rc;
    u64 st = fc_reg_read(fc, FCR_TempCommandReg);
    if (!(st & I2C_STAT_NOACK))
        return 0;
    for (int i = 0; i < I2C_POLLS; i++) {
        st = fc_reg_read(fc, FCR_TempCommandReg);
        if (!(st & I2C_STAT_NOACK))
            return 0;
    }
    PXM_ERR(fc->dbg, "Did not recieve an acknowledegment. Command reg = 0x%llx", (unsigned long long)st);
    return -22;
}

static void i2c_v1_send(struct nand_fc *fc, u32 byte, u32 cmd)
{
    // The byte has to be in place first, since the command starts the transfer.
    fc_reg_write(fc, FCR_TempTransmitReg, byte);
    fc_reg_write(fc, FCR_TempCommandReg, cmd);
}

// Sends the device address and register number, restarts in read direction and fetches two bytes,
// high byte first. *val is written only on success, unlike version 2, which stores 0 on failure.
int nemi_i2c_reg_read_v1(struct nand_fc *fc, u32 reg, u16 *val)
{
    struct nand_st *st = fc->card;
    int rc = 0;
    u32 hi = 0, lo = 0;

    // down may sleep, so the caller must be able to. The semaphore covers the whole sequence, as
    // another access in between would break it up.
    down(&st->i2c_sem);
    i2c_v1_udelay(160);

    /* Every step's delay passes even after a failure: the bus gets the same
     * quiet time whatever happened. */
    static const struct {
        u32 byte;       /* 0x100: no byte to send */
        u32 cmd;
        int op_done;    /* else only the transfer wait */
        const char *name;
        int log_reg;    /* log the register number, else 0xB8 */
    } steps[] = {
        {I2C_ADDR_WRITE, I2C_CMD_START_WRITE, 1, "start", 0},
        {0x200, I2C_CMD_WRITE, 1, "start-write", 1},
        {I2C_ADDR_READ, I2C_CMD_START_WRITE, 1, "start-read", 0},
        {0x100, I2C_CMD_READ_ACK, 0, "msb-data-read", 1},
        {0x100, I2C_CMD_READ_NACK_STOP, 0, "lsb-data-read", 1},
    };
    for (u32 i = 0; i < ARRAY_SIZE(steps); i++) {
        if (!rc) {
            // 0x100 and 0x200 lie outside the range of a byte, so they cannot be mistaken for
            // data; 0x200 stands for the caller's register number.
            if (steps[i].byte == 0x100)
                fc_reg_write(fc, FCR_TempCommandReg, steps[i].cmd);
            else
                i2c_v1_send(fc, steps[i].byte == 0x200 ? reg : steps[i].byte, steps[i].cmd);
            // While reading, it is the master that acknowledges, so for the two data steps the
            // device's acknowledge is not tested. Each received byte is fetched before the next
            // command can replace it.
            rc = steps[i].op_done ? I2c_check_op_done(fc) : I2c_check_for_tip(fc);
            if (rc)
                PXM_ERR(fc->dbg, "Failed while trying to do %s on 0x%x", steps[i].name,
                        steps[i].log_reg ? reg : I2C_ADDR_WRITE);
            else if (i == 3)
                hi = (u32)fc_reg_read(fc, FCR_TempTransmitReg) & 0xFF;
            else if (i == 4)
                lo = (u32)fc_reg_read(fc, FCR_TempTransmitReg) & 0xFF;
        }
        i2c_v1_step_delay();
    }
    // A high byte of 0x7D and a low byte of 0x00 give 0x7D00.
    if (!rc)
        *val = (u16)(hi << 8 | lo);
    up(&st->i2c_sem);
    return rc;
}

// Unlike the read, this stops at the first failing step, and the delay passes before the check,
// not after it. The value goes out high byte first: 0x2300 is sent as 0x23, then 0x00.
int nemi_i2c_reg_write_v1(struct nand_fc *fc, u32 reg, u32 val)
{
    struct nand_st *st = fc->card;
    const struct {
        u32 byte, cmd;
        const char *name;
    } steps[] = {
        {I2C_ADDR_WRITE, I2C_CMD_START_WRITE, "start"},
        {reg, I2C_CMD_WRITE, "start-write"},
        {(val >> 8) & 0xFF, I2C_CMD_WRITE, "msb-data-write"},
        {val & 0xFF, I2C_CMD_WRITE_STOP, "lsb-data-write"},
    };
    int rc = 0;

    down(&st->i2c_sem);
    for (u32 i = 0; i < ARRAY_SIZE(steps); i++) {
        i2c_v1_send(fc, steps[i].byte, steps[i].cmd);
        i2c_v1_step_delay();
        rc = I2c_check_op_done(fc);
        if (rc) {
            PXM_ERR(fc->dbg, "Failed while trying to do %s on 0x%x", steps[i].name, steps[i].byte);
            break;
        }
    }
    up(&st->i2c_sem);
    return rc;
}

/* One command of the indirect engine: 0, or -22 without completion; *err
 * tells whether the engine flagged an error. */
static int i2c_v2_cmd(struct nand_fc *fc, u32 reg, u32 cmd, int attempt, u64 *status, u64 *ctrl, int *polls,
                      int *err)
{
    // Sleeps between polls, so it needs process context. With 100 polls of 2 ms a stuck engine
    // holds the caller for about 200 ms.
    udelay(32);
    fc_reg_write(fc, FCR__TmpIndirCtrl, cmd);
    *ctrl = fc_reg_read(fc, FCR__TmpIndirCtrl);
    msleep(2);
    *status = fc_reg_read(fc, FCR__TmpIndirStat);
    *polls = 0;
    while ((*status & TMP_STAT_BUSY) && *polls < I2C_POLLS) {
        msleep(2);
        *status = fc_reg_read(fc, FCR__TmpIndirStat);
        ++*polls;
    }
    // Tested even after the polls run out, so a command that stays busy without this bit ends here
    // too. *err is set only when 0 is returned; callers check the result first.
    if (!(*status & TMP_STAT_DONE)) {
        PXM_ERR(fc->dbg,
                "I2C Status Read command completion bit not set  offset %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx, "
                "cmd-retry %d, retry-count %d",
                reg, (unsigned long long)*status, (unsigned long long)*ctrl, attempt, *polls);
        return -22;
    }
    *err = !!(*status & TMP_STAT_ERR);
    return 0;
}

// Tries again once if the engine flags an error, but not if completion is missing. A second
// flagged error gives -5.
int nemi_i2c_reg_read_v2(struct nand_fc *fc, u32 reg, u16 *val)
{
    struct nand_st *st = fc->card;
    u64 status = 0, ctrl = 0;
    int polls = 0, err = 0, rc = 0;

    down(&st->i2c_sem);
    for (int attempt = 0; attempt < 2; attempt++) {
        rc = i2c_v2_cmd(fc, reg, reg << 16 | TMP_CMD_READ, attempt, &status, &ctrl, &polls, &err);
        if (rc)
            break;
        // The low 16 bits of the status are the data: 0x02000190 means done, with a value of
        // 0x0190.
        if (!err) {
            *val = (u16)status;
            break;
        }
        if (attempt == 1) {
            PXM_ERR(fc->dbg,
                    "Error seen in writing to TMP Ctrl reg: %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx, cmd-retry %d, "
                    "last-retry %d",
                    reg, (unsigned long long)status, (unsigned long long)ctrl, 1, polls);
            rc = -5;
        }
    }
    up(&st->i2c_sem);
    if (rc)
        *val = 0;
    return rc;
}

int nemi_i2c_reg_write_v2(struct nand_fc *fc, u32 reg, u32 val)
{
    struct nand_st *st = fc->card;
    u64 status = 0, ctrl = 0;
    int polls = 0, err = 0, rc = 0;

    down(&st->i2c_sem);
    for (int attempt = 0; attempt < 2; attempt++) {
        rc = i2c_v2_cmd(fc, reg, reg << 16 | TMP_CMD_WRITE | (val & 0xFFFF), attempt, &status, &ctrl, &polls, &err);
        // rc is still 0 when just the error flag is set, so the flag must be tested too for the
        // second attempt to happen.
        if (rc || !err)
            break;
        if (attempt == 1) {
            PXM_INFO(fc->dbg,
                     "Error seen in writing to TMP Ctrl reg: %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx, cmd-retry %d, "
                     "retry-count %d",
                     reg, (unsigned long long)status, (unsigned long long)ctrl, 2, polls);
            // This path returns directly, so it has to release the semaphore itself.
            up(&st->i2c_sem);
            PXM_ERR(fc->dbg,
                    "Error seen in writing to TMP Ctrl reg: %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx, cmd-retry %d, "
                    "retry-count %d",
                    reg, (unsigned long long)status, (unsigned long long)ctrl, 2, polls);
            return -5;
        }
    }
    up(&st->i2c_sem);
    return rc;
}

// Any version other than 2 takes the version 1 path.
int nemi_i2c_reg_read(struct nand_fc *fc, u32 reg, u16 *val)
{
    if (fc->card->i2c_version == 2)
        return nemi_i2c_reg_read_v2(fc, reg, val);
    return nemi_i2c_reg_read_v1(fc, reg, val);
}

int nemi_i2c_reg_write(struct nand_fc *fc, u32 reg, u32 val)
{
    if (fc->card->i2c_version == 2)
        return nemi_i2c_reg_write_v2(fc, reg, val);
    return nemi_i2c_reg_write_v1(fc, reg, val);
}

// Changes just the stop bit and keeps the rest of the register. The counterpart below sets that
// bit.
void enable_i2c_polling(struct nand_fc *fc)
{
    fc_reg_write(fc, FCR__TmpPollCtrl, fc_reg_read(fc, FCR__TmpPollCtrl) & ~TMP_POLL_STOP);
    msleep(2);
}

void disable_i2c_polling(struct nand_fc *fc)
{
    fc_reg_write(fc, FCR__TmpPollCtrl, fc_reg_read(fc, FCR__TmpPollCtrl) | TMP_POLL_STOP);
    msleep(2);
}

// The semaphore comes first because the register accesses below take it. For the same reason this
// must not run while another access is in progress. Any failed access ends the setup and leaves
// the later registers unwritten.
int nemi_i2c_setup(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    u16 id = 0;
    int rc;

    sema_init(&st->i2c_sem, 1);
    if (st->i2c_version == 2)
        disable_i2c_polling(fc);
    if (st->i2c_version == 1) {
        /* 400 kHz bus clock. */
        fc_reg_write(fc, FCR_TempCTR, 0x80);
        // 2000000 is five times the 400 kHz bus clock. A 250 MHz controller gives 124. The high
        // half is written as 0, so the result has to fit the low register; 512 MHz gives 255.
        fc_reg_write(fc, FCR_PreScaleReglo, (u64)fc->clock_mhz * 1000000 / 2000000 - 1);
        fc_reg_write(fc, FCR_PreScaleReghi, 0);
    }

    // Register 0 is written twice: here before anything is read, and again near the end with its
    // lasting value.
    rc = nemi_i2c_reg_write(fc, 0, 0x8000);
    if (rc)
        return rc;
    rc = nemi_i2c_reg_read(fc, 0xFF, &id);
    if (rc)
        return rc;
    // Checked before the limits are written, so they do not go to a chip of another kind.
    if (id != TMP_DEVICE_ID) {
        PXM_ERR(fc->dbg, "Could not init TMP13. Expected Device ID = 0x%x, Found 0x%x", TMP_DEVICE_ID, id);
        return -22;
    }

    /* Limits: 70, 85, 85 and 70 degrees C for the temperatures. */
    const struct {
        u32 reg, val;
    } limits[] = {
        {0x0C, 32000}, {0x0E, 27000}, {0x0F, 21000}, {0x10, st->rev_e ? 10000u : 13000u},
        {0x11, 0x2300}, {0x12, 0x2A80}, {0x13, 0x2A80}, {0x14, 0x2300},
        {0x15, st->rev_e ? 0x6690u : 0x6AAAu},
    };
    // The temperatures are in steps of 1/128 degree: 0x2300 is 8960, which is 70 * 128, and 0x2A80
    // is 10880, which is 85 * 128.
    for (const auto &l : limits) {
        rc = nemi_i2c_reg_write(fc, l.reg, l.val);
        if (rc)
            return rc;
    }
    // The value read is not used; only a failed access matters.
    rc = nemi_i2c_reg_read(fc, 2, &id);
    if (rc)
        return rc;
    const struct {
        u32 reg, val;
    } config[] = {{3, 0x0809}, {0, 0x0DEF}, {1, 0xF902}};
    // Comes after the limits, so the chip has them before its configuration is set.
    for (const auto &c : config) {
        rc = nemi_i2c_reg_write(fc, c.reg, c.val);
        if (rc)
            return rc;
    }
    return 0;
}
