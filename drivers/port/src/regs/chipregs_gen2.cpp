/* The second generation's hardware-register table. */
#include "port/src/regs/chipregs.h"

#include "diagnostic/pxmdebug.h"

#define HR CHIP_REG_HR
#define HRW CHIP_REG_HRW

/* Rows in slot order (enum fc_reg_id): every card's, then V2's. */
static constexpr struct chip_reg_desc chip_regs_table[] = {
    {"gatewaycmd", 0x70000, 1, 0, HRW},
    {"gatewaydiagread", 0x70200, 1, 0, HR},
    {"gatewayhtdmawrite", 0x70700, 1, 0, HR},
    {"gatewaymiscconfig", 0x70A00, 1, 0, HRW},
    {"gatewayrtlrev", 0x70900, 1, 0, HR | VREG_NOLINK},
    {"flashloaderaddr", 0xF0000, 1, 0, HRW},
    {"flashloaderdata", 0xF0100, 1, 0, HRW},
    {"flashloadercmd", 0xF0200, 1, 0, HRW},
    {"flashloaderstatus", 0xF0300, 1, 0, HR},
    {"bar1inbar0", 0x0, 1, 0, HRW},
    {"pciepktsize", 0x200, 1, 0, HRW},
    {"gwfrequency", 0x300, 1, 0, HR},
    {"dimmreset", 0x40200, 1, 0, HRW},
    {"corvelinterruptcmd", 0x40300, 1, 0, HRW},
    {"corvelinterruptstatus", 0x40310, 1, 0, HRW},
    {"slicedirectwrite", 0x30800, 16, 0x1000, HRW},
    {"slicedirectreadaddr", 0x30810, 16, 0x1000, HRW},
    {"slicedirectreaddata", 0x30820, 16, 0x1000, HR},
    {"operationqueueptrbase", 0x10000, 1, 0, HRW},
    {"operationqueueinsertionptr", 0x10010, 1, 0, HRW},
    {"operationqueueremovalpointer", 0x10020, 1, 0, HR},
    {"responsequeueptrbase", 0x10040, 1, 0, HRW},
    {"responsequeueinsertionptr", 0x10050, 1, 0, HRW},
    {"responsequeueremovalpointer", 0x10060, 1, 0, HR},
    {"errqueueptrbase", 0x10080, 1, 0, HRW},
    {"errqueueinsertionptr", 0x10090, 1, 0, HR},
    {"errqueueremovalpointer", 0x100A0, 1, 0, HRW},
    {"queueprocesscontrol", 0x10100, 1, 0, HRW},
    {"respqueueintrenable", 0x10070, 1, 0, HRW},
    {"queueprocessintrstatus", 0x10110, 1, 0, HR},
    {"TemperatureIntrEnable", 0xE0300, 1, 0, HRW},
    {"TemperatureIntrStatus", 0xE0400, 1, 0, HRW},
    {"PerfReg", 0x400, 1, 0, HRW},
    {"TemperatureRead", 0xE0000, 1, 0, HR},
    {"gwtimerstatus", 0x50040, 1, 0, HRW},
    {"gwtimermask", 0x50050, 1, 0, HRW},
    {"gwtimerval", 0x50000, 4, 0x10, HRW},

    {"SrcTagAlloc", 0xC00, 1, 0, HRW},
    {"EndpointBar0", 0xD0140, 1, 0, HRW},
    {"SecondaryPCIeCtrl", 0xD0200, 1, 0, HRW},
    {"SecondaryPciWdata", 0xD0210, 1, 0, HRW},
    {"SecondaryPciRdata", 0xD0220, 1, 0, HRW},
    {"LatchCompletion", 0xD0280, 1, 0, HRW},
    {"DmaReadParityDetection", 0xB00, 1, 0, HRW},
    {"PreScaleReglo", 0xE0800, 1, 0, HRW},
    {"PreScaleReghi", 0xE0900, 1, 0, HRW},
    {"AlertIntEnable", 0x1000, 1, 0, HRW},
    {"AlertStatus", 0x1100, 1, 0, HRW},
    {"TempCTR", 0xE0A00, 1, 0, HRW},
    {"TempTransmitReg", 0xE0B00, 1, 0, HRW},
    {"TempCommandReg", 0xE0C00, 1, 0, HRW},
    {"MiscIntrStatus", 0xF00, 1, 0, HR},
    {"CramErrorSimulator", 0x70400, 1, 0, HRW},
    {"ResetDetectStatus", 0xE0700, 1, 0, HR},
    {"BoardId", 0x900, 1, 0, HR},
    {"CapChargeTimer", 0xE0600, 1, 0, HR},
    {"IntrRequsted", 0x40000, 1, 0, HR},
    {"IntrAcked", 0x40010, 1, 0, HR},
    {"IntrSummaryWrites", 0x40020, 1, 0, HR},
    {"_TmpIndirCtrl", 0xE2000, 1, 0, HRW},
    {"_TmpIndirStat", 0xE2100, 1, 0, HR},
    {"_TmpPollCtrl", 0xE2200, 1, 0, HRW},
    {"_TmpI2CCfg", 0xE2300, 1, 0, HRW},
    {"_ConfigReg", 0xE3000, 1, 0, HR},
    {"_Status_AlertMaskReg", 0xE3100, 1, 0, HR},
    {"__Shunt_BusVoltageReg", 0xE3200, 1, 0, HR},
    {"_Power_CurrentReg", 0xE3300, 1, 0, HR},
    {"_LocalTemp_RemoteTemp1Reg", 0xE3400, 1, 0, HR},
    {"_RemoteTemp2_3Reg", 0xE3500, 1, 0, HR},
    {"_DeviceId", 0xE3F00, 1, 0, HR},
};

static constexpr int chip_regs_rows_v2 = (int)(sizeof(chip_regs_table) / sizeof(chip_regs_table[0]));
static constexpr int chip_regs_rows_v1 = 37;

static constexpr int rows_slots(int rows)
{
    int n = 0;
    for (int i = 0; i < rows; i++)
        n += chip_regs_table[i].count;
    return n;
}
static_assert(rows_slots(chip_regs_rows_v1) == FC_CHIP_REGS_V1);
static_assert(rows_slots(chip_regs_rows_v2) == FC_CHIP_REGS_V2);

/* Slot -> row and index within the row's multiple. */
struct slot_ref {
    u8 row, idx;
};
struct slot_refs_t {
    slot_ref s[FC_CHIP_REGS_MAX];
};
static constexpr slot_refs_t slot_refs = [] {
    slot_refs_t t{};
    int slot = 0;
    for (int i = 0; i < chip_regs_rows_v2; i++)
        for (int k = 0; k < chip_regs_table[i].count; k++)
            t.s[slot++] = {(u8)i, (u8)k};
    return t;
}();

u64 fc_reg_offset(enum fc_reg_id r)
{
    const slot_ref &s = slot_refs.s[r];
    const chip_reg_desc &d = chip_regs_table[s.row];
    return d.offset + (u64)s.idx * d.stride;
}

const char *fc_reg_name(enum fc_reg_id r)
{
    return chip_regs_table[slot_refs.s[r].row].name;
}

struct fc_chip_regs *init_fc_chip_regs(struct nand_fc *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                       struct vreg *storage, int is_v2)
{
    return chip_regs_build(owner, base, ctrl, storage, is_v2 ? FC_CHIP_REGS_V2 : FC_CHIP_REGS_V1, is_v2, nullptr,
                           chip_regs_table, is_v2 ? chip_regs_rows_v2 : chip_regs_rows_v1);
}
