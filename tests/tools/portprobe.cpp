/* portprobe: module 0 requests of the management device as the library
 * sends them, built field by field from include/ztcport_mgmt.h; built 64-bit
 * (portprobe) and -m32 (portprobe32).
 *
 * Prints the call's return (or -errno) first, then "name = value" lines of
 * the answer's fields for the operation. Exit status 0 on success, 1 on a
 * failed request, 2 on a usage error.
 *
 *   portprobe version [OPTS]                     op 2
 *   portprobe moni DRIVE [OPTS]                  op 0
 *   portprobe beacon DRIVE read|write [VAL] [--bversion V] [OPTS]
 *   portprobe mininfo DRIVE [--iversion V] [OPTS]
 *   portprobe config DRIVE [--boot B] [--decc D] [--rom R] [OPTS]
 *   OPTS: --len N (bytes sent as the length), --version V, --op N,
 *         --badbuf (an unmapped record) */
#include "pu/pu.h"
#include "pxm_ioctl.h"
#include "ztcport_mgmt.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char pxm_dev[] = "/dev/" PXM_DEVICE_NAME;

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: portprobe version|moni|beacon|mininfo|config ... (see the source's header)\n");
    exit(2);
}

long long num(const std::string &s)
{
    if (s.empty())
        usage();
    char *end;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 0);
    if (errno || *end)
        usage();
    return v;
}

struct opts {
    long long len = sizeof(corvel_mgmt_options_t);
    bool bad_buf = false;
};

/* Sends the record; a --len above the record's size pads with zeros. */
long send(corvel_mgmt_options_t *rec, const opts &o)
{
    int fd = pu_open(pxm_dev, O_RDWR);
    if (fd < 0)
        return -errno;
    std::vector<unsigned char> buf((size_t)std::max<long long>(o.len, (long long)sizeof(*rec)) + 1, 0);
    memcpy(buf.data(), rec, sizeof(*rec));
    void *p = buf.data();
    if (o.bad_buf) {
        p = mmap(nullptr, (size_t)sysconf(_SC_PAGESIZE), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            perror("portprobe: mmap");
            exit(1);
        }
    }
    struct pxm_mgmt_s req;
    memset(&req, 0, sizeof(req));
    req.version = PXM_MGMT_VERSION;
    req.mod_id = ZTCPORT_MGMT_MOD_ID;
    req.buf = p;
    req.len = (unsigned long)o.len;
    long rc = pu_ioctl(fd, PXM_IOC_MGMT_NATIVE, &req) < 0 ? -errno : 0;
    pu_close(fd);
    if (!o.bad_buf)
        memcpy(rec, buf.data(), sizeof(*rec));
    return rc;
}

/* A fixed-width field up to its first NUL. */
std::string text(const char *s, size_t n) { return std::string(s, strnlen(s, n)); }
#define FIELD_TEXT(m, f) printf(#f " = %s\n", text((const char *)(m)->f, sizeof((m)->f)).c_str())

