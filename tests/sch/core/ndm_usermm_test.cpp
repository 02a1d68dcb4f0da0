/* A request with a user buffer holds its submitter's address space from
 * the first submission; one given back without completion holds none. */
#include "ndm_issue_fixture.h"

#include "kplat/host.h"
#include "kplat/uaccess.h"
#include "ndm/submit.h"

namespace {

using UserMm = NdmIssueTest;

TEST_F(UserMm, SubmissionsGivenBackReleaseTheAddressSpace)
{
    struct give_back_case { const char *what; u32 flags; s32 len; };
    const give_back_case cases[] = {
        {"a unit that fails its checks", NIO_FLAG_USER_BUF, 0},
        {"a word-line-cache-only read", NIO_FLAG_USER_BUF | NIO_FLAG_WLC_ONLY, 4096},
    };
    plat_user_self_enter(false);
    for (const give_back_case &c : cases) {
        SCOPED_TRACE(c.what);
        struct nio *io = early_io(NIO_OP_READ);
        ASSERT_NE(io, nullptr);
        io->op = NIO_OP_READ;
        io->flags = c.flags;
        io->cnt = 1;
        io->iou[0].offset = 0;
        io->iou[0].len = c.len;
        io->iou[0].comp_word = 0xFFFF;
        struct zio *zz = nio_to_zio(io);
        zz->user_mm = nullptr;
        (void)ndm_submit_io(io, 0);
        EXPECT_EQ(zz->in_use, 0);
        EXPECT_EQ(zz->user_mm, nullptr);
    }
    plat_user_self_leave();
}

} // namespace
