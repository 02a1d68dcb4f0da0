/* The op executor of a gen2 card: what each controller's request ring runs
 * beside the SRAM entries (hw_rings.h), strictly in ring order: back-end
 * reads of a page into SRAM, front-end moves of SRAM to the host and block
 * erases, answered with one completion per request, an error entry and a
 * 0x8000 response per failed op. NAND data lives in the card folder's
 * nand.img; beside it, in nand.state, each read page's state and each erase
 * block's next page. SRAM does not outlive a release from reset.
 *
 * Rows are the row address an op carries: (subchannel << (L - 2)) | page,
 * L the slice's LBA width, pages counted in read pages of the slice.
 *
 * A NAND op (bit 55) needs bits 53 and 29; its command word's slot selects
 * the IMEM header the port loaded: routine 0 reads a page per non-skipped
 * slice into SRAM block A (erased or torn: 0xFF, ESR 0x41000000 or
 * 0x40000000), routine 2 erases R's block. An op the model cannot decode,
 * a DMA outside a live mapping and an op on an absent die are hard errors
 * (hw_log.h): nothing runs, nothing is answered. Error entries: word 0 the
 * tag, type (3 back end; 2, 4, 6 front end of the first, second, both
 * slices), subchannel, channel, meta slice; words 1 and 4 the slices' ESRs
 * (0x80000000 good, bit 13 skipped, 0xC0000000 | corrected bits corrected,
 * 0 I/O error, 0x20010000 erase failed); positions 0.
 *
 * Writes. A DMA write packet (bit 54) moves host bytes into SRAM (with a skip
 * bit half a column, for the surviving slice). A DW-Start (bits 52, 51, 29,
 * not 53) opens a delayed write on its column: row R, SRAM block A, planes
 * (routine 0x10: two), EWT or not (0x4x: word 1 bit 29; 0x31: routine 1 or
 * 0xB); a bare DW-Commit (bits 53, 28, word 1 0) programs it; a program op
 * (bits 53, 29, routine 0x11, 0x10 or 0xB) programs SRAM at A into R. Plane p
 * writes SRAM A x 512 + p x (program page) into R's page of erase block + p;
 * that page must be erased and its block's next, R its first row, else
 * nothing of the slice is written (ESR 0x20000000 | planes << 16). A DW-Start
 * on an open column, a commit with none open and a two-plane program on a
 * 0x31 controller are hard errors. A home program of an EWT write that a knob
 * fails goes to ALT1 (else ALT2, else lost): pages 0..k-1
 * of the home block copied, page k from SRAM, each with a record area of the
 * home block's first row three times (ESR 0x04000000 | a << 14); a one-plane
 * write homed on an odd block takes the block after an even alternate (its
 * plane's). Alt-Set
 * (bits 52, 51, 37, 28) remembers a column's ALT1/ALT2 row until power off
 * (bit 31: clears it); routine 5 reads a page's 256-byte record area (a torn
 * page: UE; an erased one: EraseDB on devices with the scan status, else
 * good with 0xFF, nothing written). Ops with
 * bit 53 and 52 get 0x2000 | mtag << 3 before their request's completion.
 * A program's completion goes out only once its pages are in nand.img.
 * nand.img is mapped shared, a window of a die at a time on first use; an
 * image that cannot be mapped, or lost pages (cut short, or no disk left to
 * back a hole), fails the op as flash would
 * with a model log line: a read UE (SRAM 0xFF), a program Bad_Block on its
 * slices with every plane (nothing claimed programmed), a termination lost.
 * An EWT write open at a power loss is kept in the folder's "ewt.pending" and
 * terminated at the next start; so is one whose commit's program was in
 * flight (held, or cut by cut-after before it ran): termination is what it
 * exists for. Any other program in flight is left torn.
 *
 * Word lines (parts with wl_order, the 16 KiB type-5 parts). NAND page p of
 * an erase block (the driver's write buffer in its EB, 0..511; it spans
 * program page / read page rows) is stable on a slice once page s(p) of
 * the block is programmed on that slice: s = p + 11 (p = 0 mod 4), p + 10
 * (1 mod 4), p + 5 (2 mod 4, p >= 6), p + 4 (3 mod 4, p >= 7), 511 where that
 * exceeds 507; s(2) = s(3) = 11; page 511 stabilises the block. A power loss
 * (vmhost powercut, hw_card_set_power off, the cut-after knob; not a clean
 * stop, not a reload) tears every programmed page not yet stable in each
 * block programmed (or seeded) since the card last powered on: it reads UE
 * (ESR 0x40000000) until the block is erased, in nand.state across restarts;
 * a page of a program in flight stabilises nothing. A termination's image
 * does not count as such a program: the card writes its alternates to last
 * (the next start's scan reads them, and nothing later completes their
 * word lines), so a block that only terminations wrote keeps its pages.
 * Program order holds per slice: the erased slices of a partly programmed
 * page take a later program (the programmed ones skipped).
 *
 * Counts since the card started, per NAND page of a slice (every row of the
 * page gives the same): programs (each program or termination that wrote it;
 * seeding not counted) and back-end reads (routine 0; scans not counted) of
 * any of its rows. exec-read's line ends " programs N reads M".
 *
 * Knobs (vmhost fault SLOT ...), CTRL and SLICE counted within the card's
 * controller (SLICE within CTRL), rows inclusive, CHAN omitted: every channel:
 *   exec-pause CTRL 0|1                 holds the controller's executor (1)
 *                                       or lets it run on (0)
 *   exec-read-pause CTRL SLICE FIRST LAST [CHAN]  the controller's executor
 *                                       is held (as exec-pause CTRL 1) before
 *                                       the next back-end read of those rows
 *                                       runs; exec-pause CTRL 0 lets it run on,
 *                                       the read first. Once only
 *   exec-erase-hold CTRL 0|1            erases start and stay in flight (1)
 *   exec-ue CTRL SLICE FIRST LAST [CHAN]    back-end reads of those rows fail
 *                                       uncorrectable (SRAM gets 0xFF)
 *   exec-ce CTRL SLICE FIRST LAST [CHAN] [bits=N]  ... correctable (data
 *                                       intact), N corrected bits (0-31, default
 *                                       0) in the ESR's bits 0-4
 *   exec-io CTRL SLICE FIRST LAST [CHAN]    ... with an I/O error (SRAM 0xFF)
 *   exec-fe-fail CTRL SLICE FIRST LAST [CHAN] [n=N]  a front-end move of SRAM
 *                                       that a back-end read of those rows filled
 *                                       fails for that slice (nothing reaches the
 *                                       host); with n=N only the next N requests
 *                                       (attempts) that meet it fail, each in
 *                                       every column, then they read well
 *   exec-erase-fail CTRL SLICE CHAN ROW   erases of ROW's erase block fail (the
 *                                       block is left torn)
 *   exec-seed CTRL SLICE CHAN ROW BYTE  the page holds BYTE throughout, programmed
 *   exec-read CTRL SLICE CHAN ROW       the list shows that page's state, CRC and
 *                                       counts: "C S CH 0xROW: STATE, N bytes, crc
 *                                       0xXXXX, first 0xXX programs N reads M"
 *                                       (STATE programmed, torn or erased)
 *   exec-trace on|off                   every op, response and error entry also
 *                                       goes to the model's log
 *   exec-prog-fail CTRL SLICE CHAN ROW  programs into ROW's page fail (Bad_Block)
 *   exec-prog-fail-block CTRL SLICE CHAN ROW   ... into any page of ROW's erase block
 *   exec-prog-fail-plane CTRL SLICE CHAN PLANE ... of that plane (0 or 1)
 *   exec-prog-hold CTRL 0|1             programs start (their pages torn) and
 *                                       stay in flight (1) or end (0)
 *   exec-cut-program torn|erased        what a power loss leaves of a program in
 *                                       flight (torn by default)
 *   exec-alt-bad CTRL META CHAN SC 1|2  that column's ALT1 or ALT2 is unusable
 *   exec-ewt CTRL META CHAN SC          the column's next commit of an EWT delayed
 *                                       write terminates early (its home program
 *                                       fails)
 *   exec-ewt-power-loss 0|1             an EWT delayed write open at a power loss
 *                                       is terminated to ALT1 at the next start
 *                                       (1, the default) or lost (0)
 *   cut-after COLS [n=N]                power is cut (as vmhost powercut) once
 *                                       the Nth program request from now (1,
 *                                       the default: the next) has programmed
 *                                       COLS of its columns (its program ops: one
 *                                       meta tag of one controller; 0: before its
 *                                       first); its other columns stay erased,
 *                                       nothing of it is answered, the executor
 *                                       runs nothing more until power returns.
 *                                       Once only; list: "after N columns of the
 *                                       next program" or "none"
 * "off" clears a knob wholly (exec-pause off: every controller runs). */
