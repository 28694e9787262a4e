// The text of cartemu --help: every option with what it takes and what it does, grouped as
// the device, its state across mounts, its faults, the replay and the volume.
#include "emulator/cartemu/cartemu_options.h"

namespace cartflash::emulator {

// Holds the whole help text as one raw string literal, so line breaks, indentation and quotes are
// kept exactly as typed, and only a closing parenthesis directly followed by a double quote would
// end it. Nothing in it is computed: a limit enforced by the option table, such as blocks 0 to 29
// or a window of at most 65536 bytes, is typed here a second time, and a new row in that table
// does not show up here by itself. The header's extern declaration must stay included, because a
// const pointer at namespace scope otherwise has internal linkage and other files could not link
// to it.
const char* const kCartemuUsage = R"(Usage: cartemu [OPTION]... MOUNT_POINT
       cartemu --check [MOUNT_POINT]
Mounts the emulated N64 cartridge reader/writer as a volume (FUSE, type fuse.cartemu) that
holds the device's files CMD.CMD, T-DRIVER.DMP and DUMP.ROM; cartflash finds it as a
removable drive. Unmount with `fusermount3 -u MOUNT_POINT`, or end cartemu with Ctrl+C or
SIGTERM.

Numbers are decimal, or hexadecimal after 0x (never octal: 010 is ten).

The device:
  --identity TEXT             application identity, up to 16 bytes (default N64_PCB20_FW312;
                              GBX_PCB02_FW..., SFC_PCB02_FW..., FC2_PCB02_FW..., NES_PCB02_FW...,
                              PCE_PCB02_FW... name the other models, any other text no model)
  --bootloader-identity TEXT  identity while the bootloader runs (default BOOT_N64P2_V100)
  --serial HEX                serial number, 16 hex digits (default 1A2B3C4D5E6F7081)
  --new-version N             version the bootloader's written application reports (313)
  --reboot-ms N               how long the files are gone after a reboot command (1500)
  --mode application|bootloader
                              what runs at mount (default: as boot flag and flash decide)
  --flash erased|image|old|FILE
                              initial flash: all erased, the image cartflash writes, an old
                              application (default), or a file of exactly 30720 bytes
  --stale-blocks LIST         these blocks (e.g. 3,17) of the initial flash hold the old
                              application instead (with --flash image: a nearly current device)
  --cartridge FILE            the cartridge in the slot, of the model --identity names: its
                              ROM (N64 from 0x10000000, SFC and PCE in ROM order, FC2/NES the
                              PRG ROM); DUMP.ROM shows it through the model's address space:
                              GBX a window from the read address, N64 a window of the bus,
                              SFC the selected half of the SNES bus, FC2/NES the CPU bus
                              (PRG ROM at 0x8000), PCE the HuCard's 1 MiB; where no ROM is
                              it reads as "-not cartridge ROM" over and over
  --sfc-map lorom|hirom|exhirom
                              SFC: how the board puts its ROM (and its SRAM) on the bus
                              (default lorom)
  --save FILE                 the cartridge keeps battery RAM of FILE's size (at most 512 KiB),
                              holding FILE's bytes: SFC LoROM banks 0x70-0x7D offsets
                              0x0000-0x7FFF, HiROM banks 0x30-0x3F then 0x20-0x2F offsets
                              0x6000-0x7FFF, ExHiROM banks 0xB0-0xBF offsets 0x6000-0x7FFF;
                              N64 SRAM at 0x08000000-0x08007FFF; FC2/NES PRG RAM at CPU
                              0x6000-0x7FFF; a smaller RAM repeats through its place. Writes
                              land there; FILE is replaced in one step at unmount, and with
                              --state after every command that changed the RAM. Without
                              --save those places show what a board without RAM shows: the
                              fill (SFC), the floating bus (N64), open bus (FC2/NES)
  --misc BYTE                 the FC2/NES cartridge information byte (default 0x3A)
  --window BYTES              GBX, N64: after a read command DUMP.ROM shows this much of the
                              cartridge (default 512, at most 65536), then bytes that are
                              plainly not the cartridge; past an N64 ROM the bus floats
  --narrow-window OFFSET:BYTES
                              GBX, N64: read commands at ROM offset OFFSET and past it show
                              only BYTES (a reader whose window shrinks part way through)
  --flaky-reads N             every Nth read shows one bit flipped: a read command (GBX,
                              N64), a read of DUMP.ROM (SFC, FC2, NES, PCE)

Keeping the device across mounts:
  --state FILE                flash, boot flag, serial and identity: loaded at mount when the
                              file exists (it then wins over --identity, --serial, --flash and
                              --stale-blocks), saved after every command that changes them and
                              at unmount; unmount and mount again is a power cycle

Faults of the device:
  --block-never-verifies N    writes to flash block N (0-29) never take
  --never-comes-back          after a reboot command the device stays away
  --power-lost-before N       power goes as good packet N arrives (counted from 1 since the
                              mount or the last reboot): it does not run
  --torn-bytes N              with --power-lost-before on a block write: N of its bytes land
  --power-lost-after N        power goes right after good packet N has run
  --fail-flush N              the flush of send N (command files closed after a change,
                              counted from 1 since the mount) fails with EIO: the host's
                              close reports it, and the packets never reach the device

Playing a recording back:
  --replay FILE               the volume answers as the recording FILE (made with cartflash or
                              cartdump --record) says, instead of the device: each command
                              written must be the recorded one byte for byte, each read gets
                              the recorded bytes and result; waits are not replayed. At the
                              first request that differs, one line "diverged" goes to the log
                              and every request gets EIO. The device's options are ignored.
                              Exit status at unmount: 0 when the whole recording was played
                              and nothing diverged, 1 otherwise

The volume:
  --log FILE                  one line per command, send and reply read, and a summary at
                              unmount (times in ms since mount)
  --ready-fd FD               once the volume is mounted (and SIGTERM unmounts it), write the
                              line "ready" to file descriptor FD (3 or more, open for
                              writing) and close it; a start that fails closes it unwritten
  -f, --foreground            stay in the foreground (default: run as a daemon once mounted)
  -d, --debug                 FUSE debug output (implies --foreground)
      --check                 mount nothing, only say whether a volume can be mounted here
                              (and at MOUNT_POINT, when given): exit 0 when it can, 77 with the
                              reason when this system offers no usable FUSE, 1 when the mount
                              point won't do
  -h, --help                  this text
      --version               cartemu's version
)";

}  // namespace cartflash::emulator
