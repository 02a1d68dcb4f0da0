/* The NAND operation codes of the third-generation flash parameters: the
 * low word of a flash command's second word. The card model decodes the
 * same values. */
#pragma once

#define NAND3_OP_SHIFT 24
#define NAND3_OP_MASK (0xFu << NAND3_OP_SHIFT)
#define NAND3_CODE_READ (1u << NAND3_OP_SHIFT)
#define NAND3_CODE_ERASE (2u << NAND3_OP_SHIFT)
#define NAND3_CODE_SCAN (3u << NAND3_OP_SHIFT)
#define NAND3_CODE_PROG1 (4u << NAND3_OP_SHIFT)    /* one plane: flash command table entry 6 */
#define NAND3_CODE_PROG2 (5u << NAND3_OP_SHIFT)    /* two planes: entry 7 */
#define NAND3_PROG_BLOCK_MASK 0xFFFu               /* a program's back-end block */
#define NAND3_READ_POS_MASK 0x3u                   /* a read's sector position */
#define NAND3_DWSTART_MARK 0x40000000u
#define NAND3_FLASH_CMDS 8
#define NAND3_FC_PROG1 6
#define NAND3_FC_PROG2 7