#pragma once

#include "frame/hw_card.h"
#include "nand/hw_pages.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/* CRC-16 of a buffer as the card's data-path check counts it (reflected
 * 0xA001, init 0xFFFF, no final XOR). */
uint16_t hw_exec_crc16(const void *p, size_t n);

/* ---- Recorder --------------------------------------------------------------------- */

enum hw_exec_kind {
    HW_EXEC_OP,         /* an op the executor ran (SRAM entries of the calibration too) */
    HW_EXEC_RESP,       /* a response word written to the response ring */
    HW_EXEC_ERR,        /* an error entry written to the error ring */
};

struct hw_exec_event {
    hw_exec_kind kind;
    unsigned ctrl;
    uint64_t seq;               /* card-wide order of events */
    /* HW_EXEC_OP */
    uint64_t w0, w1;            /* the op's two words */
    uint64_t ring_off;          /* where it stood in the ring */
    uint64_t doorbell;          /* the insertion-pointer value that published it */
    bool failed;                /* it wrote an error entry */
    bool refused;               /* a hard error of the model: nothing ran */
    /* HW_EXEC_RESP */
    uint16_t resp;              /* the response word */
    uint16_t dpp;               /* its word 1 (written only with DPP on) */
    /* HW_EXEC_ERR */
    uint32_t err[8];
};

