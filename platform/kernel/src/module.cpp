/* The module loader: modules are shared objects in one folder, opened in
 * dependency order, with their parameters set, their heap made and their
 * init run under their own module id. */
#include "kplat/host.h"
#include "kplat/mem.h"
#include "kplat/module.h"
#include "kplat/printk.h"
#include "kplat/scsi.h"
#include "kplat/vmk.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

struct owned_charp {
    struct kernel_param *param;
    char *value;                /* ours to free */
    char *before;               /* the variable's value before the load */
};

struct loaded_module {
    std::string name;
    std::string path;
    void *handle;
    struct module *mod;
    int (*init)(void);
    void (*cleanup)(void);
    std::vector<std::string> requires_;
    std::vector<owned_charp> charps;
};

/* load_mutex serialises loads and unloads, including the module code they
 * run; list_mutex only guards the list, so that a module's init may look
 * modules up. */
std::mutex load_mutex;
std::mutex list_mutex;
std::vector<loaded_module *> modules;   /* load order */
std::string module_dir = ".";
int next_module_id = 1;
char unmapped_marker;

void set_what(std::string *what, const std::string &text)
{
    if (what)
        *what = text;
}

loaded_module *find_locked(const std::string &name)
{
    for (loaded_module *lm : modules)
        if (lm->name == name)
            return lm;
    return nullptr;
}

/* ---- .modinfo from the file ------------------------------------------- */

bool read_at(int fd, void *buf, size_t len, u64 off)
{
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
        off += (u64)n;
    }
    return true;
}

/* The NUL-separated "key=value" entries of the ELF section ".modinfo"; a
 * file without that section has none. -ENOEXEC when it is no ELF64 object. */
int read_modinfo(const std::string &path, std::vector<std::string> *info)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    Elf64_Ehdr eh;
    int rc = -ENOEXEC;
    std::vector<Elf64_Shdr> sh;
    std::string names;
    size_t shnum;
    size_t shstrndx;

    if (fstat(fd, &st) || !read_at(fd, &eh, sizeof(eh), 0))
        goto out;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0)
        goto out;
    shnum = eh.e_shnum;
    shstrndx = eh.e_shstrndx;
    if (shnum == 0 || shstrndx == SHN_XINDEX) {
        /* Many sections: the real counts live in section 0. */
        Elf64_Shdr s0;
        if (!read_at(fd, &s0, sizeof(s0), eh.e_shoff))
            goto out;
        if (shnum == 0)
            shnum = s0.sh_size;
        if (shstrndx == SHN_XINDEX)
            shstrndx = s0.sh_link;
    }
    if (shnum == 0 || shnum > 65536 || shstrndx >= shnum ||
        eh.e_shoff + shnum * sizeof(Elf64_Shdr) > (u64)st.st_size)
        goto out;
    sh.resize(shnum);
    if (!read_at(fd, sh.data(), shnum * sizeof(Elf64_Shdr), eh.e_shoff))
        goto out;
    if (sh[shstrndx].sh_offset + sh[shstrndx].sh_size > (u64)st.st_size)
        goto out;
    names.resize(sh[shstrndx].sh_size);
    if (!read_at(fd, names.data(), names.size(), sh[shstrndx].sh_offset))
        goto out;
    rc = 0;
    for (const Elf64_Shdr &s : sh) {
        if (s.sh_name >= names.size() || strcmp(names.c_str() + s.sh_name, ".modinfo") != 0)
            continue;
        if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > (u64)st.st_size) {
            rc = -ENOEXEC;
            break;
        }
        std::string data(s.sh_size, '\0');
        if (!read_at(fd, data.data(), data.size(), s.sh_offset)) {
            rc = -ENOEXEC;
            break;
        }
        for (size_t pos = 0; pos < data.size();) {
            size_t end = data.find('\0', pos);
            if (end == std::string::npos)
                end = data.size();
            if (end > pos)
                info->push_back(data.substr(pos, end - pos));
            pos = end + 1;
        }
        break;
    }
out:
    close(fd);
    return rc;
}

/* ---- Parameters -------------------------------------------------------- */

struct kernel_param *find_param(struct module *m, const std::string &name)
{
    for (struct kernel_param *p = m->params; p; p = p->next)
        if (name == p->name)
            return p;
    return nullptr;
}

