/* The board monitor's registers over the gateway's I2C engines. */
#include "port/src/board/i2c.h"

#include "port/src/card/card_types.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"


#define I2C_POLLS 100

#define TMP_CMD_READ 0x2000000u
#define TMP_CMD_WRITE 0x3000000u
#define TMP_STAT_BUSY (1u << 24)
#define TMP_STAT_DONE (1u << 25)
#define TMP_STAT_ERR (1u << 26)

static int i2c_v2_cmd(struct nand_fc *fc, u32 reg, u32 cmd, int attempt, u64 *status, u64 *ctrl, int *polls,
                      int *err)
{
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
        if (rc || !err)
            break;
        if (attempt == 1) {
            PXM_INFO(fc->dbg,
                     "Error seen in writing to TMP Ctrl reg: %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx, cmd-retry %d, "
                     "retry-count %d",
                     reg, (unsigned long long)status, (unsigned long long)ctrl, 2, polls);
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
        fc_reg_write(fc, FCR_PreScaleReglo, (u64)fc->clock_mhz * 1000000 / 2000000 - 1);
        fc_reg_write(fc, FCR_PreScaleReghi, 0);
    }

    rc = nemi_i2c_reg_write(fc, 0, 0x8000);
    if (rc)
        return rc;
    rc = nemi_i2c_reg_read(fc, 0xFF, &id);
    if (rc)
        return rc;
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
    for (const auto &l : limits) {
        rc = nemi_i2c_reg_write(fc, l.reg, l.val);
        if (rc)
            return rc;
    }
    rc = nemi_i2c_reg_read(fc, 2, &id);
    if (rc)
        return rc;
    const struct {
        u32 reg, val;
    } config[] = {{3, 0x0809}, {0, 0x0DEF}, {1, 0xF902}};
    for (const auto &c : config) {
        rc = nemi_i2c_reg_write(fc, c.reg, c.val);
        if (rc)
            return rc;
    }
    return 0;
}
