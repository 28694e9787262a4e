// Attaching the device: the model table, the setup packets, the address values and the slot
// defaults.
#include <array>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace cartflash {
namespace {

using ::testing::ElementsAre;

constexpr const char* kDefaultLines =
    "please init device first\n"
    "get more infomation,type h[enter].\n";

struct SetupPacket {
    std::uint16_t word;
    std::uint8_t byte4;  // the FC flag and its copy; zero for every other model
    std::uint8_t byte12;
};

struct ModelCase {
    const char* identity;
    Model model;
    std::uint32_t fc_flag;
    std::vector<SetupPacket> packets;
    std::uint32_t rom_base;
    std::uint32_t vector_address;
};

class AttachTest : public testing::DeviceTest {
protected:
    emulator::EmulatedPlatform& plug_in_identity(const std::string& identity) {
        emulator::Options options;
        set_application_identity(options, identity);
        return plug_in(options);
    }
};

TEST_F(AttachTest, KnownModelsAreSetUpAndAnnounced) {
    constexpr std::uint32_t kUnset = 0xA5A5A5A5;  // what PCE must leave in place
    const std::vector<ModelCase> cases = {
        {"GBX_PCB02_FW123", Model::gbx, 0, {{0x03F0, 0, 0}, {0x0103, 0, 0}}, 0, 0},
        {"N64_PCB20_FW312", Model::n64, 0, {{0x0110, 0, 0}}, 0x10000000, 0x10000000},
        {"SFC_PCB02_FW100", Model::sfc, 0, {{0x010F, 0, 0}}, 0x8000, 0xFFFC},
        {"FC2_PCB02_FW100", Model::fc2, 0, {{0x010E, 0, 0}}, 0x8000, 0xFFFC},
        {"FC2_PCB02_FW100", Model::fc2, 7, {{0x010E, 1, 1}}, 0x8000, 0xFFFC},
        {"NES_PCB02_FW100", Model::nes, 0, {{0x010E, 1, 1}}, 0x8000, 0xFFFC},
        {"PCE_PCB02_FW100", Model::pce, 0, {{0x0111, 0, 0}}, kUnset, kUnset},
        {"N64_PCB20_FWxyz", Model::n64, 0, {{0x0110, 0, 0}}, 0x10000000, 0x10000000},  // digits not
                                                                                       // compared
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(std::string(c.identity) + " flag " + std::to_string(c.fc_flag));
        auto& device = plug_in_identity(c.identity);
        CartridgeTable.rom_base = kUnset;
        CartridgeTable.vector_address = kUnset;

        EXPECT_TRUE(attach_device(0, c.fc_flag));
        ASSERT_EQ(device.commands().size(), c.packets.size());
        for (std::size_t k = 0; k < c.packets.size(); ++k) {
            std::array<std::uint8_t, kPacketSize> expected{};
            set_command_word(expected.data(), c.packets[k].word);
            expected[4] = c.packets[k].byte4;
            expected[12] = c.packets[k].byte12;
            seal_packet(expected.data());
            EXPECT_EQ(device.commands()[k].packet, expected) << "packet " << k;
        }
        EXPECT_EQ(device.bad_packets(), 0u);
        EXPECT_EQ(CartridgeTable.rom_base, c.rom_base);
        EXPECT_EQ(CartridgeTable.vector_address, c.vector_address);
        EXPECT_EQ(device.console_text(), "Init " + std::string(c.identity) + " OK\n");

        // The attach underneath does the same, says which model, and prints nothing.
        auto& again = plug_in_identity(c.identity);
        const Attachment attached = attach_model(0, c.fc_flag);
        EXPECT_EQ(attached.outcome, AttachOutcome::attached);
        EXPECT_EQ(attached.model, c.model);
        EXPECT_EQ(again.commands().size(), c.packets.size());
        EXPECT_TRUE(again.console().empty());
    }
}

TEST_F(AttachTest, PceKeepsTheAddressValuesOfAnEarlierAttachment) {
    auto& device = plug_in_identity("SFC_PCB02_FW100");
    ASSERT_TRUE(attach_device(0, 0));
    plug_in_identity("PCE_PCB02_FW100");
    ASSERT_TRUE(attach_device(0, 0));
    EXPECT_EQ(CartridgeTable.rom_base, 0x8000u);
    EXPECT_EQ(CartridgeTable.vector_address, 0xFFFCu);
    (void)device;
}

TEST_F(AttachTest, UnknownIdentitiesAreFoundButNotSetUp) {
    for (const char* identity : {"N64_PCB03_FW313", "BOOT_N64P2_V100", "N64_PCB20_F", ""}) {
        SCOPED_TRACE(identity);
        auto& device = plug_in_identity(identity);
        EXPECT_FALSE(attach_device(0, 0));
        EXPECT_EQ(attach_model(0, 0).outcome, AttachOutcome::unknown_model);
        EXPECT_TRUE(device.commands().empty());
        EXPECT_TRUE(device.console().empty());
        EXPECT_EQ(DeviceDrive, 'E');
        EXPECT_STREQ(DeviceIdentity.data(), identity);
    }
}

TEST_F(AttachTest, WithoutADeviceTheSlotsHoldTheDefaults) {
    auto& device = plug_in();
    device.faults.status_unopenable = true;
    EXPECT_EQ(attach_model(0, 0).outcome, AttachOutcome::no_device);
    EXPECT_FALSE(attach_device(0, 0));
    EXPECT_TRUE(device.commands().empty());

    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(CartridgeTable.read(0, buffer.data(), 4), 0u);
    EXPECT_EQ(CartridgeTable.write(0, buffer.data(), 4), 0u);
    EXPECT_EQ(CartridgeTable.set_option(1), 0u);
    CartridgeTable.show_cart_info();
    EXPECT_EQ(CartridgeTable.dump_page(buffer.data(), 0), 0u);
    CartridgeTable.reserved();

    std::string six_times;
    for (int i = 0; i < 6; ++i) {
        six_times += kDefaultLines;
    }
    EXPECT_EQ(device.console_text(), six_times);
    for (const emulator::ConsoleWrite& write : device.console()) {
        EXPECT_EQ(write.colour, TextColour::plain);
    }
    EXPECT_TRUE(device.commands().empty());
}

TEST_F(AttachTest, AGivenLetterIsProbedAlone) {
    emulator::Options options;
    options.letter = 'P';
    auto& device = plug_in(options);
    EXPECT_FALSE(attach_device('Q', 0));
    EXPECT_THAT(device.calls(), ElementsAre("removable Q"));
    EXPECT_TRUE(attach_device('P', 0));
}

}  // namespace
}  // namespace cartflash
