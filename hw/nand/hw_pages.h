/* The card's page store, as every generation's flash executor reaches it:
 * page data (nand.img, or memory for a card without a folder), each page's
 * state and each erase block's next page (nand.state), per-page program
 * counts and the program rule. Pages are NAND pages of one die; a page
 * holds the part's page size of data and hw_nand_spare_bytes after it.
 * The store (hw_store.h) belongs to the card's op executor, which carries
 * these calls out under its lock: the second generation's ops and the
 * third generation's superbuffer engine share it. */
#pragma once

#include "frame/hw_card.h"

#include <cstdint>

enum hw_page_state { HW_PAGE_ERASED = 0, HW_PAGE_PROGRAMMED = 1, HW_PAGE_TORN = 2 };

struct hw_page_die {
    unsigned ctrl, slice, chan, sc;     /* slice counted within its controller */
};

/* NAND pages of an erase block and of a die; 0 for a card without a store. */
uint32_t hw_pages_per_block(const hw_card *card);
uint64_t hw_pages_per_die(const hw_card *card);

/* n bytes at `in` of the page (data, then spare) and its state; a page that
 * is not programmed reads 0xFF. -EINVAL for a place that does not exist,
 * -EIO when the image cannot be read. */
int hw_pages_read(hw_card *card, const hw_page_die &d, uint64_t page, uint32_t in, void *dst, uint32_t n,
                  hw_page_state *st);

/* Programs a page whole (n bytes of data and spare, the rest 0xFF) under
 * the program rule: the page must be erased and its block's next. -EPERM
 * when the rule is broken (nothing written), -EINVAL, -EIO as above. */
int hw_pages_program(hw_card *card, const hw_page_die &d, uint64_t page, const void *src, uint32_t n);
/* Whether a program of the page would meet the rule. */
bool hw_pages_programmable(hw_card *card, const hw_page_die &d, uint64_t page);
/* A program that ended badly: the page reads torn and its block moves past
 * it. Same rule and results as hw_pages_program. */
int hw_pages_tear(hw_card *card, const hw_page_die &d, uint64_t page);

/* An erase in two halves: the block reads torn until it ends. */
int hw_pages_erase_begin(hw_card *card, const hw_page_die &d, uint64_t block);
int hw_pages_erase_end(hw_card *card, const hw_page_die &d, uint64_t block);
