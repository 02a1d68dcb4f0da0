/* A controller's hardware-register files: one named register file per
 * interesting 64-bit register of the controller's window, and the slots
 * through which the rest of the port reaches those registers by name. */
#pragma once

#include "port/src/io/nand.h"
#include "diagnostic/vreg.h"

struct pxmdebug_ctrl;

/* Slots of the table, in creation order. The first FC_CHIP_REGS_V1 exist on
 * every card; the rest only on V2 cards. Multiples occupy consecutive slots
 * (slot + index). */
enum fc_reg_id {
    FCR_gatewaycmd,
    FCR_gatewaydiagread,
    FCR_gatewayhtdmawrite,
    FCR_gatewaymiscconfig,
    FCR_gatewayrtlrev,
    FCR_flashloaderaddr,
    FCR_flashloaderdata,
    FCR_flashloadercmd,
    FCR_flashloaderstatus,
    FCR_bar1inbar0,
    FCR_pciepktsize,
    FCR_gwfrequency,
    FCR_dimmreset,
    FCR_corvelinterruptcmd,
    FCR_corvelinterruptstatus,
    FCR_slicedirectwrite,                       /* 16 */
    FCR_slicedirectreadaddr = FCR_slicedirectwrite + 16,  /* 16 */
    FCR_slicedirectreaddata = FCR_slicedirectreadaddr + 16, /* 16 */
    FCR_operationqueueptrbase = FCR_slicedirectreaddata + 16,
    FCR_operationqueueinsertionptr,
    FCR_operationqueueremovalpointer,
    FCR_responsequeueptrbase,
    FCR_responsequeueinsertionptr,
    FCR_responsequeueremovalpointer,
    FCR_errqueueptrbase,
    FCR_errqueueinsertionptr,
    FCR_errqueueremovalpointer,
    FCR_queueprocesscontrol,
    FCR_respqueueintrenable,
    FCR_queueprocessintrstatus,
    FCR_TemperatureIntrEnable,
    FCR_TemperatureIntrStatus,
    FCR_PerfReg,
    FCR_TemperatureRead,
    FCR_gwtimerstatus,
    FCR_gwtimermask,
    FCR_gwtimerval,                             /* 4 */
    FC_CHIP_REGS_V1 = FCR_gwtimerval + 4,       /* 85 */

    FCR_SrcTagAlloc = FC_CHIP_REGS_V1,
    FCR_EndpointBar0,
    FCR_SecondaryPCIeCtrl,
    FCR_SecondaryPciWdata,
    FCR_SecondaryPciRdata,
    FCR_LatchCompletion,
    FCR_DmaReadParityDetection,
    FCR_PreScaleReglo,
    FCR_PreScaleReghi,
    FCR_AlertIntEnable,
    FCR_AlertStatus,
    FCR_TempCTR,
    FCR_TempTransmitReg,
    FCR_TempCommandReg,
    FCR_MiscIntrStatus,
    FCR_CramErrorSimulator,
    FCR_ResetDetectStatus,
    FCR_BoardId,
    FCR_CapChargeTimer,
    FCR_IntrRequsted,
    FCR_IntrAcked,
    FCR_IntrSummaryWrites,
    FCR__TmpIndirCtrl,
    FCR__TmpIndirStat,
    FCR__TmpPollCtrl,
    FCR__TmpI2CCfg,
    FCR__ConfigReg,
    FCR__Status_AlertMaskReg,
    FCR___Shunt_BusVoltageReg,
    FCR__Power_CurrentReg,
    FCR__LocalTemp_RemoteTemp1Reg,
    FCR__RemoteTemp2_3Reg,
    FCR__DeviceId,
    FC_CHIP_REGS_V2,                            /* 118 */

    /* Only in the third generation's table. */
    FCR_DbgModeCfgreg = FC_CHIP_REGS_V2,
    FC_CHIP_REG_SLOTS,
};

#define FC_CHIP_REGS_MAX FC_CHIP_REGS_V2
#define INIT_REG_MULTIPLE_MAX 16

/* Context of one set of register files: every file of the set carries it as
 * its private data. */