/* Everything recorded since the last clear, in order (bounded: the oldest
 * half goes once 65536 are held). */
std::vector<hw_exec_event> hw_exec_log(const hw_card *card);
/* The same, one kind only; ctrl ~0u: every controller. */
std::vector<hw_exec_event> hw_exec_log_of(const hw_card *card, hw_exec_kind kind, unsigned ctrl = ~0u);
void hw_exec_log_clear(hw_card *card);

/* ---- Executor control ------------------------------------------------------------- */

/* A paused controller runs no op (its removal register stays) until resumed;
 * responses already due still go out. */
void hw_exec_pause(hw_card *card, unsigned ctrl);
void hw_exec_resume(hw_card *card, unsigned ctrl);
bool hw_exec_paused(const hw_card *card, unsigned ctrl);
/* While held, an erase of the controller starts (its block torn) and does
 * not end: a power loss meanwhile leaves the block torn. Releasing ends it. */
void hw_exec_hold_erases(hw_card *card, unsigned ctrl, bool hold);

/* ---- Pages -------------------------------------------------------------------------- */

struct hw_exec_page {
    unsigned ctrl, slice, chan;
    uint64_t row;
};

/* Bytes of one read page of the slice (what a back-end read moves per slice). */
uint32_t hw_exec_page_bytes(const hw_card *card, unsigned ctrl, unsigned slice);
/* The slice's LBA width L, and the row of (subchannel, page) for it. */
unsigned hw_exec_lba_width(const hw_card *card, unsigned ctrl, unsigned slice);
uint64_t hw_exec_row(const hw_card *card, unsigned ctrl, unsigned slice, unsigned schan, uint64_t page);
/* Read pages per erase block. */
uint32_t hw_exec_pages_per_block(const hw_card *card, unsigned ctrl, unsigned slice);

/* Writes a page as a program would (data first, then the state programmed,
 * the block's next page moved past it). len is the page's size or less (the
 * rest 0xFF). -EINVAL for a place that does not exist, -EIO when the image
 * cannot be written. */
int hw_exec_seed_page(hw_card *card, const hw_exec_page &p, const void *data, size_t len);
/* The page's bytes (0xFF for erased or torn) and state; -EINVAL for a place
 * that does not exist. */
int hw_exec_read_page(const hw_card *card, const hw_exec_page &p, std::vector<uint8_t> *data,
                      hw_page_state *state);
/* The erase block's next page to program, counted in program pages (the
 * part's page size; its pages per block when full). */
uint64_t hw_exec_next_page(const hw_card *card, const hw_exec_page &p);

/* ---- Faults (the knobs above, in process) ------------------------------------------ */

enum hw_exec_fault { HW_EXEC_UE, HW_EXEC_CE, HW_EXEC_IO, HW_EXEC_FE };

/* chan -1: every channel. arg: for CE the corrected bits its ESR carries
 * (bits 0-4), for FE the requests (attempts) to fail before the rows read
 * well again (0: every one); unused otherwise. */
