/* Text dumps of a controller's rings for its register files. */
#include "port/src/io/queues.h"

#include <cstring>

#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/seq.h"

// Builds the word from single bytes, so the result depends on neither the host's byte order nor
// the alignment of p: bytes 78 56 34 12 give 0x12345678.
static u32 le32_at(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u16 le16_at(const u8 *p)
{
    return (u16)(p[0] | p[1] << 8);
}

// Prints the four words highest first, so the line reads as one 128-bit number. The modulo wraps
// an index past the end: entry 4096 would start at byte 65536 and prints offset 0 again.
int format_req_entry(char *buf, size_t len, const u8 *ring, u32 i)
{
    u32 off = (i * OPQ_SLOT_BYTES) % QUEUE_RING_BYTES;
    const u8 *e = ring + off;

    return pxm_scnprintf(buf, len, " Offset %5d : H %08x %08x %08x %08x  L", (int)off, le32_at(e + 12),
                         le32_at(e + 8), le32_at(e + 4), le32_at(e));
}

// The entry size sets both the stride and the layout: entry 3 lies at byte 6 with 2-byte entries
// and at byte 12 with 4-byte ones, whose upper half is shown as the checksum.
int format_resp_entry(char *buf, size_t len, const u8 *ring, u32 i, u32 entry_size)
{
    u32 off = (i * entry_size) % QUEUE_RING_BYTES;
    const u8 *e = ring + off;
    int n = pxm_scnprintf(buf, len, " Offset %5d : H %04x", (int)off, le16_at(e));

    if (entry_size == 4)
        n += pxm_scnprintf(buf + n, len - n, " Checksum %04x L ", le16_at(e + 2));
    else
        n += pxm_scnprintf(buf + n, len - n, "L ");
    return n;
}

int format_err_entry(char *buf, size_t len, const u8 *ring, u32 i)
{
    u32 off = (i * ERR_ENTRY_BYTES) % QUEUE_RING_BYTES;
    const u8 *e = ring + off;

    return pxm_scnprintf(buf, len, "Offset %5d : H %08x %08x %08x %08x %08x %08x %08x %08x L", (int)off,
                         le32_at(e + 28), le32_at(e + 24), le32_at(e + 20), le32_at(e + 16), le32_at(e + 12),
                         le32_at(e + 8), le32_at(e + 4), le32_at(e));
}

/* The ring image a dump item prints from: the file's snapshot, taken at
 * item 0, or the live ring. Null without a ring. */
static const u8 *dump_image(struct vreg *r, const u8 *live, s64 pos)
{
    if (!live)
        return nullptr;
    // Without the flag or without a buffer address in value, items read the live ring, so lines of
    // one dump may come from different moments.
    if (!(r->flags & VREG_PRIVBUF) || !r->value)
        return live;
    u8 *snap = (u8 *)(uintptr_t)r->value;
    if (pos == 0)
        memcpy(snap, live, QUEUE_RING_BYTES);
    return snap;
}

static struct nand_fc *dump_fc(struct vreg *r)
{
    return (struct nand_fc *)((struct fc_chip_regs *)r->priv)->owner;
}

int init_req_queue_dump(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct nand_fc *fc = dump_fc(r);
    const u8 *img = dump_image(r, fc->req_ring, *pos);
    char line[96];

    // Without a ring the item prints nothing, sets the position to -1 and still reports success;
    // the other two dumps do the same.
    if (!img) {
        *pos = -1;
        return 0;
    }
    format_req_entry(line, sizeof(line), img, (u32)*pos);
    seq_printf(s, "%s\n", line);
    return 0;
}

int init_resp_queue_dump(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct nand_fc *fc = dump_fc(r);
    const u8 *img = dump_image(r, fc->resp_ring, *pos);
    char line[96];

    if (!img) {
        *pos = -1;
        return 0;
    }
    // The entry size is 0 until the pool is allocated; falling back to 2 matches resp_queue_items,
    // so item count and stride agree.
    format_resp_entry(line, sizeof(line), img, (u32)*pos, fc->resp_entry_size ? fc->resp_entry_size : 2);
    seq_printf(s, "%s\n", line);
    return 0;
}

int init_err_queue_dump(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct nand_fc *fc = dump_fc(r);
    const u8 *img = dump_image(r, fc->err_ring, *pos);
    char line[128];

    if (!img) {
        *pos = -1;
        return 0;
    }
    format_err_entry(line, sizeof(line), img, (u32)*pos);
    seq_printf(s, "%s\n", line);
    return 0;
}