void print_moni(const struct corvel_monitor_s *m)
{
    printf("error_number = %d\n", m->error_number);
    FIELD_TEXT(m, serial_num);
    printf("version = %" PRIu64 "\n", m->version);
    FIELD_TEXT(m, mfg_serial_num);
    FIELD_TEXT(m, manufacturer);
    FIELD_TEXT(m, board_type);
    FIELD_TEXT(m, oem_serial_num);
    FIELD_TEXT(m, t10_vendor_iden);
    FIELD_TEXT(m, product_iden);
    FIELD_TEXT(m, product_rev);
    FIELD_TEXT(m, vendor_spec);
    FIELD_TEXT(m, copyright);
    FIELD_TEXT(m, marketing_name);
    FIELD_TEXT(m, card_name);
    printf("morvath_controller_revision = %u\n", m->morvath_controller_revision);
    printf("module_controller_revision = 0x%x\n", m->module_controller_revision);
    printf("module_ucode_revision = %u\n", m->module_ucode_revision);
    printf("morvath_controller_freq = %u\n", m->morvath_controller_freq);
    printf("pci_addr = %04x:%02x:%02x.%x\n", m->pci_addr.domain, m->pci_addr.bus, m->pci_addr.slot,
           m->pci_addr.func);
    printf("pci_id.vendor = 0x%04x\n", m->pci_id.vendor);
    printf("pci_id.device = 0x%02x\n", m->pci_id.device);
    printf("pci_id.subsystem_vendor = 0x%04x\n", m->pci_id.subsystem_vendor);
    printf("pci_id.subsystem_device = 0x%04x\n", m->pci_id.subsystem_device);
    printf("pci_id.revision = %u\n", m->pci_id.revision);
    printf("raw_capacity = %" PRIu64 "\n", m->raw_capacity);
    FIELD_TEXT(m, flash_type);
    printf("flash_info.flash_type = %u\n", m->flash_info.flash_type);
    printf("max_pe_count = %u\n", m->max_pe_count);
    printf("cfi = %02x-%02x-%02x-%02x-%02x\n", m->cfi[0], m->cfi[1], m->cfi[2], m->cfi[3], m->cfi[4]);
    printf("num_dbs = %u\n", m->num_dbs);
    printf("working_slicemask = 0x%x\n", m->working_slicemask);
    printf("watermark_slicemask = 0x%x\n", m->watermark_slicemask);
    printf("slice_size = %" PRIu64 "\n", m->slice_size);
    printf("ebsz = %" PRIu64 "\n", m->ebsz);
    printf("wps = %u\n", m->wps);
    printf("slices_per_db = %u\n", m->slices_per_db);
    printf("channels_per_slice = %u\n", m->channels_per_slice);
    printf("subchannels_per_channel = %u\n", m->subchannels_per_channel);
    printf("decker_type = %u\n", m->decker_type);
    printf("bch_threshold = %u\n", m->bch_threshold);
    printf("no_of_platters = %u\n", m->no_of_platters);
    printf("dyn_decc_cfg_supported = %u\n", m->dyn_decc_cfg_supported);
    printf("temperature_in_k = %d\n", m->temperature_in_k);
    printf("temperature_threshold_in_k = %d\n", m->temperature_threshold_in_k);
    printf("freeze = %u\n", m->freeze);
    printf("fw_latest_version = %" PRIu64 "\n", m->fw_latest_version);
    printf("card_link_down = %u\n", m->card_link_down);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    std::string cmd = argv[1];
    std::vector<std::string> a(argv + 2, argv + argc);

    corvel_mgmt_options_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.version = ZTCPORT_MGMT_VERSION;
    opts o;
    size_t i = 0;

    if (cmd == "version") {
        rec.mgmt_op = PORT_MGMT_OP_VERSION;
    } else {
        if (a.empty())
            usage();
        memcpy(rec.gwname, a[0].data(), std::min(a[0].size(), sizeof(rec.gwname)));
        i = 1;
        if (cmd == "moni") {
            rec.mgmt_op = PORT_MGMT_OP_MONITOR;
        } else if (cmd == "beacon") {
            rec.mgmt_op = PORT_MGMT_OP_BEACON;
            rec.u.beacon.version = 1;
            if (i >= a.size())
                usage();
            if (a[i] == "read") {
                rec.u.beacon.opcode = 0;
            } else if (a[i] == "write" && i + 1 < a.size()) {
                rec.u.beacon.opcode = 1;
                rec.u.beacon.val = (uint32_t)num(a[++i]);
            } else {
                usage();
            }
            i++;
        } else if (cmd == "mininfo") {
            rec.mgmt_op = PORT_MGMT_OP_MININFO;
            rec.u.info.version = 1;
        } else if (cmd == "config") {
            rec.mgmt_op = PORT_MGMT_OP_CONFIG;
        } else {
            usage();
        }
    }
    for (; i < a.size(); i++) {
        const std::string &k = a[i];
        if (k == "--badbuf") {
            o.bad_buf = true;
            continue;
        }
        if (i + 1 >= a.size())
            usage();
        long long v = num(a[++i]);
        if (k == "--len")
            o.len = v;
        else if (k == "--version")
            rec.version = (uint32_t)v;
        else if (k == "--op")
            rec.mgmt_op = (uint32_t)v;
        else if (k == "--bversion" && cmd == "beacon")
            rec.u.beacon.version = (uint64_t)v;
        else if (k == "--iversion" && cmd == "mininfo")
            rec.u.info.version = (uint64_t)v;
        else if (k == "--boot" && cmd == "config")
            rec.u.config.bootable = (uint32_t)v;
        else if (k == "--decc" && cmd == "config")
            rec.u.config.decc = (uint32_t)v;
        else if (k == "--rom" && cmd == "config")
            rec.u.config.rom_svn_rev = (uint32_t)v;
        else
            usage();
    }

    long rc = send(&rec, o);
    printf("%ld\n", rc);
    if (!rc) {
        if (cmd == "version")
            printf("version = %u\n", rec.version);
        else if (cmd == "moni")
            print_moni(&rec.u.moni);
        else if (cmd == "beacon")
            printf("val = 0x%x\n", rec.u.beacon.val);
        else if (cmd == "mininfo")
            printf("no_of_platters = %u\nrom_svnrev = %u\nbootable = %u\n", rec.u.info.no_of_platters,
                   rec.u.info.rom_svnrev, rec.u.info.bootable);
    }
    fflush(stdout);
    return rc < 0;
}