void hw_exec_set_fault(hw_card *card, hw_exec_fault kind, unsigned ctrl, unsigned slice, uint64_t first,
                       uint64_t last, int chan = -1, uint32_t arg = 0);
void hw_exec_set_erase_fault(hw_card *card, const hw_exec_page &any_page_of_block);
/* Clears every read, front-end, erase and program fault (not the knobs below). */
void hw_exec_clear_faults(hw_card *card);

/* ---- Writes ------------------------------------------------------------------------ */

/* ESRs a program reports per slice. */
constexpr uint32_t hw_exec_esr_bad_block = 0x20000000u;       /* | failing planes << 16 */
constexpr uint32_t hw_exec_esr_alt = 0x04000000u;             /* | a << 14 */
enum hw_exec_alt_result { HW_EXEC_ALT1_USED = 1, HW_EXEC_ALT2_USED = 2, HW_EXEC_ALT_LOST = 3 };

/* Bytes of a slice's alternate record area (what an Alt-Scan read returns). */
constexpr uint32_t hw_exec_record_bytes = 256;
/* Program page bytes of one slice (what a program writes per plane and slice;
 * plane 1's data follows plane 0's in SRAM by this much). */
uint32_t hw_exec_program_bytes(const hw_card *card);

enum hw_exec_prog_scope { HW_EXEC_PROG_PAGE, HW_EXEC_PROG_BLOCK, HW_EXEC_PROG_PLANE };
/* Programs fail with Bad_Block: PAGE into p.row's page, BLOCK into any page of
 * its erase block, PLANE (p.row is the plane, 0 or 1) every program of that
 * plane on (ctrl, slice, chan). -EINVAL for no such place. Cleared by
 * hw_exec_clear_faults. */
int hw_exec_set_program_fault(hw_card *card, hw_exec_prog_scope scope, const hw_exec_page &p);

/* While held, a program of the controller starts (its pages torn) and does
 * not end; releasing ends it (data written). */
void hw_exec_hold_programs(hw_card *card, unsigned ctrl, bool hold);
/* What a power loss leaves of a program in flight: torn (default) or erased. */
void hw_exec_set_cut_program_erased(hw_card *card, bool erased);

/* A column: meta slice, channel, subchannel of a controller. */
struct hw_exec_column {
    unsigned ctrl, meta, chan, sc;
};
/* The column's ALT1 (which 1) or ALT2 (2) is unusable. */
void hw_exec_set_alt_unusable(hw_card *card, const hw_exec_column &col, unsigned which, bool bad);
/* The column's next commit of an EWT delayed write terminates early. */
void hw_exec_force_ewt(hw_card *card, const hw_exec_column &col);
/* On (default): an EWT delayed write open at a power loss is kept in the card
 * folder and terminated to ALT1 at the next start; off: it is lost. */
void hw_exec_set_ewt_on_power_loss(hw_card *card, bool on);

/* The column's remembered alternate rows (ALT1, ALT2); false: none set. */
bool hw_exec_alt_row(const hw_card *card, const hw_exec_column &col, unsigned which, uint64_t *row);
/* Whether the column has a delayed write open (DW-Start ran, no commit yet),
 * with its row, planes and EWT kind. */
struct hw_exec_open_write {
    uint64_t row;
    unsigned planes;            /* 1 or 2 */
    bool ewt;
    uint32_t sram_block;        /* A */
};
bool hw_exec_open_dw(const hw_card *card, const hw_exec_column &col, hw_exec_open_write *w);
/* The slice's record area of the page at row (0xFF for an ordinary page). */
int hw_exec_read_record(const hw_card *card, const hw_exec_page &p, std::vector<uint8_t> *rec);

/* ---- Word lines and counts ------------------------------------------------------- */

/* Since the card started, for the NAND page holding p.row (every row of it
 * gives the same): programs that wrote it and back-end reads of any of its
 * rows. -EINVAL for a place that does not exist. */
struct hw_exec_page_count {
    uint64_t programs, reads;
};
int hw_exec_page_counts(const hw_card *card, const hw_exec_page &p, hw_exec_page_count *out);
/* The cut-after knob: power is cut (hw_power_cut) once the nth program
 * request from now (1: the next) has programmed `cols` of its columns (0:
 * before its first). */
void hw_exec_cut_after(hw_card *card, unsigned cols, unsigned nth = 1);
