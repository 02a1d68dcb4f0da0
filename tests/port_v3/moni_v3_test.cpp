/* The monitor body of a 0x50 card after geometry discovery and the sensor
 * setup, and of a card without a working controller. */
#include <gtest/gtest.h>

#include <cstring>

#include "port_v3/src/geometry_v3.h"
#include "port_v3/src/i2c_v3.h"
#include "port_v3/src/moni_v3.h"
#include "v3_card.h"

namespace {

class MoniV3 : public V3CardTest {
protected:
    /* What the request brings in the fields the body does not name. */
    void preset(struct corvel_monitor_s *m)
    {
        memset(m, 0x5A, sizeof(*m));
        m->no_of_platters = 7;
        m->low_temperature_threshold_in_k = 99;
        m->pci_id.revision = 3;
        m->error_number = -1;
    }
};

TEST_F(MoniV3, BodyOfAWorkingCard)
{
    plug();
    ASSERT_EQ(init_find_gw_geometry(fc), 0);
    ASSERT_EQ(nemi_i2c_setup(fc), 0);
    /* Bring-up's sensor flag and card-wide totals, until it exists. */
    st->sensors_ok = 1;
    st->primary_fc = fc;
    st->working_slice_mask = fc->working_mask;
    st->total_bytes = 12ull << 30;

    struct corvel_monitor_s m;
    preset(&m);
    ASSERT_EQ(init_get_moni(&m, st), 0);
    EXPECT_STREQ((const char *)m.card_name, "ztc v2 web");
    EXPECT_EQ(m.morvath_controller_revision, 74847u);
    EXPECT_EQ(m.module_controller_revision, 0x74847u);
    EXPECT_EQ(m.fw_latest_version, 59193u);
    EXPECT_EQ(m.morvath_controller_freq, 250u);
    EXPECT_STREQ(m.flash_type, "ztc-mlc-g3");
    EXPECT_EQ(m.watermark_slicemask, 0xFFFu);
    EXPECT_EQ(m.working_slicemask, 0xFFFu);
    EXPECT_EQ(m.raw_capacity, 12ull << 30);
    EXPECT_EQ(m.bch_threshold, 32u);
    EXPECT_EQ(m.temperature_in_k, 323);
    EXPECT_EQ(m.temperature_threshold_in_k, 356);
    EXPECT_EQ(m.card_link_down, 0u);
    EXPECT_EQ(m.channels_per_slice, 4u);
    EXPECT_EQ(m.slice_size, 512u);
    EXPECT_EQ(m.error_number, 0);
    EXPECT_STREQ(m.serial_num, "HALCARD");
    EXPECT_EQ(m.version, 5u);
    EXPECT_EQ(m.pci_id.device, 0x50);
    EXPECT_EQ(m.no_of_platters, 7u);
    EXPECT_EQ(m.low_temperature_threshold_in_k, 99);
    EXPECT_EQ(m.pci_id.revision, 3);
}

TEST_F(MoniV3, WithoutAWorkingControllerOnlyTheOtpFieldsAreFilled)
{
    plug();
    st->fc_mask = 0;
    struct corvel_monitor_s m, want;
    preset(&m);
    memset(&want, 0, sizeof(want));
    want.version = 5;
    strcpy(want.mfg_serial_num, "HALCARD");
    ASSERT_EQ(init_get_moni(&m, st), 0);
    EXPECT_EQ(memcmp(&m, &want, sizeof(m)), 0);
}

} // namespace
