/* Card folders: card.conf, nand.img, nor.img and state (how the host last
 * ended, and the retained registers it saved). A folder serves one host at
 * a time: the open folder holds a lock on nand.img. */
#pragma once

#include "frame/hw_card.h"
#include "frame/hw_conf.h"
#include "nand/hw_nand.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/* How the last host left the card. "running" after a powercut or a host that
 * died; "new" for a folder no host has used. */
enum hw_end { HW_END_NEW, HW_END_RUNNING, HW_END_STOP, HW_END_REBOOT };

struct hw_state {
    hw_end end = HW_END_NEW;
    std::vector<std::pair<std::string, uint64_t>> regs;
};

std::string hw_state_format(const hw_state &s);
int hw_state_parse(const std::string &text, hw_state *s, std::string *err);
/* What the next start of a card the last host left so reads as. */
hw_start hw_start_after(hw_end end);

struct hw_mkcard_args {
    std::optional<uint16_t> device;
    std::optional<unsigned> controllers;
    std::optional<std::string> part;
    std::optional<uint64_t> eb_per_schan;
};

/* The firmware a new card runs (hw_conf); unset: its device's defaults. */
struct hw_mkcard_firmware {
    std::optional<uint32_t> fpga_version, rtl_revision;
    std::optional<uint64_t> gwfrequency;
};

/* Makes a card folder DIR, which must not exist, with the blocks the factory
 * found bad marked in its NOR. On failure nothing is left behind and *err
 * says why. */
int hw_mkcard(const std::string &dir, const hw_mkcard_args &args, std::string *err,
              const hw_mkcard_firmware &fw = {}, const std::vector<hw_factory_bad> &factory_bad = {});

struct hw_folder {
    std::string dir;
    hw_conf conf;
    hw_state last;              /* as the last host left it */
    hw_nand_geometry geometry;
    int nand_fd;                /* holds the folder's lock */
    int nor_fd;
    uint64_t nor_bytes;
};

/* Opens and locks a folder, checks it and marks it "running". -EBUSY when
 * another open holds it. */
int hw_folder_open(const std::string &dir, hw_folder **out, std::string *err);
/* Ends the folder's use: a stop or reboot saves `regs` with it, "running"
 * (a powercut) leaves the state as the open wrote it. */
int hw_folder_close(hw_folder *f, hw_end end, const std::vector<std::pair<std::string, uint64_t>> &regs,
                    std::string *err);

/* A card from its folder, started as the folder's state tells. */
int hw_card_open(const std::string &dir, hw_card **out, std::string *err);
/* Closes the folder as hw_folder_close with the card's retained values,
 * then destroys the card. */
int hw_card_close(hw_card *card, hw_end end, std::string *err);
