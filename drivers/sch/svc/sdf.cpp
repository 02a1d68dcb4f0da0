/*
 * Keeps numbered settings as CRC-protected records in the in-memory configuration image. find_sdf
 * locates a record or the first free slot, and the reading and editing calls build on it. Edits
 * take cfg_area_sem, then the port's image lock, and change memory only; they reach flash when
 * commit_sdf writes the image. init_sdf must run first, because it sets the area bounds and the
 * log control the others use. The register file walks the same records by index through sdf_show.
 */
#include "sch/svc/sdf.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/seq.h"
#include "ndm/ndm_api.h"
#include "sch/card/ndm_persist.h"
#include "port/src/io/nand.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_api.h"
#include "port/src/card/vformat.h"

// Logs through the control that init_sdf stores. The macro needs at least one argument after the
// format, which is why a message without values passes "%s" and an empty string.
#define SDF_LOG(dev, code, fmt, ...) PXMDEBUG_LOG((dev)->sdf_ctrl, 6, 'I', 0x8, code, "", fmt, __VA_ARGS__)

// Writes the low n bytes of v, lowest first: 0x1234 with n = 2 gives 34 12. Going byte by byte
// also avoids unaligned access, as the area starts at an odd offset in the image. n must not
// exceed 8.
static void put_le(u8 *p, u64 v, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        p[i] = (u8)(v >> (8 * i));
}

static u64 get_le(const u8 *p, unsigned n)
{
    u64 v = 0;
    // The byte is widened to u64 before the shift, as a shift of 32 or more would overflow an int.
    for (unsigned i = 0; i < n; i++)
        v |= (u64)p[i] << (8 * i);
    return v;
}

// Each CRC covers the bytes before its own field. The record CRC therefore includes the stored
// header CRC, so the header CRC has to be written first.
static u32 hdr_crc_of(const struct sdf *r) { return nemi_crc32_le(1, r, offsetof(struct sdf, hdr_crc)); }
static u32 crc_of(const struct sdf *r) { return nemi_crc32_le(2, r, offsetof(struct sdf, crc)); }

/* The port's image lock, taken inside cfg_area_sem: the port writes the same
 * buffer and must never see a record between its value and its CRC. */
static int image_lock(struct ndm_dev *dev)
{
    // Without a port there is no second writer to exclude, so this counts as success and
    // image_unlock does nothing.
    return dev->port ? nemi_nand_vformat_lock(dev->port->gw_id) : 0;
}

static void image_unlock(struct ndm_dev *dev)
{
    if (dev->port)
        nemi_nand_vformat_unlock(dev->port->gw_id);
}

// Gives 0 for strings and unknown types, which have no fixed scalar width.
static unsigned width_of(u8 type)
{
    switch (type) {
    case SDF_TYPE_U8:
        return 1;
    case SDF_TYPE_U16:
        return 2;
    case SDF_TYPE_U32:
        return 4;
    case SDF_TYPE_U64:
        return 8;
    default:
        return 0;
    }
}

// The bounds and log control are set before the register file is created, so they stay in place
// even if that step fails.
int init_sdf(struct ndm_dev *dev)
{
    u8 *buf = dev->vformat_buf;
    if (!buf || dev->vformat_len < SDF_MIN_CFG_LEN)
        return -ENOMEM;
    dev->sdf_start = buf + SDF_AREA_OFF;
    dev->sdf_end = buf + dev->vformat_len;
    dev->sdf_ctrl = dev->ctrl;
    int rc = init_reg_single2(0, &dev->sdf_reg, "sdf", 0, VREG_MULTIPART | VREG_READABLE, dev->ctrl, dev);
    if (rc) {
        cleanup_some_registers2(&dev->sdf_reg, 1);
        // A null ctrl marks the register as absent, so a later cleanup_sdf does not clean it up
        // twice.
        dev->sdf_reg.ctrl = nullptr;
        return rc;
    }
    dev->sdf_reg.seq_show = sdf_show;
    // Whole records only: an image of 4658 bytes leaves 4658 - 1689 = 2969 bytes, which is 46
    // records with 25 bytes unused.
    dev->sdf_reg.item_count = (dev->sdf_end - dev->sdf_start) / SDF_REC_LEN;
    return 0;
}

// May be called again or after a failed init_sdf, since ctrl is tested first and cleared last.
void cleanup_sdf(struct ndm_dev *dev)
{
    if (dev->sdf_reg.ctrl)
        cleanup_some_registers2(&dev->sdf_reg, 1);
    dev->sdf_reg.ctrl = nullptr;
}

