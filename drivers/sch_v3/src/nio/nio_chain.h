/* The superbuffer chains the nio layer takes, re-initialises and returns. */
#pragma once

#include "kplat/kernel.h"

struct ndm_zone;
struct superbuf;

int ndm_get_sb(struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds, int nowait, struct superbuf **out,
               u32 extra);
void ndm_sb_init(struct ndm_zone *z, struct superbuf *head, u32 mode);
int ndm_put_sb(struct ndm_zone *z, struct superbuf *head);