bool parse_signed(const char *s, long long lo, long long hi, long long *out)
{
    if (!*s)
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_unsigned(const char *s, unsigned long long hi, unsigned long long *out)
{
    while (*s == ' ' || *s == '\t')
        s++;
    if (!*s || *s == '-')
        return false;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno || *end || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_bool(const char *s, bool *out)
{
    static const char *const yes[] = {"1", "y", "Y", "on"};
    static const char *const no[] = {"0", "n", "N", "off"};
    for (const char *t : yes)
        if (!strcmp(s, t)) {
            *out = true;
            return true;
        }
    for (const char *t : no)
        if (!strcmp(s, t)) {
            *out = false;
            return true;
        }
    return false;
}

int set_param(loaded_module *lm, struct kernel_param *p, const char *value)
{
    long long sv;
    unsigned long long uv;
    bool bv;

    switch (p->type) {
    case KPARAM_charp: {
        char *copy = strdup(value);
        if (!copy)
            return -ENOMEM;
        char **var = static_cast<char **>(p->arg);
        auto it = std::find_if(lm->charps.begin(), lm->charps.end(),
                               [p](const owned_charp &c) { return c.param == p; });
        if (it != lm->charps.end()) {
            free(it->value);
            it->value = copy;
        } else {
            lm->charps.push_back({p, copy, *var});
        }
        *var = copy;
        return 0;
    }
    case KPARAM_int:
        if (!parse_signed(value, INT_MIN, INT_MAX, &sv))
            return -EINVAL;
        *static_cast<int *>(p->arg) = (int)sv;
        return 0;
    case KPARAM_long:
        if (!parse_signed(value, LONG_MIN, LONG_MAX, &sv))
            return -EINVAL;
        *static_cast<long *>(p->arg) = (long)sv;
        return 0;
    case KPARAM_uint:
        if (!parse_unsigned(value, UINT_MAX, &uv))
            return -EINVAL;
        *static_cast<unsigned *>(p->arg) = (unsigned)uv;
        return 0;
    case KPARAM_ulong:
        if (!parse_unsigned(value, ULONG_MAX, &uv))
            return -EINVAL;
        *static_cast<unsigned long *>(p->arg) = (unsigned long)uv;
        return 0;
    case KPARAM_bool:
        if (!parse_bool(value, &bv))
            return -EINVAL;
        *static_cast<bool *>(p->arg) = bv;
        return 0;
    }
    return -EINVAL;
}

/* Gives charp variables back their value from before the load and frees
 * the copies the loader made. */
void free_charps(loaded_module *lm)
{
    for (owned_charp &c : lm->charps) {
        *static_cast<char **>(c.param->arg) = c.before;
        free(c.value);
    }
    lm->charps.clear();
}

/* A heap bound from the module's own parameter; absent means unbounded. */
int heap_param(struct module *m, const char *name, size_t dflt, size_t *out)
{
    struct kernel_param *p = find_param(m, name);
    *out = dflt;
    if (!p)
        return 0;
    long long v;
    switch (p->type) {
    case KPARAM_int: v = *static_cast<int *>(p->arg); break;
    case KPARAM_long: v = *static_cast<long *>(p->arg); break;
    case KPARAM_uint: *out = *static_cast<unsigned *>(p->arg); return 0;
    case KPARAM_ulong: *out = *static_cast<unsigned long *>(p->arg); return 0;
    default: return 0;
    }
    if (v < 0)
        return -EINVAL;
    *out = (size_t)v;
    return 0;
}

/* ---- Teardown shared by a failed init and an unload --------------------- */

void check_threads(loaded_module *lm)
{
    int alive = plat_module_threads_alive(lm->mod);
    if (alive > 0) {
        printk("<0>%s: %d kernel thread(s) still running after the module's exit\n", lm->name.c_str(),
               alive);
        BUG();
    }
}

void release_module(loaded_module *lm)
{
    if (lm->mod->heap) {
        size_t held = plat_heap_destroy(lm->mod->heap);
        if (held)
            printk("<3>%s: %zu heap bytes still held after cleanup\n", lm->name.c_str(), held);
        lm->mod->heap = nullptr;
    }
    free_charps(lm);
    /* Left set: should dlclose not unmap the object, the next load sees it. */
    lm->mod->loader = &unmapped_marker;
    dlclose(lm->handle);
    delete lm;
}

void unlist(loaded_module *lm)
{
    std::lock_guard<std::mutex> g(list_mutex);
    modules.erase(std::remove(modules.begin(), modules.end(), lm), modules.end());
}

/* Runs a module entry under the module's id, as the host does. */
template <typename F> auto run_as(loaded_module *lm, F fn)
{
    vmk_ModuleID prev = vmk_ModuleGetCurrentID();
    vmk_ModuleSetCurrentID(lm->mod->id);
    auto rc = fn();
    vmk_ModuleSetCurrentID(prev);
    return rc;
}

int unload_locked(const std::string &name, std::string *what)
{
    loaded_module *lm;
    {
        std::lock_guard<std::mutex> g(list_mutex);
        lm = find_locked(name);
        if (!lm) {
            set_what(what, "not loaded");
            return -ENOENT;
        }
        for (loaded_module *other : modules)
            if (std::find(other->requires_.begin(), other->requires_.end(), name) != other->requires_.end()) {
                set_what(what, "used by " + other->name);
                return -EBUSY;
            }
    }
    /* Going first, then the count: a racing try_module_get either sees the
     * state or is seen here. */
    lm->mod->state.store(MODULE_STATE_GOING);
    if (lm->mod->refcnt.load() > 0) {
        lm->mod->state.store(MODULE_STATE_LIVE);
        set_what(what, "in use");
        return -EBUSY;
    }
    if (lm->cleanup)
        run_as(lm, [lm] { lm->cleanup(); return 0; });
    check_threads(lm);
    unlist(lm);
    release_module(lm);
    return 0;
}

} // namespace

/* ---- Host side ---------------------------------------------------------- */

void plat_module_set_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> g(load_mutex);
    module_dir = dir;
}

