/* V1 and V2 cards as PCI functions: ids, BARs and the image geometry. */
#include "gen2/hw_gen2.h"

#include "frame/hw_conf.h"

static const hw_device devices[] = {
    /* id   gen        part              slices ch ctrl subsys  speed width region2 */
    {0x31, HW_GEN_V1, "intel-mlc-2tb",  16, 4, 1, 0x35, 1, 8, true},
    {0x40, HW_GEN_V2, "intel-mlc-v2",   12, 4, 2, 0x40, 2, 8, false},
    {0x41, HW_GEN_V2, "intel-mlc-20nm", 12, 4, 2, 0x41, 2, 8, false},
    {0x42, HW_GEN_V2, "intel-mlc-v2",   12, 3, 2, 0x42, 2, 8, false},
    {0x43, HW_GEN_V2, "intel-mlc-20nm", 12, 4, 2, 0x43, 2, 8, false},
};

const hw_device *hw_gen2_find_device(uint16_t id)
{
    for (const hw_device &d : devices)
        if (d.id == id)
            return &d;
    return nullptr;
}

hw_nand_geometry hw_gen2_geometry(const hw_conf &conf)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
    hw_nand_geometry g;
    g.controllers = conf.controllers;
    g.slices_per_controller = d->slices / conf.controllers;
    g.channels = d->channels;
    g.subchannels = hw_nand_subchannels;
    g.pages_per_die = p->schan_bytes / p->page_size;
    g.page_size = p->page_size;
    g.spare_size = hw_nand_spare_bytes;
    return g;
}

uint64_t hw_gen2_nor_bytes(const hw_conf &conf)
{
    return hw_gen2_find_device(conf.device)->gen == HW_GEN_V2 ? hw_gen2_nor_bytes_v2 : hw_gen2_nor_bytes_v1;
}

hw_card *hw_gen2_card_create(const hw_conf &conf, hw_start start,
                             const std::vector<std::pair<std::string, uint64_t>> &saved)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    hw_card_desc desc{};
    desc.name = conf.serial;
    desc.vendor = conf.vendor;
    desc.device = conf.device;
    desc.subsystem_vendor = conf.subsystem_vendor;
    desc.subsystem_device = conf.subsystem_device;
    desc.revision = conf.revision;
    desc.class_code = 0x018000;         /* mass storage, other */
    desc.bar[0] = {hw_gen2_window_bytes * conf.controllers, conf.bar0_io, false, conf.bar0_start};
    if (d->region2)
        desc.bar[2] = {hw_gen2_region2_bytes, false, conf.region2_prefetch, conf.region2_start};
    desc.msi = conf.msi;
    desc.link_speed = conf.link_speed;
    desc.link_width = conf.link_width;
    desc.start = start;
    desc.saved = saved;
    return hw_card_create(desc);
}
