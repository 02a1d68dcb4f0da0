/* The port's card list: the cards that came up, by gateway id. */
#include "port/src/io/gw_list.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"

struct nand_st *gwlist[NAND_MAX_GWS];
DEFINE_SPINLOCK(gwlist_lock);

int fc_add_gateway(u32 gw_id, struct nand_st *st)
{
    unsigned long flags;
    int rc = 0;

    spin_lock_irqsave(&gwlist_lock, flags);
    if (gwlist[gw_id])
        rc = -22;
    else
        gwlist[gw_id] = st;
    spin_unlock_irqrestore(&gwlist_lock, flags);
    if (rc)
        PXM_ERR(st->dbg, "Drive '%s' is already attached", st->name);
    return rc;
}

void fc_remove_gateway(struct nand_st *st)
{
    unsigned long flags;
    bool removed = false;

    spin_lock_irqsave(&gwlist_lock, flags);
    if (st->gw_id < NAND_MAX_GWS && gwlist[st->gw_id] == st) {
        gwlist[st->gw_id] = nullptr;
        removed = true;
    }
    spin_unlock_irqrestore(&gwlist_lock, flags);
    if (!removed)
        PXM_ERR(st->dbg, "Cannot attach the drive '%s'", st->name);
}

template <typename Match> static struct nand_st *find_gateway(Match match)
{
    unsigned long flags;
    struct nand_st *found = nullptr;

    spin_lock_irqsave(&gwlist_lock, flags);
    for (int i = 0; i < NAND_MAX_GWS && !found; i++)
        if (gwlist[i] && match(gwlist[i]))
            found = gwlist[i];
    spin_unlock_irqrestore(&gwlist_lock, flags);
    return found;
}

struct nand_st *find_gateway_by_id(u32 id)
{
    return find_gateway([id](struct nand_st *st) { return st->gw_id == id; });
}

struct nand_st *find_gateway_by_priv(u64 priv)
{
    return find_gateway([priv](struct nand_st *st) { return st->bus_priv == priv; });
}

struct nand_st *find_gateway_by_name(const char *name)
{
    return find_gateway([name](struct nand_st *st) { return !strncmp(st->name, name, sizeof(st->name)); });
}

int fc_gateway_is_ready(u32 gw_id)
{
    unsigned long flags;
    int ready;

    spin_lock_irqsave(&gwlist_lock, flags);
    ready = gwlist[gw_id] && gwlist[gw_id]->ready;
    spin_unlock_irqrestore(&gwlist_lock, flags);
    return ready;
}
