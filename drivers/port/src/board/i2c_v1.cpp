/* The version-1 I2C engine, programmed register by register, and the
 * version-2 engine's polling switch: the routines both generations carry. */
#include "port/src/board/i2c.h"

#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "kplat/time.h"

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
    i2c_v1_udelay(1000);
    i2c_v1_udelay(1000);
}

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
    fc_reg_write(fc, FCR_TempTransmitReg, byte);
    fc_reg_write(fc, FCR_TempCommandReg, cmd);
}

int nemi_i2c_reg_read_v1(struct nand_fc *fc, u32 reg, u16 *val)
{
    struct nand_st *st = fc->card;
    int rc = 0;
    u32 hi = 0, lo = 0;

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
            if (steps[i].byte == 0x100)
                fc_reg_write(fc, FCR_TempCommandReg, steps[i].cmd);
            else
                i2c_v1_send(fc, steps[i].byte == 0x200 ? reg : steps[i].byte, steps[i].cmd);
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
    if (!rc)
        *val = (u16)(hi << 8 | lo);
    up(&st->i2c_sem);
    return rc;
}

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

