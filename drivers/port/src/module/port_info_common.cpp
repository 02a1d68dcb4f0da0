/* The card's and each controller's information texts that every
 * generation shows alike. The management library parses the card text, so
 * labels, padding and trailing spaces are an interface: change none of
 * them. */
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

u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* A fixed-width record field as a C string. */
template <size_t N> struct field {
    char s[N + 1];
    explicit field(const u8 *src)
    {
        size_t n = strnlen((const char *)src, N);
        memcpy(s, src, n);
        s[n] = '\0';
    }
};

/* CPU cycles to whole microseconds, shown in nanoseconds. */
unsigned long long cycles_to_ns(u64 cycles)
{
    u64 rate = plat_cycles_per_sec();
    if (!rate)
        return 0;
    return (unsigned long long)((unsigned __int128)cycles * 1000000 / rate) * 1000;
}

const char *ecc_level_name(s32 level)
{
    static const char *const names[] = {"ecc8", "ecc16", "ecc22", "ecc24", "ecc32"};
    return level >= 0 && level <= 4 ? names[level] : "unknown";
}

struct nand_fc *first_fc(struct nand_st *st) { return st->primary_fc ? st->primary_fc : &st->fc[0]; }

void display_otp_info(struct seq_file *s, struct nand_st *st)
{
    const u8 *otp = st->otp;
    u16 version = get16(otp);

    seq_printf(s, "Manufacturer Info:\n");
    seq_printf(s, "        Version                           = %hd\n", (short)version);
    switch (version) {
    case 1: {
        u32 date = get32(otp + 32);
        seq_printf(s, "        Date (Week:Year)                  = %d:%d\n", (int)((date >> 8) & 0xFF),
                   (int)(date & 0xFF));
        seq_printf(s, "        Serial Number                     = %s\n", field<16>(otp + 38).s);
        seq_printf(s, "        Manufacturer Id                   = %hu\n", get16(otp + 54));
        seq_printf(s, "        Part Number                       = %s\n", field<30>(otp + 2).s);
        seq_printf(s, "        Lot                               = %hu\n", get16(otp + 36));
        seq_printf(s, "        Copyright                         = %s\n", field<64>(otp + 56).s);
        break;
    }
    case 2:
    case 3:
    case 4: {
        u16 date = get16(otp + 98);
        if (version == 4)
            seq_printf(s, "        Date (YYYY-MM-DD)                 = %4d-%02d-%02d\n", (date & 0xF) + 2010,
                       (date >> 4) & 0xF, date >> 8);
        else
            seq_printf(s, "        Date (Week:Year)                  = %d:%d\n", date >> 8, date & 0xFF);
        seq_printf(s, "        Serial Number                     = %s\n", field<16>(otp + 82).s);
        seq_printf(s, "        Manufacturer Id                   = %s\n", field<64>(otp + 18).s);
        seq_printf(s, "        Board Type                        = %s\n", field<16>(otp + 2).s);
        seq_printf(s, "        Copyright                         = %s\n", field<64>(otp + 100).s);
        break;
    }
    case 5:
        seq_printf(s, "        Top Assembly Part Number          = %s\n", field<17>(otp + 67).s);
        seq_printf(s, "        Top Assembly Serial Number        = %s\n", field<17>(otp + 84).s);
        seq_printf(s, "        Top Assembly Date                 = %s\n\n", field<9>(otp + 101).s);
        seq_printf(s, "        Base Board Part Number            = %s\n", field<17>(otp + 110).s);
        seq_printf(s, "        Base Board Serial Number          = %s\n", field<17>(otp + 127).s);
        seq_printf(s, "        Base Board Date                   = %s\n\n", field<9>(otp + 144).s);
        if (st->num_fc == 2) {
            seq_printf(s, "        Daughter Board Part Number        = %s\n", field<17>(otp + 153).s);
            seq_printf(s, "        Daughter Board Serial Number      = %s\n", field<17>(otp + 170).s);
            seq_printf(s, "        Daughter Board Date               = %s\n\n", field<9>(otp + 187).s);
        }
        seq_printf(s, "        Copyright                         = %s\n", field<65>(otp + 2).s);
        break;
    }
}