// Linear search from the start of the area. The caller must check *found as well as the pointer,
// because a free slot is also returned non-null. Adding a new field logs the not-found message
// too.
struct sdf *find_sdf(struct ndm_dev *dev, u16 field_id, int *found)
{
    *found = -1;
    u8 *r = dev->sdf_start;
    struct sdf *free_slot = nullptr;
    while (r && r + SDF_REC_LEN <= dev->sdf_end) {
        struct sdf *rec = (struct sdf *)r;
        // Records are packed from the front without gaps, so the first slot lacking the magic ends
        // the search. Clearing a single slot in the middle would hide every record after it.
        if (get_le(r, 4) != SDF_MAGIC) {
            free_slot = rec;
            break;
        }
        if ((u16)get_le(r + offsetof(struct sdf, field_id), 2) == field_id) {
            *found = 1;
            return rec;
        }
        r += SDF_REC_LEN;
    }
    SDF_LOG(dev, 0x80446, "sdf (field id = %d) not found. \n", (int)field_id);
    return free_slot;
}

// Expects a slot that find_sdf has reported as found; a free slot has no meaningful CRCs.
int validate_one_sdf(const struct sdf *rec)
{
    const u8 *b = (const u8 *)rec;
    if (get_le(b + offsetof(struct sdf, hdr_crc), 4) != hdr_crc_of(rec))
        return SDF_CORRUPT;
    if (get_le(b + offsetof(struct sdf, crc), 4) != crc_of(rec))
        return SDF_CORRUPT;
    return SDF_FOUND;
}

// Converts by the type already stored in rec, so that must be set beforehand. Unknown types write
// nothing.
void cpu_to_le_conv_sdf_data(struct sdf *rec, const union sdf_value *value)
{
    switch (rec->type) {
    case SDF_TYPE_U8:
        rec->value[0] = value->u8v;
        break;
    case SDF_TYPE_U16:
        put_le(rec->value, value->u16v, 2);
        break;
    case SDF_TYPE_U32:
        put_le(rec->value, value->u32v, 4);
        break;
    case SDF_TYPE_U64:
        put_le(rec->value, value->u64v, 8);
        break;
    case SDF_TYPE_STR:
        // A string of the full 40 characters is stored without a terminator. A shorter one relies
        // on store_value having zeroed the rest.
        memcpy(rec->value, value->str, strnlen(value->str, SDF_VALUE_LEN));
        break;
    default:
        break;
    }
}

// Fills only the member that matches the record's type. Callers zero the union first, so the bytes
// after a short string read as zeros.
void le_to_cpu_conv_sdf_data(const struct sdf *rec, union sdf_value *value)
{
    unsigned w = width_of(rec->type);
    switch (rec->type) {
    case SDF_TYPE_U8:
        value->u8v = rec->value[0];
        break;
    case SDF_TYPE_U16:
        value->u16v = (u16)get_le(rec->value, w);
        break;
    case SDF_TYPE_U32:
        value->u32v = (u32)get_le(rec->value, w);
        break;
    case SDF_TYPE_U64:
        value->u64v = get_le(rec->value, w);
        break;
    case SDF_TYPE_STR:
        memcpy(value->str, rec->value, strnlen((const char *)rec->value, SDF_VALUE_LEN));
        break;
    default:
        break;
    }
}

/* Only the type's own bytes reach the record: the rest of the caller's
 * buffer is whatever its stack held and must not go to NOR. */
static void store_value(struct sdf *rec, const union sdf_value *value)
{
    // Clearing first also removes the tail of a longer earlier string: "abcdef" replaced by "xy"
    // leaves no "cdef" behind.
    memset(rec->value, 0, SDF_VALUE_LEN);
    cpu_to_le_conv_sdf_data(rec, value);
}

// The type argument counts only when the record is created; an existing record keeps its stored
// type, and value is interpreted by that. The change is lost on reload unless commit_sdf follows.
int add_modify_sdf(struct ndm_dev *dev, u16 field_id, u8 type, const union sdf_value *value)
{
    down(&dev->cfg_area_sem);
    int rc = image_lock(dev);
    if (rc) {
        up(&dev->cfg_area_sem);
        return rc;
    }
    int found;
    struct sdf *rec = find_sdf(dev, field_id, &found);
    u8 *b = (u8 *)rec;
    // The field has no record and every slot is taken; nothing is changed.
    if (!rec) {
        rc = -ENOSPC;
    } else if (found == -1) {
        put_le(b, SDF_MAGIC, 4);
        put_le(b + offsetof(struct sdf, field_id), field_id, 2);
        rec->type = type;
        store_value(rec, value);
        // The header CRC follows the magic, id and type it covers, and the record CRC comes last
        // because it covers everything before it.
        put_le(b + offsetof(struct sdf, hdr_crc), hdr_crc_of(rec), 4);
        put_le(b + offsetof(struct sdf, crc), crc_of(rec), 4);
        SDF_LOG(dev, 0x8044B, "sdf (field is = %u) is added. \n", (unsigned)field_id);
    } else if (get_le(b, 4) == SDF_MAGIC && (u16)get_le(b + offsetof(struct sdf, field_id), 2) == field_id) {
        /* A slot failing its check may have a broken header: rewrite it too,
         * or the record stays unreadable until the area is erased. */
        bool broken = validate_one_sdf(rec) != SDF_FOUND;
        // A sound record's header bytes do not change here, so its header CRC stays valid and only
        // the record CRC is renewed.
        store_value(rec, value);
        if (broken)
            put_le(b + offsetof(struct sdf, hdr_crc), hdr_crc_of(rec), 4);
        put_le(b + offsetof(struct sdf, crc), crc_of(rec), 4);
        SDF_LOG(dev, 0x8044A, "sdf (field id = %u) was modified. \n", (unsigned)field_id);
    }
    image_unlock(dev);
    up(&dev->cfg_area_sem);
    return rc;
}

