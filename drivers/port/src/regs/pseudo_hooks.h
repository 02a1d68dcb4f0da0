/* Hooks and building blocks of the pseudo-register files every generation
 * carries. A file's priv is its fc_chip_regs set; the owner is the card or
 * the controller as noted. */
#pragma once

#include "port/src/regs/chipregs.h"
#include "port/src/io/nand.h"
#include "diagnostic/vreg.h"

/* "genericread" (owner: controller): the window word at the file's value. */
int rhook_gread(struct vreg *r, char *buf, size_t len);
/* "genericwrite" (owner: controller): "OFFSET VALUE" in hex. */
int whook_gwrite(struct vreg *r, u64 val, const char *buf, size_t len);
/* "i2c_sampling_factor": 1 to 65535 only. */
int i2c_sampling_factor_write(struct vreg *r, u64 val, const char *buf, size_t len);
/* "dieid_persist" (owner: card): rewrites the die-id record. */
int whook_dieid_persist(struct vreg *r, u64 val, const char *buf, size_t len);

/* A one-part show file at storage[slot]. */
int pseudo_show_file(struct vreg *storage, int slot, const char *name, vreg_show_t show, struct fc_chip_regs *ctx);
/* A multi-part file of items entries; bufsize > 0 attaches a private
 * buffer of that size. */
int pseudo_seq_file(struct vreg *storage, int slot, const char *name, vreg_seq_show_t show, s64 items, u64 bufsize,
                    struct fc_chip_regs *ctx);
/* A set of count entries, none created yet; null without memory. */
struct fc_chip_regs *pseudo_new_set(void *owner, void __iomem *base, struct pxmdebug_ctrl *ctrl, struct vreg *storage,
                                    int count, int is_v2);
/* A controller's set, in the order every generation creates it: "info"
 * (with info_mode), the three ring dumps, "genericread", "genericwrite". */
int pseudo_fc_set(struct vreg *storage, struct fc_chip_regs *ctx, u64 info_mode);
