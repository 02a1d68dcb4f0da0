/* The submodule stack loader: module entry and exit, and the proc entry that
 * shows the running stack and takes a new one. One body for every module;
 * the module's table file says which submodules and stacks it has. */
#include "diagnostic/mega_module.h"

#include "diagnostic/pxmdebug.h"

static char *mod_list;
module_param(mod_list, charp, 0444);
MODULE_PARM_DESC(mod_list, "Controls submodule loading.");

/* Read by the module frame, which sizes the module's heap before init. */
static int heap_initial = 262144;
module_param(heap_initial, int, 0444);
MODULE_PARM_DESC(heap_initial, "Initial heap size allocated for the driver.");
static int heap_max = 1073741824;
module_param(heap_max, int, 0444);
MODULE_PARM_DESC(heap_max, "Maximum attainable heap size for the driver.");

static char active_mod_list[MEGA_MOD_LIST_MAX + 1];
static struct proc_dir_entry *megaproc;
/* Each write unloads and reloads the whole stack: two must not interleave,
 * and a read must not see one half done. */
static DEFINE_MUTEX(megaproc_mutex);

static struct mega_submodule *mega_find(int letter)
{
    for (int i = 0; i < ztc_stack_rows; i++)
        if (ztc_stack[i].letter == letter)
            return &ztc_stack[i];
    return nullptr;
}

static bool mega_is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool mega_accepted(const char *list)
{
    for (int i = 0; i < valid_mod_list_count; i++)
        if (!strcmp(valid_mod_list[i], list))
            return true;
    return false;
}

static void mega_invalid_stack(const char *list)
{
    printk("<6>ZTC: Invalid Module Stack String \"%s\"\n", list);
}

static void mega_unload_letter(int letter)
{
    struct mega_submodule *row = mega_find(letter);

    if (row && row->loaded) {
        PXM_IMP(nullptr, "INFO. Driver shutdown: unloading submodule %s\n", row->name);
        row->exit();
        row->loaded = 0;
    } else {
        PXM_ERR(nullptr, "Driver init: submodule not found, name %c\n", letter);
    }
}

/* Right to left, then the active string is empty. */
static void mega_unload_active(void)
{
    for (int i = (int)strlen(active_mod_list); i-- > 0;)
        mega_unload_letter(active_mod_list[i]);
    memset(active_mod_list, 0, sizeof(active_mod_list));
}

/* Left to right; every letter that loads is appended to the active string,
 * so a failure leaves exactly the loaded ones there to unload. */
static int mega_load_list(const char *list)
{
    size_t n = strlen(active_mod_list);

    for (const char *p = list; *p; p++) {
        if (!mega_is_letter(*p))
            continue;
        struct mega_submodule *row = mega_find(*p);
        if (!row) {
            PXM_ERR(nullptr, "Driver init: submodule not found, name %c\n", *p);
            return -ENOENT;
        }
        PXM_IMP(nullptr, "Driver init: loading submodule %s\n", row->name);
        int rc = row->init();
        row->loaded = rc == 0;
        if (rc) {
            PXM_ERR(nullptr, "Driver init: submodule load failed, submodule %s, error %d\n", row->name, rc);
            return rc;
        }
        if (n < MEGA_MOD_LIST_MAX)
            active_mod_list[n++] = *p;
    }
    return 0;
}

void mega_module_exit_internal(void)
{
    if (megaproc) {
        remove_proc_entry(mega_proc_name, nullptr);
        megaproc = nullptr;
    }
    mega_unload_active();
    PXM_IMP(nullptr, "INFO. Driver shutdown: unloaded all submodules\n");
}

int megaproc_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    (void)start;
    (void)off;
    (void)data;
    if (!try_module_get(THIS_MODULE)) {
        PXM_ERR(nullptr, "CRITICAL. %s() : /proc/ztc: try module get failed\n", "read");
        return -ENOENT;
    }

    size_t size = count > 0 ? (size_t)count : 0;
    int n = 0;
    mutex_lock(&megaproc_mutex);
    n += pxm_scnprintf(page + n, size - n, "Type: Module\n");
    n += pxm_scnprintf(page + n, size - n, "%s\n-------\n", active_mod_list);
    for (const char *p = active_mod_list; *p; p++) {
        struct mega_submodule *row = mega_find(*p);
        if (!row) {
            PXM_ERR(nullptr, "Driver init: submodule not found, name %c\n", *p);
            continue;
        }
        n += pxm_scnprintf(page + n, size - n, "%s\n", row->name);
    }
    mutex_unlock(&megaproc_mutex);
    if (eof)
        *eof = 1;
    module_put(THIS_MODULE);
    return n;
}

int megaproc_write(struct file *file, const char *buffer, unsigned long count, void *data)
{
    (void)file;
    (void)data;
    if (!try_module_get(THIS_MODULE)) {
        PXM_ERR(nullptr, "CRITICAL. %s() : /proc/ztc: try module get failed\n", "write");
        return -ENOENT;
    }
    if (count > (unsigned long)mega_mod_list_limit) {
        module_put(THIS_MODULE);
        return -EINVAL;
    }

    char buf[MEGA_MOD_LIST_MAX + 1] = {};
    char kept[MEGA_MOD_LIST_MAX + 1] = {};
    int k = 0;
    memcpy(buf, buffer, count);
    for (unsigned long i = 0; i < count && k < mega_mod_list_limit; i++)
        if (mega_is_letter(buf[i]))
            kept[k++] = buf[i];

    int rc;
    if (!mega_accepted(kept)) {
        mega_invalid_stack(kept);
        rc = -EINVAL;
    } else {
        mutex_lock(&megaproc_mutex);
        mega_unload_active();
        rc = mega_load_list(kept);
        if (rc)
            mega_unload_active();
        else
            rc = (int)count;
        mutex_unlock(&megaproc_mutex);
    }
    module_put(THIS_MODULE);
    return rc;
}

int init_module(void)
{
    const char *list = mod_list ? mod_list : mega_default_mod_list;

    if (strlen(list) > (size_t)mega_mod_list_limit)
        return -EINVAL;
    if (!mega_accepted(list)) {
        mega_invalid_stack(list);
        return -EINVAL;
    }

    memset(active_mod_list, 0, sizeof(active_mod_list));
    int rc = mega_load_list(list);
    if (rc) {
        mega_unload_active();
        mega_module_exit_internal();
        return rc;
    }

    megaproc = create_proc_entry(mega_proc_name, 0644, nullptr);
    if (!megaproc) {
        mega_module_exit_internal();
        return -ENOMEM;
    }
    megaproc->read_proc = megaproc_read;
    megaproc->write_proc = megaproc_write;
    megaproc->data = nullptr;
    return 0;
}

void cleanup_module(void)
{
    mega_module_exit_internal();
}
