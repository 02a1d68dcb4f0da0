/*
 * Makes card folders, and opens and closes them around a running card. An open locks nand.img
 * first, then checks the files against card.conf, and marks the state "running" as its last step.
 * A close with a stop or reboot replaces that mark with the ending and the card's register values.
 * A host that dies leaves the mark in place, so the next open starts the card as after a power
 * cycle. The lock goes with the nand.img descriptor, so the state has to be written before that is
 * closed.
 */
#include "frame/hw_folder.h"

#include "gen2/hw_gen2.h"
#include "gen3/hw_gen3.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Indexed by hw_end, so the order must match the enum. The same words are written to the state
// file and looked up when it is read.
static const char *const end_names[] = {"new", "running", "stop", "reboot"};

std::string hw_state_format(const hw_state &s)
{
    std::string t = std::string("end = ") + end_names[s.end] + "\n";
    char buf[32];
    for (const auto &r : s.regs) {
        // Sixteen digits, the "0x" and the final null take 19 bytes of the 32.
        snprintf(buf, sizeof(buf), "0x%016llx", (unsigned long long)r.second);
        t += "reg " + r.first + " = " + buf + "\n";
    }
    return t;
}

// Strict: a line that is neither blank, the end line nor a register fails the whole parse, and *s
// is set only on success. The end line may stand anywhere but only once, as a second one falls
// through to the register pattern and fails there.
int hw_state_parse(const std::string &text, hw_state *s, std::string *err)
{
    hw_state out;
    bool have_end = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty())
            continue;
        // One byte longer than the %127s and %31s widths below, for the final null. %s stops at a
        // blank, so a register name holding one would not read back.
        char name[128], value[32];
        if (line.compare(0, 6, "end = ") == 0 && !have_end) {
            std::string v = line.substr(6);
            for (int i = 0; i < 4; i++)
                if (v == end_names[i]) {
                    out.end = (hw_end)i;
                    have_end = true;
                }
            // An unknown word after "end = " leaves have_end false and ends up at the error below.
            if (have_end)
                continue;
        } else if (sscanf(line.c_str(), "reg %127s = %31s", name, value) == 2) {
            char *e;
            errno = 0;
            unsigned long long v = strtoull(value, &e, 16);
            if (!errno && !*e) {
                out.regs.emplace_back(name, (uint64_t)v);
                continue;
            }
        }
        *err = "state: bad line '" + line + "'";
        return -EINVAL;
    }
    if (!have_end) {
        *err = "state: no end line";
        return -EINVAL;
    }
    *s = out;
    return 0;
}

// "new" and "running" both count as a power cycle, since neither state comes with saved registers.
hw_start hw_start_after(hw_end end)
{
    switch (end) {
    case HW_END_STOP:
        return HW_START_RELOAD;
    case HW_END_REBOOT:
        return HW_START_REBOOT;
    default:
        return HW_START_POWER_CYCLE;
    }
}

static std::string leaf(const std::string &dir, const char *name)
{
    return dir + "/" + name;
}

static std::string errtext(const std::string &what, int err)
{
    return what + ": " + strerror(err);
}

// Returns 0 or a negative errno. A failure can leave a partial file behind, which hw_mkcard
// removes.
static int write_file(const std::string &path, const std::string &text, std::string *err)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved first, because building the message may change errno.
        int e = errno;
        *err = errtext("cannot create " + path, e);
        return -e;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is turned into EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            *err = errtext("cannot write " + path, e);
            return -e;
        }
        done += (size_t)n;
    }
    // Some file systems report a failed write only at close, so this counts as a write error too.
    if (close(fd) != 0) {
        int e = errno;
        *err = errtext("cannot write " + path, e);
        return -e;
    }
    return 0;
}

