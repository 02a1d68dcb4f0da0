/* The page store shared by the card generations (see hw_store.h). */
#include "nand/hw_store.h"

#include "frame/hw_folder.h"
#include "frame/hw_log.h"
#include "frame/hw_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

/* nand.img is mapped a window of at most this many bytes at a time. */
static constexpr uint64_t win_bytes = 1ULL << 30;

bool hw_store_open(hw_store *x)
{
    hw_store &s = *x;
    if (s.ready)
        return true;
    const hw_nand_part *p = x->part;
    if (hw_folder *f = hw_card_folder(x->card)) {
        s.g = f->geometry;
        std::string path = f->dir + "/nand.state";
        s.stf = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (s.stf < 0) {
            hw_log(x->card, "exec: cannot open %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        // The descriptor is borrowed from the card's folder, so hw_store_close closes stf but not
        // this one.
        s.img = f->nand_fd;
        s.file = true;
    } else {
        s.g.controllers = x->nctrl;
        s.g.slices_per_controller = x->slices;
        s.g.channels = x->chans;
        s.g.subchannels = hw_nand_subchannels;
        s.g.pages_per_die = p->schan_bytes / p->page_size;
        s.g.page_size = p->page_size;
        s.g.spare_size = hw_nand_spare_bytes;
    }
    s.ppb = p->pages_per_block;
    s.bpd = s.g.pages_per_die / s.ppb;
    // Per die, nand.state holds one state byte per page, then a 4-byte next-page number per erase
    // block. A 32 GiB die with 16384-byte pages and 512-page blocks has 2097152 pages and 4096
    // blocks, so per_die is 2097152 + 16384 = 2113536.
    s.per_die = s.g.pages_per_die + 4 * s.bpd;
    if (s.file) {
        std::string why;
        struct stat sb;
        s.smap_len = (size_t)(hw_nand_dies(&s.g) * s.per_die);
        /* The state file grows sparse to its full size: a hole reads erased. */
        if (fstat(s.stf, &sb) != 0 || ((uint64_t)sb.st_size < s.smap_len && ftruncate(s.stf, (off_t)s.smap_len) != 0) ||
            !(s.smap = hw_map_file(s.stf, s.smap_len, &why))) {
            hw_log(x->card, "exec: nand.state cannot be mapped: %s", why.empty() ? strerror(errno) : why.c_str());
            close(s.stf);
            s.stf = -1;
            return false;
        }
        const uint64_t len = hw_nand_image_bytes(&s.g), stride = s.g.page_size + s.g.spare_size;
        if (fstat(s.img, &sb) != 0)
            why = strerror(errno);
        else if ((uint64_t)sb.st_size < len)
            why = "it holds " + std::to_string(sb.st_size) + " of its " + std::to_string(len) + " bytes";
        if (!why.empty()) {
            hw_log(x->card, "exec: nand.img cannot be mapped (%s): its pages cannot be read or programmed",
                   why.c_str());
        } else {
            s.img_ok = true;
            // Finds the largest power of two of pages that fits in win_bytes. With a stride of
            // 17408 bytes, 2^15 pages take 570425344 bytes and 2^16 would pass 1 GiB, so the shift
            // ends at 15 and a die of 2097152 pages needs 64 windows.
            while (s.win_shift < 63 && (stride << (s.win_shift + 1)) <= win_bytes)
                s.win_shift++;
            s.wins_per_die = (s.g.pages_per_die + (1ULL << s.win_shift) - 1) >> s.win_shift;
            // The trailing () zeroes the slots; a null slot means the window is not mapped yet.
            s.win.reset(new std::atomic<uint8_t *>[hw_nand_dies(&s.g) * s.wins_per_die]());
        }
    }
    s.ready = true;
    return true;
}

// Counts dies in the same order as hw_nand_die_offset, so one index serves both nand.state and
// nand.img. With 2 slices, 4 channels and 4 subchannels, controller 1, slice 0, channel 2,
// subchannel 3 is ((1 x 2 + 0) x 4 + 2) x 4 + 3 = 43. Nothing is range checked: a place out of
// range lands on another die's entries or past the end.
uint64_t hw_store_die_index(const hw_store &s, const hw_page_die &d)
{
    return (((uint64_t)d.ctrl * s.g.slices_per_controller + d.slice) * s.g.channels + d.chan) * s.g.subchannels + d.sc;
}

uint8_t hw_store_state(hw_store *x, const hw_page_die &d, uint64_t page)
{
    hw_store &s = *x;
    uint64_t key = hw_store_die_index(s, d) * s.per_die + page;
    if (!s.file) {
        auto it = s.state.find(key);
        return it == s.state.end() ? st_erased : it->second;
    }
    uint8_t v = 0;
    if (!hw_map_guarded([&] { v = s.smap[key]; })) {
        /* Nothing is known of the page: it reads as a torn one. */
        hw_log(x->card, "exec: nand.state unreadable");
        return st_torn;
    }
    return v;
}

// The n pages must stay within the die: past its last page the memset would run into the next-page
// numbers stored behind the states.
int hw_store_set_states(hw_store *x, const hw_page_die &d, uint64_t page, uint32_t n, uint8_t v)
{
    hw_store &s = *x;
    uint64_t key = hw_store_die_index(s, d) * s.per_die + page;
    if (!s.file) {
        for (uint32_t i = 0; i < n; i++) {
            // Without a folder, the map holds only pages that are not erased, matching
            // hw_store_state, which takes a missing key as erased.
            if (v == st_erased)
                s.state.erase(key + i);
            else
                s.state[key + i] = v;
        }
        return 0;
    }
    return hw_map_guarded([&] { memset(s.smap + key, v, n); }) ? 0 : -EIO;
}

uint32_t hw_store_next_page(hw_store *x, const hw_page_die &d, uint64_t block)
{
    hw_store &s = *x;
    // The numbers follow the die's page states: block 3 of die 0 with 2097152 pages is at byte
    // 2097152 + 12 = 2097164.
    uint64_t key = hw_store_die_index(s, d) * s.per_die + s.g.pages_per_die + 4 * block;
    if (!s.file) {
        auto it = s.next.find(key);
        return it == s.next.end() ? 0 : it->second;
    }
    uint8_t b[4] = {};
    if (!hw_map_guarded([&] { memcpy(b, s.smap + key, 4); })) {
        /* Taken as full: nothing programs into a block not known. */
        hw_log(x->card, "exec: nand.state unreadable");
        return s.ppb;
    }
    // Stored low byte first; a hole in the file gives 0, an empty block. The cast keeps the top
    // byte from being shifted into an int's sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
}

int hw_store_set_next_page(hw_store *x, const hw_page_die &d, uint64_t block, uint32_t v)
{
    hw_store &s = *x;
    uint64_t key = hw_store_die_index(s, d) * s.per_die + s.g.pages_per_die + 4 * block;
    if (!s.file) {
        if (v)
            s.next[key] = v;
        else
            s.next.erase(key);
        return 0;
    }
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return hw_map_guarded([&] { memcpy(s.smap + key, b, 4); }) ? 0 : -EIO;
}

uint64_t hw_store_img_offset(const hw_store &s, const hw_page_die &d, uint64_t page)
{
    return hw_nand_die_offset(&s.g, d.ctrl, d.slice, d.chan, d.sc) + page * (uint64_t)(s.g.page_size + s.g.spare_size);
}

/* Where window w of nand.img starts in the file, and its length. */
static void hw_store_win_span(const hw_store &s, uint64_t w, uint64_t *off, size_t *len)
{
    // Windows are numbered per die and never span two dies, so a die's last one may be shorter
    // than the rest.
    const uint64_t die = w / s.wins_per_die, first = (w % s.wins_per_die) << s.win_shift;
    const uint64_t stride = s.g.page_size + s.g.spare_size;
    *off = die * hw_nand_die_bytes(&s.g) + first * stride;
    *len = (size_t)(std::min<uint64_t>(1ULL << s.win_shift, s.g.pages_per_die - first) * stride);
}

/* The mapped page, or null (logged) when its window cannot be mapped. */
static uint8_t *mapped_page(hw_store *x, const hw_page_die &d, uint64_t page)
{
    hw_store &s = *x;
    // Must come before any use of win, which is allocated only when the image passed its length
    // check.
    if (!s.img_ok)
        return nullptr;
    const uint64_t w = hw_store_die_index(s, d) * s.wins_per_die + (page >> s.win_shift);
    // With a shift of 15, page 40000 is page 7232 of its die's window 1, at byte 7232 x 17408 =
    // 125894656 there.
    const uint64_t pos = (page & ((1ULL << s.win_shift) - 1)) * (s.g.page_size + s.g.spare_size);
    // The usual path takes no lock. The acquire pairs with the release store below, and a mapped
    // window stays until hw_store_close, so the pointer remains usable.
    if (uint8_t *m = s.win[w].load(std::memory_order_acquire))
        return m + pos;
    std::lock_guard<std::mutex> g(s.win_m);
    // Looked up again under the lock, as another thread may have mapped the window meanwhile. A
    // failed mapping leaves the slot null, so the next access tries again.
    uint8_t *m = s.win[w].load(std::memory_order_relaxed);
    if (!m) {
        uint64_t off;
        size_t len;
        std::string why;
        hw_store_win_span(s, w, &off, &len);
        if (!(m = hw_map_range(s.img, off, len, &why))) {
            hw_log(x->card, "exec: nand.img cannot be mapped at 0x%llx (%s)", (unsigned long long)off, why.c_str());
            return nullptr;
        }
        s.win[w].store(m, std::memory_order_release);
    }
    return m + pos;
}

/* Bytes at `in` of a NAND page (within the page). */
int hw_store_read(hw_store *x, const hw_page_die &d, uint64_t page, uint32_t in, uint8_t *dst, uint32_t n)
{
    hw_store &s = *x;
    if (!s.file) {
        auto it = s.data.find(hw_store_die_index(s, d) * s.g.pages_per_die + page);
        if (it == s.data.end())
            memset(dst, 0xFF, n);
        else
            memcpy(dst, it->second.data() + in, n);
        return 0;
    }
    // The page's state is not consulted here. A punched hole reads as zeros, not 0xFF, so callers
    // must check the state before relying on an erased page's bytes.
    const uint64_t off = hw_store_img_offset(s, d, page) + in;
    const uint8_t *at = mapped_page(x, d, page);
    if (at && hw_map_guarded([&] { memcpy(dst, at + in, n); }))
        return 0;
    hw_log(x->card, "exec: nand.img cannot be read at 0x%llx (controller %u slice %u channel %u subchannel %u)",
           (unsigned long long)off, d.ctrl, d.slice, d.chan, d.sc);
    return -EIO;
}

// Stores bytes only: the program rule, the page's state and the block's next page are left to the
// caller. With fresh set, everything outside in to in + n becomes 0xFF; otherwise it keeps its
// contents.
int hw_store_write(hw_store *x, const hw_page_die &d, uint64_t page, uint32_t in, const uint8_t *src, uint32_t n, bool fresh)
{
    hw_store &s = *x;
    if (!s.file) {
        std::vector<uint8_t> &v = s.data[hw_store_die_index(s, d) * s.g.pages_per_die + page];
        // An absent page is filled even without fresh, since the copy below needs a full-sized
        // buffer.
        if (v.empty() || fresh)
            v.assign(s.g.page_size + s.g.spare_size, 0xFF);
        memcpy(v.data() + in, src, n);
        return 0;
    }
    const uint64_t off = hw_store_img_offset(s, d, page);
    uint8_t *at = mapped_page(x, d, page);
    /* The record area (in the spare bytes) starts blank with the page. */
    if (at && hw_map_guarded([&] {
            if (fresh) {
                memset(at, 0xFF, in);
                if (in + n < s.g.page_size + s.g.spare_size)
                    memset(at + in + n, 0xFF, s.g.page_size + s.g.spare_size - in - n);
            }
            memcpy(at + in, src, n);
        }))
        return 0;
    hw_log(x->card, "exec: nand.img cannot be written at 0x%llx (controller %u slice %u channel %u subchannel %u)",
           (unsigned long long)(off + in), d.ctrl, d.slice, d.chan, d.sc);
    return -EIO;
}

/* Erase, first half: the block reads torn until the second half ran. */
int hw_store_erase_begin(hw_store *x, const hw_page_die &d, uint64_t block)
{
    hw_store &s = *x;
    if (s.file) {
        /* A format erases every block of a fresh card: a punch per block
         * that was never programmed would be most of its cost. */
        bool blank = hw_store_next_page(x, d, block) == 0;
        const uint64_t first = hw_store_die_index(s, d) * s.per_die + block * s.ppb;
        if (blank && !hw_map_guarded([&] {
                for (uint32_t p = 0; blank && p < s.ppb; p++)
                    blank = s.smap[first + p] == st_erased;
            }))
            blank = false;
        // The mark carries the decision to hw_store_erase_end; clearing it otherwise drops one
        // left by an erase that never ended.
        const uint64_t key = hw_store_page_key(s, d, block * s.ppb);
        if (blank)
            s.blank_erasing.insert(key);
        else
            s.blank_erasing.erase(key);
    }
    return hw_store_set_states(x, d, block * x->ppb, x->ppb, st_torn);
}

// Drops the data first, then marks the pages erased, then resets the next page to 0, so the block
// still reads torn if the erase stops before the states change. Removing the blank mark doubles as
// the test for it: only an unmarked block is punched. The punch keeps the file's length, which
// hw_store_open checks.
int hw_store_erase_end(hw_store *x, const hw_page_die &d, uint64_t block)
{
    hw_store &s = *x;
    if (!s.file) {
        uint64_t base = hw_store_die_index(s, d) * s.g.pages_per_die + block * s.ppb;
        for (uint32_t p = 0; p < s.ppb; p++)
            s.data.erase(base + p);
    } else if (!s.blank_erasing.erase(hw_store_page_key(s, d, block * s.ppb))) {
        /* Erased pages are never read from the image; the hole keeps it sparse. */
        fallocate(s.img, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)hw_store_img_offset(s, d, block * s.ppb),
                  (off_t)s.ppb * (s.g.page_size + s.g.spare_size));
    }
    int rc = hw_store_set_states(x, d, block * s.ppb, s.ppb, st_erased);
    return rc ? rc : hw_store_set_next_page(x, d, block, 0);
}

// Unlike the nand.state keys, this numbers pages without room for the next-page entries, the same
// numbering the in-memory data uses.
uint64_t hw_store_page_key(const hw_store &s, const hw_page_die &d, uint64_t page)
{
    return hw_store_die_index(s, d) * s.g.pages_per_die + page;
}

void hw_store_close(hw_store *x)
{
    hw_store &s = *x;
    // Without a mapped image win is null and the loop is skipped, which also keeps
    // hw_store_win_span from dividing by a zero wins_per_die. Slots are read without the lock, so
    // no other thread may still be using the store.
    for (uint64_t w = 0; s.win && w < hw_nand_dies(&s.g) * s.wins_per_die; w++) {
        uint64_t off;
        size_t len;
        hw_store_win_span(s, w, &off, &len);
        hw_map_release_range(s.win[w].load(std::memory_order_relaxed), off, len);
    }
    hw_map_release(s.smap, s.smap_len);
    if (s.stf >= 0)
        close(s.stf);
}