int plat_module_load(const std::string &name, const std::vector<std::string> &params, std::string *what)
{
    std::lock_guard<std::mutex> g(load_mutex);

    if (name.empty() || name.find('/') != std::string::npos || name.size() >= sizeof(((struct module *)0)->name)) {
        set_what(what, "bad module name");
        return -EINVAL;
    }
    {
        std::lock_guard<std::mutex> lg(list_mutex);
        if (find_locked(name)) {
            set_what(what, "already loaded");
            return -EEXIST;
        }
    }
    std::string path = module_dir + "/" + name + ".so";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        set_what(what, err == ENOENT ? "no such module" : "cannot read module");
        return -err;
    }

    std::vector<std::string> info;
    int rc = read_modinfo(path, &info);
    if (rc) {
        set_what(what, rc == -ENOEXEC ? "not a module" : "cannot read module");
        return rc;
    }
    std::vector<std::string> requires_;
    bool global = false;
    for (const std::string &e : info) {
        if (e.rfind("requires=", 0) == 0)
            requires_.push_back(e.substr(9));
        else if (e == "exports=global")
            global = true;
    }
    {
        std::lock_guard<std::mutex> lg(list_mutex);
        for (const std::string &r : requires_)
            if (!find_locked(r)) {
                set_what(what, "requires " + r);
                return -ENOENT;
            }
    }

    void *handle = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle) {
        const char *err = dlerror();
        set_what(what, std::string("cannot open module: ") + (err ? err : "unknown error"));
        return -ENOEXEC;
    }
    auto record_fn = reinterpret_cast<struct module *(*)(void)>(dlsym(handle, "plat_module_record"));
    auto init_fn = reinterpret_cast<int (*)(void)>(dlsym(handle, "init_module"));
    auto cleanup_fn = reinterpret_cast<void (*)(void)>(dlsym(handle, "cleanup_module"));
    if (!record_fn || !init_fn) {
        dlclose(handle);
        set_what(what, record_fn ? "no init_module" : "no module record");
        return -ENOEXEC;
    }
    struct module *m = record_fn();
    if (m->loader) {
        /* The object was not really unloaded last time: its state is stale. */
        dlclose(handle);
        set_what(what, "module still mapped from an earlier load");
        return -EBUSY;
    }

    loaded_module *lm = new loaded_module{name, path, handle, m, init_fn, cleanup_fn, requires_, {}};
    snprintf(m->name, sizeof(m->name), "%s", name.c_str());
    m->state.store(MODULE_STATE_UNFORMED);
    m->refcnt.store(0);
    m->heap = nullptr;
    m->loader = lm;

    for (const std::string &kv : params) {
        size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq);
        struct kernel_param *p = find_param(m, key);
        if (!p) {
            set_what(what, "unknown parameter " + key);
            rc = -EINVAL;
        } else if (eq == std::string::npos) {
            set_what(what, "parameter " + key + " needs a value");
            rc = -EINVAL;
        } else {
            rc = set_param(lm, p, kv.c_str() + eq + 1);
            if (rc)
                set_what(what, rc == -ENOMEM ? "out of memory" : "bad value for " + key);
        }
        if (rc) {
            release_module(lm);
            return rc;
        }
    }

    size_t initial, max;
    rc = heap_param(m, "heap_initial", 0, &initial);
    if (!rc)
        rc = heap_param(m, "heap_max", SIZE_MAX, &max);
    if (rc) {
        set_what(what, "bad heap size");
        release_module(lm);
        return rc;
    }
    m->heap = plat_heap_create(m->name, initial, max);
    if (!m->heap) {
        set_what(what, "cannot create heap");
        release_module(lm);
        return -ENOMEM;
    }

    m->id = next_module_id++;
    m->state.store(MODULE_STATE_COMING);
    {
        std::lock_guard<std::mutex> lg(list_mutex);
        modules.push_back(lm);
    }
    rc = run_as(lm, [lm] { return lm->init(); });
    if (rc) {
        m->state.store(MODULE_STATE_GOING);
        check_threads(lm);
        unlist(lm);
        release_module(lm);
        set_what(what, "init failed");
        return rc;
    }
    m->state.store(MODULE_STATE_LIVE);
    return 0;
}