static int read_file(const std::string &path, std::string *text, std::string *err)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        int e = errno;
        *err = errtext("cannot read " + path, e);
        return -e;
    }
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text->append(buf, n);
    // fread returns 0 both at the end and on an error, and the stream must be asked which it was
    // before fclose destroys it.
    bool bad = ferror(f);
    fclose(f);
    if (bad) {
        *err = "cannot read " + path;
        return -EIO;
    }
    return 0;
}

/* Replaced whole, so a host that dies mid-write leaves the old state. */
static int write_state(const std::string &dir, const hw_state &s, std::string *err)
{
    // Kept in the same folder so that the rename stays within one file system, where it swaps the
    // file in one step.
    std::string tmp = leaf(dir, "state.new");
    int rc = write_file(tmp, hw_state_format(s), err);
    if (rc)
        return rc;
    if (rename(tmp.c_str(), leaf(dir, "state").c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        *err = errtext("cannot replace " + leaf(dir, "state"), e);
        return -e;
    }
    return 0;
}

// ftruncate sets the length without writing data, so the image reads as zeros and takes up disk
// space only as it is written. O_EXCL refuses a file that already exists.
static int make_sparse(const std::string &path, uint64_t size, std::string *err)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        *err = errtext("cannot create " + path, e);
        return -e;
    }
    if (ftruncate(fd, (off_t)size) != 0) {
        int e = errno;
        close(fd);
        *err = errtext("cannot size " + path + " to " + std::to_string(size) + " bytes", e);
        return -e;
    }
    close(fd);
    return 0;
}

// An unknown device gives false and is handled like the older generations.
static bool third_generation(const hw_conf &conf)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    return d && d->gen == HW_GEN_V3;
}

/* What a factory leaves in the NOR (the generation's seed). */
static int seed_nor(const std::string &path, const hw_conf &conf, const std::vector<hw_factory_bad> &bad,
                    std::string *err)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        *err = errtext("cannot open " + path, e);
        return -e;
    }
    hw_nor_img img;
    int rc = hw_nor_img_attach(&img, fd, hw_gen2_nor_bytes(conf));
    if (!rc)
        rc = third_generation(conf) ? hw_gen3_nor_seed(conf, &img) : hw_gen2_nor_seed(conf, &img);
    // Bad-block marks go on top of the seed, so they come second. V3 cards take none.
    if (!rc && !bad.empty())
        rc = third_generation(conf) ? -EINVAL : hw_gen2_nor_factory_bad(conf, &img, bad);
    close(fd);
    if (rc)
        *err = errtext("cannot seed " + path, -rc);
    return rc;
}

/* The folder's name, kept to what a serial may hold. */
static std::string serial_from(const std::string &dir)
{
    // "/cards/my card/" becomes "my_card": trailing slashes go, the last component is cut to 16
    // bytes, and blanks turn into '_'. For "/" the result is empty, which hw_conf_validate
    // refuses.
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    size_t slash = d.rfind('/');
    std::string base = slash == std::string::npos ? d : d.substr(slash + 1);
    if (base.size() > hw_serial_max)
        base.resize(hw_serial_max);
    for (char &ch : base)
        if (ch <= ' ' || ch > '~')
            ch = '_';
    return base;
}

