/* proc entries at the proc root. Handlers run without any lock of ours held,
 * since one may create or remove other entries; an entry counts its running
 * handlers so that removal can wait for them. */
#include "kplat/host.h"
#include "kplat/printk.h"
#include "kplat/proc.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

struct plat_proc_impl {
    int users;                  /* handlers running on the entry */
    bool removed;
};

namespace {

std::mutex proc_mutex;
std::condition_variable proc_idle;
std::map<std::string, struct proc_dir_entry *> entries;

constexpr int PROC_PAGE = 4096;

/* Takes a user reference on the named entry; NULL when there is none. */
struct proc_dir_entry *entry_get(const std::string &name)
{
    std::lock_guard<std::mutex> g(proc_mutex);
    auto it = entries.find(name);
    if (it == entries.end())
        return nullptr;
    it->second->impl->users++;
    return it->second;
}

void entry_put(struct proc_dir_entry *e)
{
    std::lock_guard<std::mutex> g(proc_mutex);
    if (--e->impl->users == 0 && e->impl->removed)
        proc_idle.notify_all();
}

} // namespace

struct proc_dir_entry *plat_create_proc_entry(struct module *owner, const char *name, mode_t mode,
                                              struct proc_dir_entry *parent)
{
    /* Only the root exists. */
    if (parent || !name || !*name || strlen(name) >= sizeof(((struct proc_dir_entry *)0)->name) ||
        strchr(name, '/'))
        return nullptr;
    if (plat_fail_check(PLAT_FAIL_PROC, 0, name))
        return nullptr;

    std::lock_guard<std::mutex> g(proc_mutex);
    if (entries.count(name))
        return nullptr;
    auto *e = new (std::nothrow) proc_dir_entry{};
    auto *impl = new (std::nothrow) plat_proc_impl{0, false};
    if (!e || !impl) {
        delete e;
        delete impl;
        return nullptr;
    }
    snprintf(e->name, sizeof(e->name), "%s", name);
    e->mode = mode;
    e->owner = owner;
    e->impl = impl;
    entries[name] = e;
    return e;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    if (parent || !name)
        return;
    std::unique_lock<std::mutex> g(proc_mutex);
    auto it = entries.find(name);
    if (it == entries.end()) {
        g.unlock();
        printk("<4>remove_proc_entry: no entry %s\n", name);
        return;
    }
    struct proc_dir_entry *e = it->second;
    /* Gone for new callers at once; the name is free again. */
    entries.erase(it);
    e->impl->removed = true;
    proc_idle.wait(g, [e] { return e->impl->users == 0; });
    g.unlock();
    delete e->impl;
    delete e;
}

int plat_proc_read(const std::string &name, std::string *out)
{
    struct proc_dir_entry *e = entry_get(name);
    if (!e)
        return -ENOENT;
    int rc = -EIO;
    if (e->read_proc) {
        auto page = std::make_unique<char[]>(PROC_PAGE);
        char *start = nullptr;
        int eof = 0;
        rc = e->read_proc(page.get(), &start, 0, PROC_PAGE, &eof, e->data);
        if (rc > PROC_PAGE) {
            printk("<3>proc %s: read handler returned %d bytes for a page\n", e->name, rc);
            rc = -EIO;
        } else if (rc >= 0 && out) {
            out->assign(page.get(), (size_t)rc);
        }
    }
    entry_put(e);
    return rc;
}

int plat_proc_write(const std::string &name, const std::string &text)
{
    struct proc_dir_entry *e = entry_get(name);
    if (!e)
        return -ENOENT;
    int rc = -EIO;
    if (e->write_proc) {
        /* Exactly the text's size, unterminated, as a user copy gives it. */
        auto buf = std::make_unique<char[]>(text.size());
        memcpy(buf.get(), text.data(), text.size());
        rc = e->write_proc(nullptr, buf.get(), text.size(), e->data);
    }
    entry_put(e);
    return rc;
}
