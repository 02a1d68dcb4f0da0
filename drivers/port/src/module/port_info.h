/* The card's and each controller's information texts ("info" and
 * "ms2slinfo" pseudo-register files). */
#pragma once

#include "port/src/io/nand.h"
#include "kplat/seq.h"

struct vreg;

/* Read hooks of the files: fill buf (len bytes), return the bytes
 * written. The file's priv is its fc_chip_regs set, whose owner is the card
 * (show_gw_info, show_ms2slinfo) or the controller (show_info). */
int show_gw_info(struct vreg *r, char *buf, size_t len);
int show_info(struct vreg *r, char *buf, size_t len);
int show_ms2slinfo(struct vreg *r, char *buf, size_t len);

/* The texts themselves. */
void print_gw_data(struct seq_file *s, struct nand_st *st);
void print_driver_data(struct seq_file *s, struct nand_fc *fc);
void print_sl2ms_data(struct seq_file *s, struct nand_st *st);
void display_hw_info(struct seq_file *s, struct nand_fc *fc, int card);
void display_geometry_info(struct seq_file *s, struct nand_fc *fc, int card);
/* The controller's "Calibration Info:" and "Timer state:" blocks. */
void display_calib_info(struct seq_file *s, struct nand_fc *fc);
void display_timer_state(struct seq_file *s, struct nand_fc *fc);
/* "%hu " per slice of fc: its read page size, 0 outside the working mask. */
void display_rps(struct seq_file *s, struct nand_fc *fc);