// Settings and bad-block places are checked before the folder is created, so wrong arguments leave
// the disk untouched. Later failures remove what was made.
int hw_mkcard(const std::string &dir, const hw_mkcard_args &a, std::string *err, const hw_mkcard_firmware &fw,
              const std::vector<hw_factory_bad> &factory_bad)
{
    hw_conf conf;
    int rc = hw_conf_defaults(a.device.value_or(0x40), &conf, err);
    if (rc)
        return -EINVAL;
    if (a.controllers)
        conf.controllers = *a.controllers;
    // Another part brings its own full block count, and an explicit eb_per_schan is applied after
    // it so that it wins. An unknown part is left for hw_conf_validate to report.
    if (a.part) {
        conf.part = *a.part;
        const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
        if (p)
            conf.eb_per_schan = hw_nand_blocks_per_schan(p);
    }
    if (a.eb_per_schan)
        conf.eb_per_schan = *a.eb_per_schan;
    conf.fpga_version = fw.fpga_version.value_or(conf.fpga_version);
    conf.rtl_revision = fw.rtl_revision.value_or(conf.rtl_revision);
    conf.gwfrequency = fw.gwfrequency.value_or(conf.gwfrequency);
    // Must come before the validation, which refuses the empty serial the defaults leave.
    conf.serial = serial_from(dir);
    rc = hw_conf_validate(conf, err);
    if (rc)
        return rc;

    // Places count from 0, so each index must be below its count. The block is held against the
    // part's full count, not eb_per_schan, so a place beyond the backed blocks is accepted.
    if (!factory_bad.empty()) {
        const hw_nand_geometry g = hw_gen2_geometry(conf);
        const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
        for (const hw_factory_bad &b : factory_bad)
            if (third_generation(conf) || !p || b.ctrl >= g.controllers || b.slice >= g.slices_per_controller ||
                b.chan >= g.channels || b.schan >= g.subchannels || b.block >= hw_nand_blocks_per_schan(p)) {
                *err = "factory-bad place " + std::to_string(b.ctrl) + "/" + std::to_string(b.slice) + "/" +
                       std::to_string(b.chan) + "/" + std::to_string(b.schan) + "/" + std::to_string(b.block) +
                       " is not on the card";
                return -EINVAL;
            }
    }
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as existing.
    if (lstat(dir.c_str(), &st) == 0) {
        *err = "already exists";
        return -EEXIST;
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
        int e = errno;
        *err = errtext("cannot create the folder", e);
        return -e;
    }
    hw_state fresh;
    hw_nand_geometry g = hw_gen2_geometry(conf);
    // Each step runs only if those before it succeeded. nor.img has to exist at its full size
    // before it is seeded.
    rc = write_file(leaf(dir, "card.conf"), hw_conf_format(conf), err);
    if (!rc)
        rc = make_sparse(leaf(dir, "nand.img"), hw_nand_image_bytes(&g), err);
    if (!rc)
        rc = make_sparse(leaf(dir, "nor.img"), hw_gen2_nor_bytes(conf), err);
    if (!rc)
        rc = seed_nor(leaf(dir, "nor.img"), conf, factory_bad, err);
    if (!rc)
        rc = write_file(leaf(dir, "state"), hw_state_format(fresh), err);
    if (rc) {
        // Files not yet made just fail to unlink, and rmdir needs the folder empty.
        for (const char *f : {"card.conf", "nand.img", "nor.img", "state"})
            unlink(leaf(dir, f).c_str());
        rmdir(dir.c_str());
    }
    return rc;
}

static int check_size(int fd, const std::string &path, uint64_t want, std::string *err)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        *err = errtext("cannot stat " + path, e);
        return -e;
    }
    // The match must be exact, so changing the geometry in card.conf without resizing the image
    // makes the open fail.
    if ((uint64_t)st.st_size != want) {
        *err = path + " holds " + std::to_string(st.st_size) + " bytes, card.conf's geometry " +
               std::to_string(want);
        return -EINVAL;
    }
    return 0;
}

