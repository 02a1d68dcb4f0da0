/* Reboot notifiers: a chain ordered by priority, run by the host when it
 * reboots. The chain is copied before it runs, so a callback may
 * unregister itself. */

#include <mutex>
#include <vector>

#include "internal.h"
#include "kplat/host.h"
#include "kplat/printk.h"
#include "kplat/reboot.h"

namespace {

std::mutex reboot_mu;
std::vector<notifier_block *> chain;    /* highest priority first; equal: first registered first */

} // namespace

int register_reboot_notifier(struct notifier_block *nb)
{
    std::lock_guard<std::mutex> lk(reboot_mu);
    for (notifier_block *b : chain)
        if (b == nb) {
            plat_dmesg_end_line();
            printk(KERN_ERR "register_reboot_notifier: block registered twice\n");
            BUG();
        }
    auto it = chain.begin();
    while (it != chain.end() && (*it)->priority >= nb->priority)
        ++it;
    chain.insert(it, nb);
    return 0;
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
    std::lock_guard<std::mutex> lk(reboot_mu);
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (*it == nb) {
            chain.erase(it);
            return 0;
        }
    return -ENOENT;
}

void plat_reboot_notify(unsigned long action)
{
    std::vector<notifier_block *> run;
    {
        std::lock_guard<std::mutex> lk(reboot_mu);
        run = chain;
    }
    for (notifier_block *nb : run) {
        int rc = nb->notifier_call(nb, action, nullptr);
        if (rc & NOTIFY_STOP_MASK)
            break;
    }
}