int plat_module_unload(const std::string &name, std::string *what)
{
    std::lock_guard<std::mutex> g(load_mutex);
    return unload_locked(name, what);
}

int plat_module_unload_all(std::string *what)
{
    std::lock_guard<std::mutex> g(load_mutex);
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lg(list_mutex);
        for (loaded_module *lm : modules)
            names.push_back(lm->name);
    }
    int first = 0;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        std::string w;
        int rc = unload_locked(*it, &w);
        if (rc && !first) {
            first = rc;
            set_what(what, "unload " + *it + ": " + w);
        }
    }
    return first;
}

std::vector<plat_module_info> plat_module_list(void)
{
    std::lock_guard<std::mutex> g(list_mutex);
    std::vector<plat_module_info> out;
    for (loaded_module *lm : modules) {
        plat_module_info info{lm->name, module_refcount(lm->mod), {}};
        for (loaded_module *other : modules)
            if (std::find(other->requires_.begin(), other->requires_.end(), lm->name) != other->requires_.end())
                info.used_by.push_back(other->name);
        info.use_count += (int)info.used_by.size();
        out.push_back(std::move(info));
    }
    return out;
}

struct module *plat_module_find(const std::string &name)
{
    std::lock_guard<std::mutex> g(list_mutex);
    loaded_module *lm = find_locked(name);
    return lm ? lm->mod : nullptr;
}

/* ---- Use counts --------------------------------------------------------- */

bool try_module_get(struct module *m)
{
    if (!m)
        return true;
    m->refcnt.fetch_add(1);
    if (m->state.load() == MODULE_STATE_GOING) {
        m->refcnt.fetch_sub(1);
        return false;
    }
    return true;
}

void module_put(struct module *m)
{
    if (!m)
        return;
    int before = m->refcnt.fetch_sub(1);
    WARN_ON(before <= 0);
}

int module_refcount(struct module *m)
{
    return m ? m->refcnt.load() : 0;
}

/* ---- Use counts by module id ---------------------------------------------- */

namespace {

struct module *module_by_id(vmk_ModuleID id)
{
    std::lock_guard<std::mutex> g(list_mutex);
    for (loaded_module *lm : modules)
        if (lm->mod->id == id)
            return lm->mod;
    return nullptr;
}

} // namespace

VMK_ReturnStatus vmk_ModuleIncUseCount(vmk_ModuleID id)
{
    if (id == 0)
        return VMK_OK;          /* the in-process program: it is never unloaded */
    struct module *m = module_by_id(id);
    if (!m)
        return VMK_NOT_FOUND;
    return try_module_get(m) ? VMK_OK : VMK_FAILURE;
}

VMK_ReturnStatus vmk_ModuleDecUseCount(vmk_ModuleID id)
{
    if (id == 0)
        return VMK_OK;
    struct module *m = module_by_id(id);
    if (!m)
        return VMK_NOT_FOUND;
    module_put(m);
    return VMK_OK;
}
