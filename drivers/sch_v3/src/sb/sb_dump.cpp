/*
 * Formats a superbuffer as text in the caller's buffer, put writing the header and dump_cmd the
 * slots, with the length in text_buf as their shared write position.
 */
#include "sb/sb_dump.h"

#include <cstdarg>
#include <cstdio>

#include "sb/sb_cmd.h"
#include "sb/sb_mgmt.h"

namespace {

struct text_buf {
    char *p;
    size_t cap, len;
};

__attribute__((format(printf, 2, 3))) void put(text_buf *t, const char *fmt, ...)
{
    if (t->len + 1 >= t->cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->p + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so a cut-off write pins len at cap - 1, on the
    // terminator.
    if (n > 0)
        t->len = t->len + (size_t)n < t->cap ? t->len + (size_t)n : t->cap - 1;
}

} // namespace

size_t sb_dump_text(const struct superbuf *sb, char *text, size_t cap)
{
    text_buf t{text, cap, 0};
    if (cap)
        text[0] = 0;
    put(&t, "sb_no %u sb_type 0x%x sb_state 0x%x sb_gen %llu counts %u %u %u %u comp 0x%x\n", sb->sb_no,
        sb->sb_type, sb->sb_state, (unsigned long long)sb->sb_gen, sb->cmd_cnt[0], sb->cmd_cnt[1], sb->cmd_cnt[2],
        sb->cmd_cnt[3], sb->comp_word);
    for (u32 g = 0; g < SB_GROUPS; g++) {
        // A count above the group's size is cut to it: 400 in group 1 walks slots 32 to 415 and
        // doesn't run into group 2.
        u32 n = sb->cmd_cnt[g] < superbuf_cnt_reg_max_cmds[g] ? sb->cmd_cnt[g] : superbuf_cnt_reg_max_cmds[g];
        for (u32 k = 0; k < n; k++) {
            u32 slot = superbuf_cnt_reg_cmd_starting_offset[g] + k;
            const struct superbuf_cmd *c = &sb->cmd[slot];
            if (!c->q1 && !c->q2)
                continue;
            t.len += (size_t)dump_cmd((int)slot, t.p, t.cap, t.len, c, 0, 0);
        }
    }
    return t.len;
}
