/* The NOR chip drivers' shared part: card records, table filling, the
 * partition-id table, open and parameters, and the checks every command
 * sequence makes. */
#include "port/enor/ynor_int.h"

#include <atomic>
#include <cstring>

#include "diagnostic/pxmdebug.h"

#define YNOR_YIELD_US 150

static struct nor_per_gw nor_gws[YNOR_MAX_GWS];
static struct ynor_flash_partition *part_id_to_part[YNOR_MAX_GWS][YNOR_MAX_PARTS];
static std::atomic<bool> nor_frozen[YNOR_MAX_GWS];

static const char *const op_names[YNOR_OPS] = {"READ", "WRITE", "ERASE", "UNLOCK", "LOCK"};

const char *get_op_string(int op)
{
    return op >= 0 && op < YNOR_OPS ? op_names[op] : "UNKNOWN";
}

void ynor_card_name(u32 gwid, char *out)
{
    if (gwid < 26) {
        out[0] = (char)('a' + gwid);
        out[1] = 0;
    } else {
        out[0] = (char)('a' + gwid / 26 - 1);
        out[1] = (char)('a' + gwid % 26);
        out[2] = 0;
    }
}

const char *ynor_get_name(u32 gwid)
{
    return gwid < YNOR_MAX_GWS ? nor_gws[gwid].name : "";
}

struct nor_per_gw *ynor_card(u32 gwid)
{
    return gwid < YNOR_MAX_GWS ? &nor_gws[gwid] : nullptr;
}

bool ynor_frozen(u32 gwid)
{
    return gwid < YNOR_MAX_GWS && nor_frozen[gwid].load();
}

void ynor_set_frozen(u32 gwid)
{
    if (gwid < YNOR_MAX_GWS)
        nor_frozen[gwid].store(true);
}

u64 ynor_cycles_to_us(u64 cycles)
{
    u64 per_us = plat_cycles_per_sec() / 1000000;
    return per_us ? cycles / per_us : cycles;
}

void ynor_maybe_yield(u64 *last)
{
    u64 now = get_cycles();
    if (ynor_cycles_to_us(now - *last) >= YNOR_YIELD_US) {
        cond_resched();
        *last = get_cycles();
    }
}

int ynor_lock(struct nor_per_gw *g)
{
    if (nor_frozen[g->gwid].load())
        return -EIO;
    down(&g->lock);
    if (nor_frozen[g->gwid].load()) {
        up(&g->lock);
        return -EIO;
    }
    return 0;
}

void ynor_unlock(struct nor_per_gw *g)
{
    up(&g->lock);
}

bool ynor_range_ok(struct ynor_flash_partition *p, u64 off, u64 len, const char *op)
{
    if (off <= p->size && len <= p->size - off)
        return true;
    PXM_ERR(nullptr,
            "Unexpected request, request to access a offset beyond the partiton. Drive = %s, part = %s, absoffset "
            "0x%llx , reloffset = %llu, len = %llu, pid = %d\n op =%s\n",
            p->table->gw->name, p->name, (unsigned long long)(p->offset + off), (unsigned long long)off,
            (unsigned long long)len, (int)current->pid, op);
    return false;
}

int ynor_check_op(struct ynor_flash_partition *p, u64 off, u64 len, const char *op)
{
    if (ynor_frozen(p->table->gw->gwid))
        return -EIO;
    return ynor_range_ok(p, off, len, op) ? 0 : -ENOSPC;
}

bool ynor_one_block(struct ynor_flash_partition *p, u64 off, u64 len)
{
    if (len == p->erase_size && off % p->erase_size == 0)
        return true;
    PXM_ERR(nullptr,
            "Unexpected request, request of erase of more than 1 erase block. Drive = %s, part = %s, absoffset "
            "0x%llx ,len = %llu, pid = %d\n",
            p->table->gw->name, p->name, (unsigned long long)(p->offset + off), (unsigned long long)len,
            (int)current->pid);
    return false;
}

static void fill_table(struct nor_per_gw *g, int index, const struct ynor_flash_partition *src)
{
    for (int i = 0; i < YNOR_TABLE_ROWS; i++) {
        g->tables[index].parts[i] = src[i];
        g->tables[index].parts[i].table = &g->tables[index];
    }
}

