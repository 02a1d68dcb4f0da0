/*
 * Keeps segments in red-black trees whose links sit inside the segment headers, so linking
 * allocates nothing. Each tree orders by its own key function, with the segment number breaking
 * ties. On top of that, the pool functions move segments from the used tree to one of two dirty
 * trees, chosen by whether a bad erase block is found, and take the lowest one out again under the
 * pool lock. The rest tallies bad erase blocks for the segment accounting and prints trees.
 */
#include <cstddef>

#include "ftl/src/pool/btu_fseg.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/seq.h"

typedef struct seg_tree_link rbl;

// Steps back from the embedded link to the segment around it. Null stays null, which lets the
// walks below return it at the end of a tree.
static struct btu_segh *seg_of(const rbl *l)
{
    return l ? (struct btu_segh *)((const char *)l - offsetof(struct btu_segh, link)) : nullptr;
}

u32 get_key_as_erase_cnt(const struct btu_segh *seg) { return seg->sf_erase_count; }
u32 get_key_as_seq_no(const struct btu_segh *seg) { return seg->aseq; }

// Lookups compare live keys, so a segment's key must not change while it is linked; take it out,
// change it and insert it again.
void btu_wl_init_tree(struct seg_tree *t, seg_key_fn key)
{
    t->root = nullptr;
    t->context = t;
    t->key = key;
}

// Compares instead of subtracting, as a u32 difference could wrap. Key 5 with number 12 sorts
// before key 5 with number 30, so 0 means that both key and number match.
int seg_compare(const struct btu_segh *a, const struct btu_segh *b, const struct seg_tree *t)
{
    const u32 ka = t->key(a), kb = t->key(b);
    if (ka != kb)
        return ka < kb ? -1 : 1;
    if (a->sf_no != b->sf_no)
        return a->sf_no < b->sf_no ? -1 : 1;
    return 0;
}

