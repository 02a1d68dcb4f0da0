/* The card's and each controller's information texts. The management
 * library parses the card text, so labels, padding and trailing spaces are
 * an interface: change none of them. */
#include "port/src/module/port_info.h"

#include <bit>

#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/card/flashcfg.h"
#include "port/src/io/gw_list.h"
#include "port/src/io/gwtimers.h"
#include "port/src/io/queues.h"
#include "diagnostic/vreg.h"
#include "kplat/time.h"

namespace {

void display_hw_state(struct seq_file *s, struct nand_fc *fc)
{
    struct opq *q = fc->opq;
    unsigned long long sw_tail = 0, hw_tail = 0, cur_sg = 0, head = 0, tail = 0, commits = 0;
    unsigned filled = 0;

    if (q) {
        sw_tail = q->sw_tail.load();
        hw_tail = q->hw_tail;
        cur_sg = q->cur_group;
        filled = q->counts[q->cur_group % OPQ_GROUPS].load();
        head = q->pending_head.load();
        tail = q->pending_tail.load();
        commits = q->commits.load();
    }
    auto reg = [fc](enum fc_reg_id r) { return (unsigned long long)fc_reg_read(fc, r); };

    seq_printf(s, "HW state:\n");
    seq_printf(s, "        Req Queue Insertion Reg           = %llu \n", reg(FCR_operationqueueinsertionptr));
    seq_printf(s, "        Req Queue Removal Reg             = %llu \n", reg(FCR_operationqueueremovalpointer));
    seq_printf(s, "        Req Queue SW Tail                 = %llu\n", sw_tail);
    seq_printf(s, "        Req Queue HW Tail                 = %llu\n", hw_tail);
    seq_printf(s, "        Req Queue Current SG              = %llu\n", cur_sg);
    seq_printf(s, "        Cur SG filled slots               = %u\n", filled);
    seq_printf(s, "        Pending Commitq Head              = %llu\n", head);
    seq_printf(s, "        Pending Commitq Tail              = %llu\n", tail);
    seq_printf(s, "        Resp Queue Removal Offset         = %u \n", (unsigned)fc->resp_off);
    seq_printf(s, "        Resp Queue Insertion Reg          = %llu \n", reg(FCR_responsequeueinsertionptr));
    seq_printf(s, "        Resp Queue Removal Reg            = %llu \n", reg(FCR_responsequeueremovalpointer));
    seq_printf(s, "        Last Intr Resp Q Removal Offset   = %u\n", (unsigned)fc->last_intr_resp_off);
    seq_printf(s, "        Req Queue Loop Around             = %llu \n", (unsigned long long)fc->loop_around);
    seq_printf(s, "        Req Queue Commits                 = %llu \n", commits);
    seq_printf(s, "        Err Queue Removal Offset          = %u \n", (unsigned)fc->err_off);
    seq_printf(s, "        Err Queue Insertion Reg           = %llu \n", reg(FCR_errqueueinsertionptr));
    seq_printf(s, "        Err Queue Removal Reg             = %llu \n", reg(FCR_errqueueremovalpointer));
    seq_printf(s, "        Process Intr Status Reg           = 0x%llx \n", reg(FCR_queueprocessintrstatus));
    seq_printf(s, "        Intr Pending Reg                  = 0x%llx \n", reg(FCR_gatewaydiagread));
    seq_printf(s, "        Schan Failures Seen               = %u \n", fc->schan_failures_seen);
    seq_printf(s, "        Freeze                            = %u\n", READ_ONCE(fc->freeze));
}

} // namespace

void print_driver_data(struct seq_file *s, struct nand_fc *fc)
{
    display_hw_info(s, fc, 0);
    display_geometry_info(s, fc, 0);
    display_calib_info(s, fc);
    display_hw_state(s, fc);
    display_timer_state(s, fc);
}