void display_oem_info(struct seq_file *s, struct nand_st *st)
{
    const struct oem_info *o = &st->oem;

    seq_printf(s, "OEM Info:\n");
    seq_printf(s, "        Version                           = %d\n", o->version);
    seq_printf(s, "        Serial Number                     = %s\n", o->oem_serial_num);
    seq_printf(s, "        Vendor Id                         = %s\n", o->t10_vendor_iden);
    seq_printf(s, "        Product Id                        = %s\n", o->product_iden);
    seq_printf(s, "        Product Rev                       = %s\n", o->product_rev);
    seq_printf(s, "        Vendor Spec                       = %s\n", o->vendor_spec);
    seq_printf(s, "        Copyright                         = %s\n", o->copyright);
    seq_printf(s, "        Marketing Name                    = %s\n", o->marketing_name);
    seq_printf(s, "        OUI24                             = %x\n", o->oui24);
    seq_printf(s, "        CRC                               = %x\n", o->crc);
}

/* Runs a text into a show buffer. */
template <typename T, typename F> int show_into(char *buf, size_t len, T *owner, F print)
{
    struct seq_file s;

    plat_seq_init(&s, buf, len);
    print(&s, owner);
    return (int)s.count;
}

} // namespace

u64 get_eraseblocks_per_subchannel(struct nand_fc *fc)
{
    if (!fc->ebs)
        return 0;
    return fc->scsz / fc->ebs;
}

void display_calib_info(struct seq_file *s, struct nand_fc *fc)
{
    int k = 8 * std::popcount(fc->working_meta_mask);

    seq_printf(s, "Calibration Info:\n");
    seq_printf(s, "        BAR0 Calibration (16K reads)      = %llu ns, %llu cpu cycles\n",
               cycles_to_ns(fc->reg_read_cycles), (unsigned long long)fc->reg_read_cycles);
    seq_printf(s, "        BAR0 Calibration (16K writes)     = %llu ns, %llu cpu cycles\n",
               cycles_to_ns(fc->reg_write_cycles), (unsigned long long)fc->reg_write_cycles);
    seq_printf(s, "        PCIe Calibration (%dK reads)      = %llu ns, %llu cpu cycles\n", k,
               cycles_to_ns(fc->calib_read_cycles), (unsigned long long)fc->calib_read_cycles);
    seq_printf(s, "        PCIe Calibration (%dK writes)     = %llu ns, %llu cpu cycles\n", k,
               cycles_to_ns(fc->calib_write_cycles), (unsigned long long)fc->calib_write_cycles);
}

void display_timer_state(struct seq_file *s, struct nand_fc *fc)
{
    struct gwtimers *t = fc->gwtimers;

    seq_printf(s, "Timer state:\n");
    seq_printf(s, "        Allocated bitmap                  = 0x%lx \n", t ? t->allocated : 0ul);
    seq_printf(s, "        Active bitmap                     = 0x%lx \n", t ? READ_ONCE(t->active) : 0ul);
    for (int i = 0; i < GW_NUM_TIMERS; i++) {
        const struct gwtimer_stats *ts = t ? &t->stats[i] : nullptr;
        seq_printf(s, "        Timer%d(rqs,resp,lastval)          = %llu,%llu,0x%llx \n", i,
                   ts ? (unsigned long long)ts->requests : 0ull, ts ? (unsigned long long)ts->responses : 0ull,
                   ts ? (unsigned long long)ts->last_value : 0ull);
    }
}

void display_rps(struct seq_file *s, struct nand_fc *fc)
{
    for (u32 i = 0; i < fc->slices && i < NAND_MAX_SLICES; i++)
        seq_printf(s, "%hu ", (fc->working_mask >> i) & 1 ? fc->rps[i] : (u16)0);
}

