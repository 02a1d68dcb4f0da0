/* The page store under a card's flash (model-internal): page data in the
 * card folder's nand.img (or memory for a card without a folder), each
 * page's state and each erase block's next page in nand.state. A store is
 * owned by one executor, whose lock guards every call; hw_pages.h is what
 * the card's engines reach it through. */
#pragma once

#include "frame/hw_card.h"
#include "nand/hw_nand.h"
#include "nand/hw_pages.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* Page states as nand.state keeps them (a hole reads erased). Unstable: its
 * data programmed, but a power loss came before the page was stable on its
 * slice; it reads UE until its stabilising page is programmed there. */
constexpr uint8_t st_erased = 0, st_programmed = 1, st_torn = 2, st_unstable = 3;

/* A read of a page in state st that holds no readable data. */
constexpr bool reads_ue(uint8_t st) { return st == st_torn || st == st_unstable; }

struct hw_store {
    /* Set by the owner before the first open. */
    hw_card *card = nullptr;
    const hw_nand_part *part = nullptr;
    unsigned nctrl = 0, slices = 0, chans = 4;      /* slices per controller, channels per slice */

    bool ready = false, file = false;
    int img = -1, stf = -1;
    /* nand.state, mapped whole. */
    uint8_t *smap = nullptr;
    size_t smap_len = 0;
    /* nand.img, mapped shared a window of a die's pages at a time on first use:
     * a big card's whole image need not fit the host's address space. img_ok
     * false: it was short at the first use, every page access fails. */
    bool img_ok = false;
    unsigned win_shift = 0;     /* log2 pages per window */
    uint64_t wins_per_die = 0;
    std::unique_ptr<std::atomic<uint8_t *>[]> win;
    std::mutex win_m;           /* a window being mapped */
    hw_nand_geometry g{};
    uint32_t ppb = 0;
    uint64_t bpd = 0, per_die = 0;
    std::unordered_map<uint64_t, std::vector<uint8_t>> data;
    std::unordered_map<uint64_t, uint8_t> state;
    std::unordered_map<uint64_t, uint32_t> next;
    /* Blocks (first page keys) whose erase began with every page erased:
     * their image holds nothing to punch out at the end. */
    std::unordered_set<uint64_t> blank_erasing;
};

/* Opens the store on first use (the card's folder, else memory); false,
 * logged, when nand.state cannot be opened or mapped. Sets ready. */
bool hw_store_open(hw_store *s);
/* Unmaps and closes what hw_store_open opened. */
void hw_store_close(hw_store *s);

uint64_t hw_store_die_index(const hw_store &s, const hw_page_die &d);
uint64_t hw_store_page_key(const hw_store &s, const hw_page_die &d, uint64_t page);
uint8_t hw_store_state(hw_store *s, const hw_page_die &d, uint64_t page);
int hw_store_set_states(hw_store *s, const hw_page_die &d, uint64_t page, uint32_t n, uint8_t v);
uint32_t hw_store_next_page(hw_store *s, const hw_page_die &d, uint64_t block);
int hw_store_set_next_page(hw_store *s, const hw_page_die &d, uint64_t block, uint32_t v);
/* Bytes at `in` of a NAND page (data, then spare). A fresh write blanks the
 * rest of the page and its spare first. */
int hw_store_read(hw_store *s, const hw_page_die &d, uint64_t page, uint32_t in, uint8_t *dst, uint32_t n);
int hw_store_write(hw_store *s, const hw_page_die &d, uint64_t page, uint32_t in, const uint8_t *src, uint32_t n,
                   bool fresh);
/* Erase, first half: the block reads torn until the second half ran. */
int hw_store_erase_begin(hw_store *s, const hw_page_die &d, uint64_t block);
int hw_store_erase_end(hw_store *s, const hw_page_die &d, uint64_t block);