struct fc_chip_regs {
    void *owner;                    /* the nand_fc */
    void __iomem *base;             /* the controller's register window */
    struct pxmdebug_ctrl *ctrl;     /* holds the files */
    struct vreg *storage;           /* FC_CHIP_REGS_MAX entries, slot order */
    int count;                      /* entries of this card's table */
    int is_v2;
    const s16 *slot_pos = nullptr;  /* slot -> entry, -1 where the table has none; null: the entry is the slot */
};

/* One file. With VREG_INDIRECT the offset is window-relative (the file's
 * value becomes base + offset) and the file is advanced-only unless
 * VREG_NOLINK already hides it. 0 or a negative errno. */
int init_reg_wrapper(u64 offset, struct vreg *entry, const char *name, char suffix, u64 flags,
                     struct fc_chip_regs *ctx);
/* count files name0.. (suffix one hex digit) at offset, offset + stride, ...;
 * over 16 gives -EINVAL; a failure removes the files it made. */
int init_reg_multiple(u64 offset, struct vreg *first, const char *name, int count, u64 stride, u64 flags,
                      struct fc_chip_regs *ctx);

/* Builds the table into storage (FC_CHIP_REGS_MAX entries). The caller
 * stores the returned context in owner->chipregs. NULL on any failure, with
 * nothing of the set left registered. */
struct fc_chip_regs *init_fc_chip_regs(struct nand_fc *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl,
                                       struct vreg *storage, int is_v2);
/* Removes every file of fc->chipregs, frees the context and clears the
 * pointer. */
void cleanup_fc_chip_regs(struct nand_fc *fc);
/* Removes a set's files, then frees its context, and clears the owner's
 * pointer; nothing for a null set. */
void fc_chip_regs_release(struct fc_chip_regs **set);

/* Window offset and name of a slot (names of multiples carry no suffix). */
u64 fc_reg_offset(enum fc_reg_id r);
const char *fc_reg_name(enum fc_reg_id r);

/* The register behind a slot, through its entry. */
/* The table entry of a slot, through the set's slot map; a slot the table
 * lacks asserts. */
struct vreg *fc_reg_entry(struct nand_fc *fc, enum fc_reg_id r);
u64 fc_reg_read(struct nand_fc *fc, enum fc_reg_id r);
void fc_reg_write(struct nand_fc *fc, enum fc_reg_id r, u64 v);
/* Slot + i, for the multiples (slicedirect sets, gwtimerval). */
static inline enum fc_reg_id fc_reg_idx(enum fc_reg_id r, int i) { return (enum fc_reg_id)((int)r + i); }

/* Direct-access set m (meta slice, 0 to 15). */
static inline void fc_slicedirectwrite(struct nand_fc *fc, int m, u64 v)
{
    fc_reg_write(fc, fc_reg_idx(FCR_slicedirectwrite, m), v);
}
static inline void fc_slicedirectreadaddr(struct nand_fc *fc, int m, u64 v)
{
    fc_reg_write(fc, fc_reg_idx(FCR_slicedirectreadaddr, m), v);
}
static inline u64 fc_slicedirectreaddata(struct nand_fc *fc, int m)
{
    return fc_reg_read(fc, fc_reg_idx(FCR_slicedirectreaddata, m));
}

/* Flags of a row: a window register read-only or read-write. */
#define CHIP_REG_HR (VREG_READABLE | VREG_INDIRECT)
#define CHIP_REG_HRW (VREG_READABLE | VREG_WRITABLE | VREG_INDIRECT)

/* One row of a register table: count files from offset by stride (count 1:
 * a single file without suffix). */
struct chip_reg_desc {
    const char *name;
    u32 offset;
    u8 count;
    u32 stride;
    u64 flags;
};

/* A set of count entries over the rows' files, reached by slot through
 * slot_pos (null: the entry is the slot). NULL on any failure, with nothing
 * of the set left registered. */
struct fc_chip_regs *chip_regs_build(void *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl, struct vreg *storage,
                                     int count, int is_v2, const s16 *slot_pos, const struct chip_reg_desc *table,
                                     int rows);

/* Creates the rows' files into storage, slot after slot, counting failures;
 * any failure removes the whole set. 0 or -ENOMEM. */
int setup_chip_registers(struct vreg *storage, struct fc_chip_regs *ctx, const struct chip_reg_desc *table, int rows);