void display_hw_info(struct seq_file *s, struct nand_fc *fc, int card)
{
    struct nand_st *st = fc->card;

    seq_printf(s, "HW info:\n");
    seq_printf(s, "        %.34s= %u\n", "Tessaryn II/III Controller RTL rev                      ", fc->fpga_version);
    seq_printf(s, "        %.34s= %d\n", "Tessaryn II/III Controller ucode rev                    ",
               (int)fc->ucode_version);
    seq_printf(s, "        %.34s= %d MHz\n", "Tessaryn II/III Controller frequency                    ",
               (int)fc->clock_mhz);
    seq_printf(s, "        Module Controller RTL rev         = %x\n", fc->rtl_rev);
    seq_printf(s, "        Module Controller ucode rev       = %u\n", fc->imem_version);
    if (card) {
        gw_seq_printf_temperature(s, "        Card Temperature                 ", gw_temperature_read(st));
        seq_printf(s, "        CPU Frequency                     = Unavailable\n");
        if (st->is_v2) {
            seq_printf(s, "        Board Id                          = 0x%x (0x%016llx)\n", st->board_id & 3,
                       (unsigned long long)fc_reg_read(fc, FCR_BoardId));
            seq_printf(s, "        CPLD Version                      = 0x%x\n", st->cpld_version);
            seq_printf(s, "        Secondary Image Use               = 0x%d\n", st->cpld_flag);
        }
    } else {
        gw_seq_printf_temperature(s, "        Card Temperature                 ", fc_temperature_read(fc));
        seq_printf(s, "        CPU Frequency                     = Unavailable\n");
        if (fc->index == 1)
            seq_printf(s, "        PCI Link Info                     = Gen %d x%d\n", fc->sec_link_status & 0xF,
                       (fc->sec_link_status >> 4) & 0x3F);
    }
}

void display_geometry_info(struct seq_file *s, struct nand_fc *fc, int card)
{
    struct nand_st *st = fc->card;
    const struct cardinfo *row = fc->part_row;
    u32 schans = row ? row->subchannels : 0;
    u64 wmask = card ? st->working_slice_mask : fc->working_mask;

    seq_printf(s, "Geometry:\n");
    seq_printf(s, "        Flash Type                        = %s\n", row ? row->flash_type_name : "");
    seq_printf(s, "        Flash DBID                        = 0x%08x\n", row ? row->dbid : 0);
    seq_printf(s, "        Master CFI                        = %02X-%02X-%02X-%02X-%02X\n", fc->master_cfi[0],
               fc->master_cfi[1], fc->master_cfi[2], fc->master_cfi[3], fc->master_cfi[4]);
    if (card)
        seq_printf(s, "        Number of Controllers             = %d\n", st->num_fc);
    else
        seq_printf(s, "        DPP Enabled                       = %d\n", fc->dpp_enabled);
    seq_printf(s, "        Number of erase-blocks/subchannel = %lld\n", (long long)get_eraseblocks_per_subchannel(fc));
    seq_printf(s, "        Number of subchannels/channel     = %d\n", (int)schans);
    seq_printf(s, "        Number of channels/slice          = %d\n", fc->channels);
    seq_printf(s, "        Total working slices              = %lu\n", (unsigned long)std::popcount(wmask));
    seq_printf(s, "        Working slice mask                = 0x%04llX\n", (unsigned long long)wmask);
    seq_printf(s, "        Working meta mask                 = 0x%02llX\n",
               (unsigned long long)(card ? st->working_meta_mask : fc->working_meta_mask));
    if (card)
        seq_printf(s, "        Watermark slice mask              = 0x%04llX\n", (unsigned long long)fc->watermark_mask);
    seq_printf(s, "        Write Page Size                   = %hu\n", fc->wps);
    seq_printf(s, "        Read Page Size for slice          = ");
    if (card) {
        for (int c = 0; c < st->num_fc; c++)
            display_rps(s, &st->fc[c]);
    } else {
        display_rps(s, fc);
    }

    seq_printf(s, "\n");
    seq_printf(s, "        Meta Slice Multiple               = %u\n", 2u);
    seq_printf(s, "        Meta Slice Interleave             = %u\n", 16u);
    seq_printf(s, "        Physical Erase Block Size         = %u\n", fc->ebs);
    seq_printf(s, "        Slice Size                        = %llu GB\n",
               (unsigned long long)(((u64)schans * fc->channels * fc->scsz) >> 30));
    seq_printf(s, "        Total Device Size                 = %llu GB\n",
               (unsigned long long)((card ? st->total_bytes : fc->capacity) >> 30));
    seq_printf(s, "        bch threshold                     = %d\n", (int)init_get_bch_threshold(fc));
    seq_printf(s, "        Die Id Length                     = %u \n", row ? row->dieid_len : 0);
    seq_printf(s, "        ECC level                         = %s \n", ecc_level_name(fc->ecc_level));
    if (!st->is_v2) {
        u32 per_db = row ? row->slices_per_db : 0;
        seq_printf(s, "        Num slices/DB                     = %u\n", per_db);
        seq_printf(s, "        Num DBs                           = %u\n",
                   per_db ? (u32)std::popcount(wmask) / per_db : 0);
        seq_printf(s, "        Decker Type                       = %u\n", row ? row->decker_type : 0);
    }
    if (card) {
        seq_printf(s, "        Capability Mask                   = 0x%08x\n", st->cap_mask);
        seq_printf(s, "        Boot Flag                         = %u\n", st->boot_flag);
        seq_printf(s, "        ROM SVN ver                       = %u\n", st->rom_svn_rev);
        seq_printf(s, "        DECC Flag                         = %u\n", st->decc_flag);
    }
}