// Lifts x's right child into x's place and hands that child's left subtree to x, which keeps the
// sort order. The right child must exist.
static void rot_left(struct seg_tree *t, rbl *x)
{
    rbl *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        t->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

static void rot_right(struct seg_tree *t, rbl *x)
{
    rbl *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        t->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

static bool red(const rbl *l) { return l && l->red; }

int insert_seg(struct seg_tree *t, struct btu_segh *seg)
{
    rbl *parent = nullptr, **at = &t->root;
    int c = 0;
    while (*at) {
        parent = *at;
        c = seg_compare(seg, seg_of(parent), t);
        // An equal key and number is refused before any link is written, so both the tree and the
        // segment stay as they were.
        if (!c)
            return -EBADMSG;
        at = c < 0 ? &parent->left : &parent->right;
    }
    rbl *z = &seg->link;
    z->left = z->right = nullptr;
    z->parent = parent;
    // A red node leaves the number of black nodes on each path unchanged, so the only rule it can
    // break is that a red node has no red parent.
    z->red = 1;
    *at = z;
    rbl *p;
    // The root is black on entry, so a red parent is not the root and g exists.
    while ((p = z->parent) && p->red) {
        rbl *g = p->parent;
        if (p == g->left) {
            rbl *u = g->right;
            // With a red uncle, recolouring is enough here, but g is now red and may clash with
            // its own parent, so the loop goes on two levels up.
            if (red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                z = g;
                continue;
            }
            // An inner grandchild is first turned into an outer one, because the single rotation
            // at g only repairs the outer shape.
            if (z == p->right) {
                rot_left(t, p);
                z = p;
                p = z->parent;
            }
            p->red = 0;
            g->red = 1;
            rot_right(t, g);
        } else {
            rbl *u = g->left;
            if (red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                z = g;
                continue;
            }
            if (z == p->left) {
                rot_right(t, p);
                z = p;
                p = z->parent;
            }
            p->red = 0;
            g->red = 1;
            rot_left(t, g);
        }
    }
    // Recolouring may have reached the root and left it red; making it black adds one black node
    // to each path alike.
    t->root->red = 0;
    return 0;
}

// Matches by key and number, so the result may be another object than seg; btu_wl_mark_dirty
// compares the pointers for that reason.
struct btu_segh *seg_tree_find(const struct seg_tree *t, const struct btu_segh *seg)
{
    const rbl *n = t->root;
    while (n) {
        const int c = seg_compare(seg, seg_of(n), t);
        if (!c)
            return seg_of(n);
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// Paths through elm are one black node short. elm may be null after a leaf was removed, which is
// why its parent is passed separately; the sibling w must exist because its side has more black
// nodes.
static void remove_color(struct seg_tree *t, rbl *parent, rbl *elm)
{
    while (!red(elm) && elm != t->root) {
        if (parent->left == elm) {
            rbl *w = parent->right;
            // A red sibling is rotated up first so that the cases below start from a black one.
            if (red(w)) {
                w->red = 0;
                parent->red = 1;
                rot_left(t, parent);
                w = parent->right;
            }
            // Making w red shortens its side as well, which evens out this level and moves the
            // shortage up to the parent.
            if (!red(w->left) && !red(w->right)) {
                w->red = 1;
                elm = parent;
                parent = elm->parent;
            } else {
                // Only the near child of w is red; rotating at w puts a red node on the far side,
                // where the final rotation needs it.
                if (!red(w->right)) {
                    w->left->red = 0;
                    w->red = 1;
                    rot_right(t, w);
                    w = parent->right;
                }
                // w takes over the parent's colour and place, while the parent and the far child
                // turn black. That supplies the lost black node, so the loop can stop.
                w->red = parent->red;
                parent->red = 0;
                if (w->right)
                    w->right->red = 0;
                rot_left(t, parent);
                elm = t->root;
                break;
            }
        } else {
            rbl *w = parent->left;
            if (red(w)) {
                w->red = 0;
                parent->red = 1;
                rot_right(t, parent);
                w = parent->left;
            }
            if (!red(w->left) && !red(w->right)) {
                w->red = 1;
                elm = parent;
                parent = elm->parent;
            } else {
                if (!red(w->left)) {
                    w->right->red = 0;
                    w->red = 1;
                    rot_left(t, w);
                    w = parent->left;
                }
                w->red = parent->red;
                parent->red = 0;
                if (w->left)
                    w->left->red = 0;
                rot_right(t, parent);
                elm = t->root;
                break;
            }
        }
    }
    // A red elm absorbs the missing black by changing colour. It is null when the tree has become
    // empty.
    if (elm)
        elm->red = 0;
}

static void replace_child(struct seg_tree *t, rbl *parent, rbl *old, rbl *now)
{
    if (!parent)
        t->root = now;
    else if (parent->left == old)
        parent->left = now;
    else
        parent->right = now;
}

void seg_tree_remove(struct seg_tree *t, struct btu_segh *seg)
{
    rbl *z = &seg->link, *child, *parent;
    u32 color;
    // With two children, the next segment in order, the leftmost of the right subtree, takes z's
    // place and colour. The colour kept for rebalancing is that of the spot it left, where the
    // tree really lost a node.
    if (z->left && z->right) {
        rbl *elm = z->right;
        while (elm->left)
            elm = elm->left;
        child = elm->right;
        parent = elm->parent;
        color = elm->red;
        if (child)
            child->parent = parent;
        replace_child(t, parent, elm, child);
        // When elm was z's direct right child, the gap now lies below elm itself.
        if (parent == z)
            parent = elm;
        elm->left = z->left;
        // If elm was z's right child, replace_child has already put child into z->right, so elm
        // does not become its own child and may end up with no right subtree.
        elm->right = z->right;
        elm->parent = z->parent;
        elm->red = z->red;
        replace_child(t, z->parent, z, elm);
        elm->left->parent = elm;
        if (elm->right)
            elm->right->parent = elm;
    } else {
        child = z->left ? z->left : z->right;
        parent = z->parent;
        color = z->red;
        if (child)
            child->parent = parent;
        replace_child(t, parent, z, child);
    }
    // Taking out a red node changes no black count, so only a black one needs repair.
    if (!color)
        remove_color(t, parent, child);
    z->left = z->right = z->parent = nullptr;
    z->red = 0;
}

struct btu_segh *seg_tree_first(const struct seg_tree *t)
{
    const rbl *n = t->root;
    while (n && n->left)
        n = n->left;
    return seg_of(n);
}

struct btu_segh *seg_tree_last(const struct seg_tree *t)
{
    const rbl *n = t->root;
    while (n && n->right)
        n = n->right;
    return seg_of(n);
}

// Without a right subtree, the successor is the first ancestor reached from its left side;
// climbing past the root gives null. It reads seg's links, so fetch the next segment before
// removing this one.
struct btu_segh *seg_tree_next(const struct btu_segh *seg)
{
    const rbl *n = &seg->link;
    if (n->right) {
        n = n->right;
        while (n->left)
            n = n->left;
        return seg_of(n);
    }
    while (n->parent && n == n->parent->right)
        n = n->parent;
    return seg_of(n->parent);
}

void btu_wl_lock_pool(struct btu_pool *p) { spin_lock(&p->lock); }
void btu_wl_unlock_pool(struct btu_pool *p) { spin_unlock(&p->lock); }

struct btu_segh *btu_wl_next_used_seg(struct btu_pool *p, struct btu_segh *seg)
{
    return seg ? seg_tree_next(seg) : seg_tree_first(&p->t[BTU_TREE_U]);
}

static u64 seg_eb_offset(const struct btu_device *dev, const struct btu_segh *seg, u32 i)
{
    // The casts come before the multiplication: segment 5000 of 1048576 bytes starts at
    // 5242880000, which does not fit in 32 bits.
    return (u64)seg->sf_no * dev->seg_size + (u64)i * dev->eb_size;
}

bool btu_wl_is_seg_bad(struct btu_device *dev, const struct btu_segh *seg)
{
    const u32 e = dev->seg_size / dev->eb_size;
    for (u32 i = 0; i < e; i++) {
        struct ndm_bb_result res = {};
        const int r = ndm_block_is_bad(dev->zone, (s64)seg_eb_offset(dev, seg, i), dev->eb_size, &res);
        PXM_ASSERT(r >= 0);
        if (r > 0)
            return true;
    }
    return false;
}

// A positive sign adds the tally and any other subtracts it. The blocks are examined anew on each
// call, so the two cancel out only if their states have not changed in between.
void btu_wl_f1_account(struct btu_device *dev, struct btu_segh *seg, int sign)
{
    struct btu_seg_acct *a = fseg_acct(dev);
    const u32 e = dev->seg_size / dev->eb_size;
    u32 bad = 0, bbr = 0;
    for (u32 i = 0; i < e; i++) {
        // The lock covers just the paired read of type and nibble and is released before the
        // bad-block query.
        spin_lock(&seg->lock);
        const u32 type = seg->sf_seg_type, nib = fseg_get_nibble(seg, i);
        spin_unlock(&seg->lock);
        if (!(type & 0x10003u))
            PXM_ERR(dev->ctrl, "Something invalid seg_no=%d seg_type=0x%x eb_index=%d", (int)seg->sf_no, type, (int)i);
        // The nibble is used only with 8 slices and when it is not 0; otherwise the device is
        // asked. Nibbles 3, 2, 2, 1 then give one bad and two bbr.
        if (nib == 0 || dev->slices != 8) {
            struct ndm_bb_result res = {};
            const int r = ndm_block_is_bad(dev->zone, (s64)seg_eb_offset(dev, seg, i), dev->eb_size, &res);
            PXM_ASSERT(r >= 0);
            bad += r > 0;
        } else if (nib == 3) {
            bad++;
        } else if (nib == 2) {
            bbr++;
        }
    }
    if (sign > 0) {
        if (bbr)
            a->free_bbr_ebs.fetch_add(bbr);
        if (bad)
            a->free_bad_ebs.fetch_add(bad);
    } else {
        if (bbr)
            a->free_bbr_ebs.fetch_sub(bbr);
        if (bad)
            a->free_bad_ebs.fetch_sub(bad);
    }
}

static struct seg_tree *dirty_tree(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    return &p->t[btu_wl_is_seg_bad(dev, seg) ? BTU_TREE_D1 : BTU_TREE_D0];
}

int btu_wl_mark_dirty(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    btu_wl_lock_pool(p);
    int rc = -ENOENT;
    // Checked under the pool lock, so a segment that is not in the used tree gives -ENOENT and
    // used is not lowered twice.
    if (seg_tree_find(&p->t[BTU_TREE_U], seg) == seg) {
        seg_tree_remove(&p->t[BTU_TREE_U], seg);
        p->used--;
        rc = insert_seg(dirty_tree(dev, p, seg), seg);
    }
    btu_wl_unlock_pool(p);
    return rc;
}

// For a segment that is in no tree: nothing is unlinked and used stays as it is.
int btu_wl_mark_isolated_seg_dirty(struct btu_device *dev, struct btu_pool *p, struct btu_segh *seg)
{
    btu_wl_lock_pool(p);
    const int rc = insert_seg(dirty_tree(dev, p, seg), seg);
    btu_wl_unlock_pool(p);
    return rc;
}

int btu_wl_get_dirty_seg(struct btu_device *dev, struct btu_pool *p, u32 mode, struct btu_segh **out)
{
    (void)dev;
    *out = nullptr;
    btu_wl_lock_pool(p);
    struct btu_segh *a = mode == 2 ? nullptr : seg_tree_first(&p->t[BTU_TREE_D0]);
    struct btu_segh *b = mode == 1 ? nullptr : seg_tree_first(&p->t[BTU_TREE_D1]);
    struct btu_segh *pick = a;
    // Both heads are compared with the D0 key, so the two trees must sort by the same one. Heads
    // with keys 7 in D0 and 4 in D1 pick the D1 segment.
    if (!a || (b && seg_compare(b, a, &p->t[BTU_TREE_D0]) < 0))
        pick = b;
    if (pick)
        seg_tree_remove(&p->t[pick == a ? BTU_TREE_D0 : BTU_TREE_D1], pick);
    btu_wl_unlock_pool(p);
    *out = pick;
    return pick ? 0 : -ENOENT;
}

u32 btu_wl_seg_get_seq_no(struct btu_device *dev, u32 pool)
{
    struct btu_pool *p = fseg_pool(dev, pool);
    btu_wl_lock_pool(p);
    const struct btu_segh *a = seg_tree_first(&p->t[BTU_TREE_F0]), *b = seg_tree_first(&p->t[BTU_TREE_F1]);
    const u32 x = a ? a->aseq : 0, y = b ? b->aseq : 0xFFFFFFFFu;
    btu_wl_unlock_pool(p);
    return x < y ? x : y;
}

// Takes no lock itself, so the tree must be kept from changing by the caller. The last column is
// whichever key the tree sorts by.
void btu_wl_dump_tree(struct seg_tree *t, struct seq_file *s, u32 pool, char tag)
{
    for (struct btu_segh *g = seg_tree_first(t); g; g = seg_tree_next(g))
        seq_printf(s, "%u:%d,%c,%d\n", pool, (int)g->sf_no, tag, (int)t->key(g));
}
