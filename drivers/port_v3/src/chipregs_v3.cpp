/* The third generation's hardware-register table: the second generation's
 * rows at their offsets, the flash loader moved to the card's own loader
 * registers, and without what this card does not have: bar1inbar0 (0x0 is
 * firmware control here) and the version-1 I2C engine and its temperature
 * read. The V2 ring pointers stay: the scheduler's queues are its own
 * register block, but the SRAM zero fill runs through the request ring.
 * The carried accessors reach the rows by slot. */
#include "chipregs_v3.h"

#include "diagnostic/pxmdebug.h"

// Keeps the third generation's register rows as constant data and turns them, at compile time,
// into two lookup arrays indexed by slot. One array gives a slot's position in the caller's
// register storage, and the other gives the row that describes it. init_fc_chip_regs hands the
// first array to the shared builder together with the descriptors, while fc_chip_reg_v3 answers
// queries through the second. Both read the same constant object, so there is no order of calls to
// respect and nothing here to lock.
#define HR CHIP_REG_HR
#define HRW CHIP_REG_HRW

namespace {

// Ties a descriptor to the slot the accessors use. The descriptor holds the name, the window
// offset, the count, the distance between repeated registers and the access flags.
struct v3_row {
    enum fc_reg_id slot;
    struct chip_reg_desc d;
};

// A slot must appear in one row only, because a later row would overwrite the earlier one's
// lookup. A row whose count is above 1 also claims the slots that follow its own, so gwtimerval
// takes FCR_gwtimerval up to FCR_gwtimerval + 3.
constexpr v3_row rows[] = {
    {FCR_gatewaycmd, {"gatewaycmd", 0x70000, 1, 0, HRW}},
    {FCR_gatewaydiagread, {"gatewaydiagread", 0x70200, 1, 0, HR}},
    {FCR_gatewayhtdmawrite, {"gatewayhtdmawrite", 0x70700, 1, 0, HR}},
    {FCR_gatewaymiscconfig, {"gatewaymiscconfig", 0x70A00, 1, 0, HRW}},
    {FCR_gatewayrtlrev, {"gatewayrtlrev", 0x70900, 1, 0, HR | VREG_NOLINK}},
    {FCR_flashloaderaddr, {"flashloaderaddr", 0x80, 1, 0, HRW}},
    {FCR_flashloaderdata, {"flashloaderdata", 0x88, 1, 0, HRW}},
    {FCR_flashloadercmd, {"flashloadercmd", 0x90, 1, 0, HRW}},
    {FCR_flashloaderstatus, {"flashloaderstatus", 0x98, 1, 0, HR}},
    {FCR_pciepktsize, {"pciepktsize", 0x200, 1, 0, HRW}},
    {FCR_gwfrequency, {"gwfrequency", 0x300, 1, 0, HR}},
    {FCR_dimmreset, {"dimmreset", 0x40200, 1, 0, HRW}},
    {FCR_corvelinterruptcmd, {"corvelinterruptcmd", 0x40300, 1, 0, HRW}},
    {FCR_corvelinterruptstatus, {"corvelinterruptstatus", 0x40310, 1, 0, HRW}},
    {FCR_slicedirectwrite, {"slicedirectwrite", 0x30800, 16, 0x1000, HRW}},
    {FCR_slicedirectreadaddr, {"slicedirectreadaddr", 0x30810, 16, 0x1000, HRW}},
    {FCR_slicedirectreaddata, {"slicedirectreaddata", 0x30820, 16, 0x1000, HR}},
    {FCR_operationqueueptrbase, {"operationqueueptrbase", 0x10000, 1, 0, HRW}},
    {FCR_operationqueueinsertionptr, {"operationqueueinsertionptr", 0x10010, 1, 0, HRW}},
    {FCR_operationqueueremovalpointer, {"operationqueueremovalpointer", 0x10020, 1, 0, HR}},
    {FCR_responsequeueptrbase, {"responsequeueptrbase", 0x10040, 1, 0, HRW}},
    {FCR_responsequeueinsertionptr, {"responsequeueinsertionptr", 0x10050, 1, 0, HRW}},
    {FCR_responsequeueremovalpointer, {"responsequeueremovalpointer", 0x10060, 1, 0, HR}},
    {FCR_errqueueptrbase, {"errqueueptrbase", 0x10080, 1, 0, HRW}},
    {FCR_errqueueinsertionptr, {"errqueueinsertionptr", 0x10090, 1, 0, HR}},
    {FCR_errqueueremovalpointer, {"errqueueremovalpointer", 0x100A0, 1, 0, HRW}},
    {FCR_queueprocesscontrol, {"queueprocesscontrol", 0x10100, 1, 0, HRW}},
    {FCR_respqueueintrenable, {"respqueueintrenable", 0x10070, 1, 0, HRW}},
    {FCR_queueprocessintrstatus, {"queueprocessintrstatus", 0x10110, 1, 0, HR}},
    {FCR_TemperatureIntrEnable, {"TemperatureIntrEnable", 0xE0300, 1, 0, HRW}},
    {FCR_TemperatureIntrStatus, {"TemperatureIntrStatus", 0xE0400, 1, 0, HRW}},
    {FCR_PerfReg, {"PerfReg", 0x400, 1, 0, HRW}},
    {FCR_gwtimerstatus, {"gwtimerstatus", 0x50040, 1, 0, HRW}},
    {FCR_gwtimermask, {"gwtimermask", 0x50050, 1, 0, HRW}},
    {FCR_gwtimerval, {"gwtimerval", 0x50000, 4, 0x10, HRW}},
    {FCR_SrcTagAlloc, {"SrcTagAlloc", 0xC00, 1, 0, HRW}},
    {FCR_EndpointBar0, {"EndpointBar0", 0xD0140, 1, 0, HRW}},
    {FCR_SecondaryPCIeCtrl, {"SecondaryPCIeCtrl", 0xD0200, 1, 0, HRW}},
    {FCR_SecondaryPciWdata, {"SecondaryPciWdata", 0xD0210, 1, 0, HRW}},
    {FCR_SecondaryPciRdata, {"SecondaryPciRdata", 0xD0220, 1, 0, HRW}},
    {FCR_LatchCompletion, {"LatchCompletion", 0xD0280, 1, 0, HRW}},
    {FCR_DmaReadParityDetection, {"DmaReadParityDetection", 0xB00, 1, 0, HRW}},
    {FCR_AlertIntEnable, {"AlertIntEnable", 0x1000, 1, 0, HRW}},
    {FCR_AlertStatus, {"AlertStatus", 0x1100, 1, 0, HRW}},
    {FCR_MiscIntrStatus, {"MiscIntrStatus", 0xF00, 1, 0, HR}},
    {FCR_CramErrorSimulator, {"CramErrorSimulator", 0x70400, 1, 0, HRW}},
    {FCR_ResetDetectStatus, {"ResetDetectStatus", 0xE0700, 1, 0, HR}},
    {FCR_BoardId, {"BoardId", 0x900, 1, 0, HR}},
    {FCR_CapChargeTimer, {"CapChargeTimer", 0xE0600, 1, 0, HR}},
    {FCR_IntrRequsted, {"IntrRequsted", 0x40000, 1, 0, HR}},
    {FCR_IntrAcked, {"IntrAcked", 0x40010, 1, 0, HR}},
    {FCR_IntrSummaryWrites, {"IntrSummaryWrites", 0x40020, 1, 0, HR}},
    {FCR__TmpIndirCtrl, {"_TmpIndirCtrl", 0xE2000, 1, 0, HRW}},
    {FCR__TmpIndirStat, {"_TmpIndirStat", 0xE2100, 1, 0, HR}},
    {FCR__TmpPollCtrl, {"_TmpPollCtrl", 0xE2200, 1, 0, HRW}},
    {FCR__TmpI2CCfg, {"_TmpI2CCfg", 0xE2300, 1, 0, HRW}},
    {FCR__ConfigReg, {"_ConfigReg", 0xE3000, 1, 0, HR}},
    {FCR__Status_AlertMaskReg, {"_Status_AlertMaskReg", 0xE3100, 1, 0, HR}},
    {FCR___Shunt_BusVoltageReg, {"__Shunt_BusVoltageReg", 0xE3200, 1, 0, HR}},
    {FCR__Power_CurrentReg, {"_Power_CurrentReg", 0xE3300, 1, 0, HR}},
    {FCR__LocalTemp_RemoteTemp1Reg, {"_LocalTemp_RemoteTemp1Reg", 0xE3400, 1, 0, HR}},
    {FCR__RemoteTemp2_3Reg, {"_RemoteTemp2_3Reg", 0xE3500, 1, 0, HR}},
    {FCR__DeviceId, {"_DeviceId", 0xE3F00, 1, 0, HR}},
    {FCR_DbgModeCfgreg, {"DbgModeCfgreg", 0x60000, 1, 0, HRW}},
};
// Counts rows, not registers: 64 rows expand to 112 entries, since three rows repeat 16 times and
// one repeats 4 times (60 + 48 + 4).
constexpr int nrows = (int)(sizeof(rows) / sizeof(rows[0]));

struct tables {
    struct chip_reg_desc desc[nrows];
    s16 slot_pos[FC_CHIP_REG_SLOTS];
    s16 slot_row[FC_CHIP_REG_SLOTS];
    int entries;
};

constexpr tables build()
{
    tables t{};
    // Position 0 and row 0 are real values, so a slot without a register has to be marked with -1.
    for (int s = 0; s < FC_CHIP_REG_SLOTS; s++)
        t.slot_pos[s] = -1, t.slot_row[s] = -1;
    int e = 0;
    for (int i = 0; i < nrows; i++) {
        t.desc[i] = rows[i].d;
        for (int k = 0; k < rows[i].d.count; k++) {
            // Positions run on through repeated registers while the row index stays put.
            // slicedirectwrite is row 14 and starts at position 14, so its fourth register (k = 3)
            // gets position 17 and row 14, and the next row starts at position 30.
            t.slot_pos[rows[i].slot + k] = (s16)e++;
            t.slot_row[rows[i].slot + k] = (s16)i;
        }
    }
    t.entries = e;
    return t;
}

// Evaluated by the compiler, so a slot that ran past the lookup arrays would stop the build
// instead of corrupting memory.
constexpr tables t = build();
// Callers size their storage by FC_CHIP_REGS_V3, so adding a row or changing a count means
// changing that constant too.
static_assert(t.entries == FC_CHIP_REGS_V3);

} // namespace

const struct chip_reg_desc *fc_chip_reg_v3(enum fc_reg_id r)
{
    // The range test has to come before the array is indexed.
    if ((int)r < 0 || (int)r >= FC_CHIP_REG_SLOTS || t.slot_row[r] < 0)
        return nullptr;
    // Every slot of a repeated register returns the same row, with the offset of its first copy:
    // FCR_slicedirectwrite + 3 still yields 0x30800. The pointer refers to static data and must
    // not be freed.
    return &t.desc[t.slot_row[r]];
}

struct fc_chip_regs *init_fc_chip_regs(struct nand_fc *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                       struct vreg *storage)
{
    // The builder needs both sizes: the number of storage entries and the number of descriptors
    // they are expanded from.
    return chip_regs_build(owner, base, ctrl, storage, FC_CHIP_REGS_V3, 1, t.slot_pos, t.desc, nrows);
}