void print_gw_data(struct seq_file *s, struct nand_st *st)
{
    struct nand_fc *fc = first_fc(st);
    struct pci_dev *pdev = st->pdev;
    const struct gw_params *p = &st->gw_params;

    display_hw_info(s, fc, 1);
    seq_printf(s, "        PCI                               = %04x:%02x:%02x.%x\n", pci_domain_nr(pdev->bus),
               pdev->bus->number, PCI_SLOT(pdev->devfn), PCI_FUNC(pdev->devfn));
    seq_printf(s, "        BAR0                              = phys 0x%llx virt 0x%llx (size %lld MB)\n",
               (unsigned long long)p->bar0_start, (unsigned long long)(uintptr_t)st->csr,
               (long long)(p->bar0_len >> 20));
    if (!st->is_v2)
        seq_printf(s, "        BAR1                              = phys 0x%llx (size %lld KB)\n",
                   (unsigned long long)p->region2_start, (long long)(p->region2_len >> 10));
    seq_printf(s, "        Module load time(uuid)            = %llu\n", (unsigned long long)st->complete_init_time);
    display_geometry_info(s, fc, 1);
    display_otp_info(s, st);
    display_oem_info(s, st);
}

void print_sl2ms_data(struct seq_file *s, struct nand_st *st)
{
    for (u32 m = 0; m < st->meta_slices && m < NAND_MAX_META_SLICES; m++)
        if ((st->working_meta_mask >> m) & 1)
            seq_printf(s, "   Meta Slice %u Slice_a %2u slice_b %2u\n", m, st->ms_map[m].first,
                       st->ms_map[m].second);
}

int show_gw_info(struct vreg *r, char *buf, size_t len)
{
    struct nand_st *st = (struct nand_st *)((struct fc_chip_regs *)r->priv)->owner;
    return show_into(buf, len, st, print_gw_data);
}

int show_info(struct vreg *r, char *buf, size_t len)
{
    struct nand_fc *fc = (struct nand_fc *)((struct fc_chip_regs *)r->priv)->owner;
    return show_into(buf, len, fc, print_driver_data);
}

int show_ms2slinfo(struct vreg *r, char *buf, size_t len)
{
    struct nand_st *st = (struct nand_st *)((struct fc_chip_regs *)r->priv)->owner;
    return show_into(buf, len, st, print_sl2ms_data);
}