// On SDF_ABSENT or SDF_CORRUPT *value is left untouched, so a caller may preload a default.
int read_sdf(struct ndm_dev *dev, u16 field_id, union sdf_value *value)
{
    int found;
    struct sdf *rec = find_sdf(dev, field_id, &found);
    if (!rec || found != 1)
        return SDF_ABSENT;
    if (validate_one_sdf(rec) != SDF_FOUND) {
        SDF_LOG(dev, 0x80445, "sdf (field id = %d) header CRC mismatch. \n", (int)field_id);
        return SDF_CORRUPT;
    }
    memset(value, 0, sizeof(*value));
    le_to_cpu_conv_sdf_data(rec, value);
    return SDF_FOUND;
}

int commit_sdf(struct ndm_dev *dev)
{
    down(&dev->cfg_area_sem);
    /* The port's write takes the image lock itself. */
    int rc = ndm_persist_vformat(dev);
    up(&dev->cfg_area_sem);
    if (rc)
        SDF_LOG(dev, 0x80443, "Persisting DPT sdf to NOR failed. \n%s", "");
    return rc;
}

// Filling with 0xFF removes the magic from every slot, so the next search finds the first slot
// free. The memory copy is already erased if the write then fails, or if there is no port and
// -ENODEV is returned.
int erase_all_sdf(struct ndm_dev *dev)
{
    down(&dev->cfg_area_sem);
    int rc = image_lock(dev);
    if (rc) {
        up(&dev->cfg_area_sem);
        return rc;
    }
    memset(dev->sdf_start, 0xFF, dev->sdf_end - dev->sdf_start);
    // The image lock is dropped before the write, while cfg_area_sem stays held so that
    // add_modify_sdf cannot add a record in between.
    image_unlock(dev);
    rc = dev->port ? nemi_nand_flash_format(dev->port) : -ENODEV;
    up(&dev->cfg_area_sem);
    return rc < 0 ? rc : 0;
}

// Prints the record at index *pos as two lines, id and value. Setting *pos to -1 reports the end,
// reached at a negative index, past the last whole slot or at the first free one.
int sdf_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct ndm_dev *dev = (struct ndm_dev *)r->priv;
    u8 *b = dev->sdf_start + *pos * SDF_REC_LEN;
    if (*pos < 0 || b + SDF_REC_LEN > dev->sdf_end || get_le(b, 4) != SDF_MAGIC) {
        *pos = -1;
        return 0;
    }
    const struct sdf *rec = (const struct sdf *)b;
    char label[30];
    snprintf(label, sizeof(label), "Field id ");
    seq_printf(s, "%-30s  :%d\n", label, (int)get_le(b + offsetof(struct sdf, field_id), 2));
    snprintf(label, sizeof(label), "Value of field ");
    union sdf_value v = {};
    le_to_cpu_conv_sdf_data(rec, &v);
    switch (rec->type) {
    case SDF_TYPE_U8:
        seq_printf(s, "%-30s  :%u\n", label, (unsigned)v.u8v);
        break;
    case SDF_TYPE_U16:
        seq_printf(s, "%-30s  :%u\n", label, (unsigned)v.u16v);
        break;
    case SDF_TYPE_U32:
        seq_printf(s, "%-30s  :%u\n", label, v.u32v);
        break;
    case SDF_TYPE_U64:
        seq_printf(s, "%-30s  :%llu\n", label, (unsigned long long)v.u64v);
        break;
    case SDF_TYPE_STR: {
        // One byte longer than the field, so a string filling all 40 bytes is still terminated for
        // printing.
        char text[SDF_VALUE_LEN + 1] = {};
        memcpy(text, v.str, SDF_VALUE_LEN);
        seq_printf(s, "%-30s  :%s\n", label, text);
        break;
    }
    default:
        break;
    }
    return 0;
}
