/* Releasing what a card's bring-up took: a controller's first teardown
 * stage, the card's NOR information and services, by their marks. */
#include "port/src/bringup/chip_init.h"

#include "port/src/regs/chipregs.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "port/src/io/gw_list.h"
#include "port/src/io/gwtimers.h"
#include "port/enor/enor.h"

// Undoes the stages in reverse order of bring-up. Each step is guarded by its mark and clears it,
// so a partly initialised slot or a second call is handled by the same code.
void cleanup_one_controller_stage1(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;

    if (fc->init_marks & FM_TIMERS) {
        gwtimers_shutdown(fc, fc->gwtimers);
        fc->init_marks &= ~FM_TIMERS;
    }
    if (fc->init_marks & FM_LOADER31) {
        fc_reg_write(fc, FCR_flashloadercmd, fc_reg_read(fc, FCR_flashloadercmd) | 1);
        fc->init_marks &= ~FM_LOADER31;
    }
    if (fc->init_marks & FM_DBUF) {
        pxmdebug_deinit_dbuf(fc->dbg, (int)fc->dbuf_id);
        fc->dbuf_id = 0;
        fc->init_marks &= ~FM_DBUF;
    }
    // The register objects live in chipregs_mem, so they are cleaned up before that memory is
    // freed.
    if (fc->init_marks & FM_REGS) {
        cleanup_fc_chip_regs(fc);
        fc->init_marks &= ~FM_REGS;
    }
    if (fc->init_marks & FM_REGMEM) {
        kfree(fc->chipregs_mem);
        fc->chipregs_mem = nullptr;
        fc->init_marks &= ~FM_REGMEM;
    }
    if (fc->init_marks & FM_DBG) {
        pxmdebug_unregister(fc->dbg);
        fc->dbg = nullptr;
        fc->init_marks &= ~FM_DBG;
    }
    // A slot that bring-up did not reach has a null card, hence the test of st.
    if (fc->index == 0 && st)
        st->sensors_ok = 0;
}

// The partition handles are closed before enor_cleanup. If that fails, they are reopened so the
// card keeps its NOR access, and its error is returned; a failed reopen returns its own error
// instead.
int cleanup_nor_info(struct nand_st *st)
{
    struct {
        struct enor_part **h;
        u32 id;
        const char *text;
    } parts[] = {
        {&st->nor_serial, 6, "serial-info"},
        {&st->nor_dieid, 4, "dieid"},
        {&st->nor_vformat, 7, "vformat"},
    };

    for (auto &p : parts) {
        if (*p.h)
            enor_close(*p.h);
        *p.h = nullptr;
    }
    int rc = enor_cleanup(st->gw_id, st->pdev);
    if (!rc)
        return 0;
    for (auto &p : parts) {
        int orc = enor_open(st->gw_id, p.id, p.h);
        if (orc) {
            *p.h = nullptr;
            PXM_CRIT(st->dbg, "enor_open failed as part of enor_cleanup, for drive '%s', partition %s. rc=%d\n",
                     st->name, p.text, orc);
            return orc;
        }
    }
    return rc;
}

// The debug handle goes after the buffer and the statistics that were set up with it. vformat_len
// must still be the length used for the allocation.
void chip_release_card_services(struct nand_st *st)
{
    if (st->init_marks & CM_DBUF) {
        pxmdebug_deinit_dbuf(st->dbg, (int)st->dbuf_id);
        st->dbuf_id = 0;
        st->init_marks &= ~CM_DBUF;
    }
    if (st->init_marks & CM_STATS) {
        enor_cleanup_stats(st->gw_id);
        st->init_marks &= ~CM_STATS;
    }
    if (st->init_marks & CM_DBG) {
        pxmdebug_unregister(st->dbg);
        st->dbg = nullptr;
        st->init_marks &= ~CM_DBG;
    }
    if (st->init_marks & CM_VFBUF) {
        nemi_free_vmkp(st->vformat_buf, st->vformat_len);
        st->vformat_buf = nullptr;
        st->init_marks &= ~CM_VFBUF;
    }
}

// A negative reading is an error code and is returned as such, with *kelvin left unchanged.
int nemi_nand_get_temperature(void *card, s32 *kelvin)
{
    s32 k = gw_temperature_read((struct nand_st *)card);
    if (k < 0)
        return k;
    *kelvin = k;
    return 0;
}