// Once rc is set the remaining steps are skipped, and one cleanup at the end serves all failures.
// *out is set only on success.
int hw_folder_open(const std::string &dir, hw_folder **out, std::string *err)
{
    hw_folder *f = new hw_folder{};
    f->dir = dir;
    // Zero is a valid descriptor, so -1 tells the cleanup which files were not opened.
    f->nand_fd = f->nor_fd = -1;
    std::string nand = leaf(dir, "nand.img"), nor = leaf(dir, "nor.img");
    std::string text;
    int rc = 0;
    // Locked before card.conf or state is read, so another open cannot change the state in
    // between. LOCK_NB makes a held lock fail at once as -EBUSY instead of waiting.
    f->nand_fd = open(nand.c_str(), O_RDWR | O_CLOEXEC);
    if (f->nand_fd < 0) {
        rc = -errno;
        *err = errtext("cannot open " + nand, -rc);
    } else if (flock(f->nand_fd, LOCK_EX | LOCK_NB) != 0) {
        rc = errno == EWOULDBLOCK ? -EBUSY : -errno;
        *err = rc == -EBUSY ? "card folder " + dir + " is in use by another host" : errtext("cannot lock " + nand, -rc);
    }
    if (!rc) {
        rc = read_file(leaf(dir, "card.conf"), &text, err);
        if (!rc && (rc = hw_conf_parse(text, &f->conf, err)))
            *err = leaf(dir, "card.conf") + ": " + *err;
    }
    if (!rc) {
        f->geometry = hw_gen2_geometry(f->conf);
        f->nor_bytes = hw_gen2_nor_bytes(f->conf);
        rc = check_size(f->nand_fd, nand, hw_nand_image_bytes(&f->geometry), err);
    }
    if (!rc) {
        f->nor_fd = open(nor.c_str(), O_RDWR | O_CLOEXEC);
        if (f->nor_fd < 0) {
            rc = -errno;
            *err = errtext("cannot open " + nor, -rc);
        } else {
            rc = check_size(f->nor_fd, nor, f->nor_bytes, err);
        }
    }
    if (!rc)
        rc = read_file(leaf(dir, "state"), &text, err);
    if (!rc && (rc = hw_state_parse(text, &f->last, err)))
        *err = dir + "/" + *err;
    if (!rc) {
        // Written last, so a refused open keeps the previous ending on disk. It drops the saved
        // registers from the file; from here on they exist only in f->last.
        hw_state running;
        running.end = HW_END_RUNNING;
        rc = write_state(dir, running, err);
    }
    if (rc) {
        if (f->nor_fd >= 0)
            close(f->nor_fd);
        if (f->nand_fd >= 0)
            close(f->nand_fd);
        delete f;
        return rc;
    }
    *out = f;
    return 0;
}

// Frees the folder even when writing the state fails, so f must not be used afterwards whatever is
// returned. The write comes before the descriptors close, while the lock is still held.
int hw_folder_close(hw_folder *f, hw_end end, const std::vector<std::pair<std::string, uint64_t>> &regs,
                    std::string *err)
{
    int rc = 0;
    if (end == HW_END_STOP || end == HW_END_REBOOT) {
        hw_state s;
        s.end = end;
        s.regs = regs;
        rc = write_state(f->dir, s, err);
    }
    close(f->nor_fd);
    close(f->nand_fd);
    delete f;
    return rc;
}

int hw_card_open(const std::string &dir, hw_card **out, std::string *err)
{
    hw_folder *f;
    int rc = hw_folder_open(dir, &f, err);
    if (rc)
        return rc;
    hw_start start = hw_start_after(f->last.end);
    std::vector<std::pair<std::string, uint64_t>> saved;
    // After "stop" or "reboot" the card gets the saved registers back; after a power cycle it
    // starts with none.
    if (start != HW_START_POWER_CYCLE)
        saved = f->last.regs;
    // The card works on the folder's own nor_fd, which hw_folder_close closes, so the folder must
    // outlive the card.
    hw_card *c = third_generation(f->conf) ? hw_gen3_card_create(f->conf, start, saved, f->nor_fd)
                                           : hw_gen2_card_create(f->conf, start, saved, f->nor_fd);
    hw_card_set_folder(c, f);
    *out = c;
    return 0;
}

int hw_card_close(hw_card *c, hw_end end, std::string *err)
{
    hw_folder *f = hw_card_folder(c);
    // Folder and registers are fetched now because the card is gone after the destroy. A card
    // without a folder is just destroyed, and the result is 0.
    std::vector<std::pair<std::string, uint64_t>> regs = hw_retained_values(c);
    /* The card's parts (its NOR chip) use the folder's files to the end. */
    hw_card_destroy(c);
    return f ? hw_folder_close(f, end, regs, err) : 0;
}
