/* Port services both generations give the scheduler alike. */
#pragma once

#include "port/src/io/nand.h"

extern "C" {
ZTC_EXPORT bool nemi_nand_is_build_match(u32 build);
ZTC_EXPORT int nemi_nand_flash_format(struct nand_st *card);
ZTC_EXPORT void nemi_nand_get_clear_reboot_pwrcycle_state(struct nand_st *card, u32 *reboot, u32 *pwrcycle);
ZTC_EXPORT void nemi_nand_register_interrupt_handlers(struct nand_st *card, struct nemi_nand_intr_handler *rec);
/* Drains each present controller's response and error rings first; a ring
 * still busy after 10 s is logged and the default comes back anyway. */
ZTC_EXPORT void nemi_nand_unregister_interrupt_handlers(struct nand_st *card);
ZTC_EXPORT int nemi_nand_issue_ops(struct nand_fc *fc, const void *ops, u32 len);
ZTC_EXPORT int nemi_nand_nofail_issue_ops(struct nand_fc *fc, const void *ops, u32 len);
ZTC_EXPORT int nemi_nand_force_issue_ops(struct nand_fc *fc);
ZTC_EXPORT void nemi_nand_enable_esr(struct nand_fc *fc, u32 slice_mask);
ZTC_EXPORT void nemi_nand_disable_esr(struct nand_fc *fc, u32 slice_mask);
ZTC_EXPORT int nemi_nand_enable_power_alert_intr(struct nand_st *card);
ZTC_EXPORT int nemi_nand_disable_power_alert_intr(struct nand_st *card);
ZTC_EXPORT void nemi_nand_clear_alert_status(struct nand_fc *fc);
/* image_scrub_intr_control's result. */
ZTC_EXPORT int nemi_nand_enable_image_scrub_intr(struct nand_st *card);
ZTC_EXPORT int nemi_nand_disable_image_scrub_intr(struct nand_st *card);
}

/* The card's vformat_mutex, for callers outside the port that edit or
 * write vformat_buf. lock: 0, or -ENODEV without a card. */
int nemi_nand_vformat_lock(u32 gwid);
void nemi_nand_vformat_unlock(u32 gwid);
