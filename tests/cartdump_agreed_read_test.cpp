// Reading until two reads agree, which dump --verify and the save commands share: which read is
// kept, how many reads are made, how they are counted, bytes read already taken as the first
// read, and a read that fails or Ctrl+C before one.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cartdump/agreed_read.h"
#include "support/emulated_host.h"

namespace cartflash::cartdump {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reads the device gives, one byte each (nullopt: the read fails), and what comes of them.
struct AgreeCase {
    const char* what;
    std::optional<std::uint8_t> first;  // bytes read already, counted as the first read
    std::vector<std::optional<std::uint8_t>> reads;
    bool ok;
    std::uint8_t kept;
    std::size_t reads_made;
    ReadCount count;
};

const AgreeCase kAgreeCases[] = {
    // what, first, reads, ok, kept, reads made, {chunks, read again, never agreed}
    {"the second read agrees", std::nullopt, {1, 1}, true, 1, 2, {1, 0, 0}},
    {"the third agrees with the first", std::nullopt, {1, 2, 1}, true, 1, 3, {1, 1, 0}},
    {"the fourth agrees with the second", std::nullopt, {1, 2, 3, 2}, true, 2, 4, {1, 1, 0}},
    {"five reads, none alike: the last kept", std::nullopt, {1, 2, 3, 4, 5}, true, 5, 5, {1, 0, 1}},
    {"the bytes read already agree with one read", 7, {7}, true, 7, 1, {1, 0, 0}},
    {"the bytes read already and four unlike", 7, {1, 2, 3, 4}, true, 4, 4, {1, 0, 1}},
    {"the bytes read already agree with the third", 7, {1, 2, 7}, true, 7, 3, {1, 1, 0}},
    {"a read fails", std::nullopt, {1, std::nullopt}, false, 0, 2, {}},
};

TEST(AgreedReadTest, KeepsTheFirstBytesTwoReadsShowAndCountsHowTheyAgreed) {
    for (const AgreeCase& c : kAgreeCases) {
        SCOPED_TRACE(c.what);
        std::size_t made = 0;
        const OnceRead read = [&](std::span<std::uint8_t> buffer) {
            const std::optional<std::uint8_t> next = c.reads.at(made++);
            if (next) {
                buffer[0] = *next;
            }
            return next.has_value();
        };
        const Bytes first = c.first ? Bytes{*c.first} : Bytes{};
        Bytes buffer(1);
        ReadCount count;
        EXPECT_EQ(read_until_two_agree(read, buffer, count, first), c.ok);
        EXPECT_EQ(made, c.reads_made);
        if (c.ok) {
            EXPECT_EQ(buffer[0], c.kept);
            EXPECT_EQ(count.chunks, c.count.chunks);
            EXPECT_EQ(count.read_again, c.count.read_again);
            EXPECT_EQ(count.never_agreed, c.count.never_agreed);
        }
    }
}

TEST(AgreedReadTest, CtrlCStopsItBeforeTheNextRead) {
    testing::EmulatedHost emulated;
    std::size_t made = 0;
    emulated.interrupt_when = [&made] { return made == 1; };
    emulated.catch_interrupt();
    use_host(emulated);
    const OnceRead read = [&made](std::span<std::uint8_t> buffer) {
        buffer[0] = static_cast<std::uint8_t>(++made);
        return true;
    };
    Bytes buffer(1);
    ReadCount count;
    EXPECT_FALSE(read_until_two_agree(read, buffer, count));
    use_host(native_host());
    EXPECT_EQ(made, 1U);
}

}  // namespace
}  // namespace cartflash::cartdump