void ynor_fill_hw_geo(struct nor_per_gw *g)
{
    fill_table(g, 0, ynor_gen_tables(g->device)->hw);
}

void ynor_fill_sw_geo(struct nor_per_gw *g)
{
    fill_table(g, 1, ynor_gen_tables(g->device)->sw);
}

void ynor_clear_part_ids(u32 gwid)
{
    for (int id = 0; id < YNOR_MAX_PARTS; id++)
        part_id_to_part[gwid][id] = nullptr;
}

struct nor_per_gw *ynor_card_start(u32 gwid, void __iomem *bar0, struct pci_dev *pdev)
{
    struct nor_per_gw *g = &nor_gws[gwid];
    ynor_clear_part_ids(gwid);
    g->gwid = gwid;
    g->device = pdev->device;
    ynor_card_name(gwid, g->name);
    g->bar0 = bar0;
    g->pdev = pdev;
    sema_init(&g->lock, 1);
    for (int t = 0; t < 2; t++) {
        g->tables[t] = {};
        g->tables[t].gw = g;
    }
    return g;
}

void ynor_free_lock_flags(struct ynor_flash_table *t)
{
    for (int i = 0; i < YNOR_TABLE_ROWS && t->parts[i].size; i++) {
        kfree(t->parts[i].lock_flags);
        t->parts[i].lock_flags = nullptr;
    }
}

int ynor_alloc_lock_flags(struct ynor_flash_table *t)
{
    for (int i = 0; i < YNOR_TABLE_ROWS && t->parts[i].size; i++) {
        struct ynor_flash_partition *p = &t->parts[i];
        u64 bytes = p->size / p->erase_size;
        p->lock_flags = (u8 *)kzalloc(bytes, GFP_KERNEL);
        if (!p->lock_flags) {
            PXM_ERR(nullptr, "Failed to allocated mem %llx bytes while initing %d partition %d.\n",
                    (unsigned long long)bytes, (int)t->index, i);
            ynor_free_lock_flags(t);
            return -ENOMEM;
        }
    }
    return 0;
}

void ynor_init_part_id_to_part_table(struct nor_per_gw *g)
{
    const char *const *names = ynor_gen_tables(g->device)->names;
    for (int id = 0; id < YNOR_MAX_PARTS; id++) {
        part_id_to_part[g->gwid][id] = nullptr;
        if (!names[id])
            continue;
        for (int t = 0; t < 2 && !part_id_to_part[g->gwid][id]; t++)
            for (int i = 0; i < YNOR_TABLE_ROWS && g->tables[t].parts[i].size; i++)
                if (!strcmp(g->tables[t].parts[i].name, names[id])) {
                    part_id_to_part[g->gwid][id] = &g->tables[t].parts[i];
                    break;
                }
    }
}

int ynor_open(u32 gwid, u32 part_id, struct ynor_flash_partition **out)
{
    if (gwid >= YNOR_MAX_GWS) {
        PXM_ERR(nullptr, "NOR open requested on invalid device %d.  Valid GWs are 0-%d.\n", (int)gwid,
                YNOR_MAX_GWS - 1);
        return -EINVAL;
    }
    if (part_id >= YNOR_MAX_PARTS) {
        PXM_ERR(nullptr, "NOR open requested on invalid device %d partition %d.\n", (int)gwid, (int)part_id);
        return -EINVAL;
    }
    struct ynor_flash_partition *p = part_id_to_part[gwid][part_id];
    if (!p)
        return -ENODEV;
    *out = p;
    return 0;
}

void ynor_close(struct ynor_flash_partition *p)
{
    (void)p;
}

int ynor_get_params(struct ynor_flash_partition *p, struct ynor_params *out)
{
    if (!out || !p)
        return -EINVAL;
    struct ynor_flash_table *t = p->table;
    out->size = (u32)p->size;
    out->erase_size = (u32)p->erase_size;
    out->write_unit = t->write_unit;
    out->read_unit = t->read_unit;
    memset(out->name, 0, sizeof(out->name));
    strncpy(out->name, p->name, sizeof(out->name) - 1);
    out->ops = ynor_gen_tables(t->gw->device)->ops;
    return 0;
}
