#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input in its target's format (the header comment of fuzz_<target>.cpp
describes it) that takes the code down one road a user meets: an update that succeeds, a
bootloader that rewrites every block, a device that is already current, mount tables as
Linux writes them, 6502 code, made-up N64 ROMs of every CIC, DATs as No-Intro writes them.
Run it again after changing an input format; the corpora are kept in the repository, so
nothing else needs it.
"""
import argparse
import hashlib
import pathlib
import struct
import sys
import zlib

FUZZ = pathlib.Path(__file__).resolve().parent
CHECKSUMS = FUZZ.parent / "firmware" / "dev_checksums.txt"

FLASH_BLOCKS = 30
DRIVE_E = 1 << 4


def u32(value):
    return struct.pack("<I", value)


# ---- fuzz_trace: pc, position, memory bytes ------------------------------------------------

def trace_seeds():
    program = bytes.fromhex(
        "78 D8 A2 FF 9A A9 00 8D 00 20 AD 02 20 10 FB E6 10 B5 20 BD 00 03"
        " B9 00 03 A1 40 B1 42 6C FC FF 20 00 C0 4C 00 80 0A 6A 02 D0 E0")
    return {
        "reset_code": u32(0x8000) + u32(0x8000) + program,
        "wraps_at_top": u32(0xFFFE) + u32(0xFFC0) + bytes.fromhex("20 34 12 AD FF FF") * 8,
        "above_16_bits": u32(0x0001FFFD) + u32(0x00012345) + bytes.fromhex("4C 00 80 F0 80"),
        "every_opcode": u32(0x0200) + u32(0x0000) + bytes(range(256)),
        "empty": b"",
    }


# ---- fuzz_read_channel: offset, length, failures, content ----------------------------------

def read_channel_seeds():
    pattern = bytes((k * 7 + 3) & 0xFF for k in range(3000))
    return {
        "identity_past_end": u32(0x8000) + u32(16) + b"\0" + pattern[:100],
        "small_unaligned": u32(0x3F5) + u32(20) + b"\0" + pattern,
        "long_aligned": u32(0x400) + u32(1024) + b"\0" + pattern[:2048],
        "long_short_file": u32(0x401) + u32(2048) + b"\0" + pattern[:1500],
        "high_offset": u32(0x01000003) + u32(2) + b"\0" + pattern[:64],
        "open_fails": u32(0) + u32(16) + b"\x01" + pattern[:64],
        "read_fails": u32(0) + u32(4096) + b"\x04" + pattern[:64],
    }


# ---- fuzz_update: drive masks, then the records of every open and send in order ------------

def content(data):
    return bytes([2, len(data)]) + data


SEND_OK = b"\0"
OPEN_FAILS = b"\0"


def identity(text):
    return content(text.encode().ljust(16, b"\0")[:16])


def checksum_reply(value):
    return content(struct.pack("<H", value))


def flash_script(table, serial, rewrite, failing_block=None):
    """begin update ... the final reboot, with every block either matching at once or after a
    rewrite; `failing_block` never verifies."""
    script = SEND_OK                                   # begin update
    script += SEND_OK + content(serial)                # read serial
    script += SEND_OK + checksum_reply(0x1234)         # block 0 before its erase
    script += SEND_OK                                  # erase block 0
    script += SEND_OK + checksum_reply(0xFFFF)         # block 0 after its erase
    for block in reversed(range(FLASH_BLOCKS)):
        expected = table[block]
        if block == failing_block:
            script += SEND_OK + checksum_reply(expected ^ 1)
            script += SEND_OK + SEND_OK                # erase, write
            script += SEND_OK + checksum_reply(expected ^ 1)
        elif rewrite or block == 0:
            script += SEND_OK + checksum_reply(0xFFFF)
            script += SEND_OK + SEND_OK
            script += SEND_OK + checksum_reply(expected)
        else:
            script += SEND_OK + checksum_reply(expected)
    script += SEND_OK + SEND_OK                        # boot flag 0, reboot
    return script


def update_seeds(table):
    serial = bytes.fromhex("1A2B3C4D5E6F7081")
    app = u32(DRIVE_E) + u32(DRIVE_E) + identity("N64_PCB20_FW312")
    handover = SEND_OK * 3                             # setup, boot flag 1, reboot
    # A bootloader matches no model: attach sends no setup.
    boot = u32(DRIVE_E) + u32(DRIVE_E) + identity("BOOT_N64P2_V100")
    drives_def = (1 << 3) | (1 << 4) | (1 << 5)        # D fixed, E and F removable
    return {
        "app_312_updates": app + handover + flash_script(table, serial, rewrite=False),
        "bootloader_rewrites_all": boot + flash_script(table, serial, rewrite=True),
        "bootloader_block_fails": boot
        + flash_script(table, serial, rewrite=True, failing_block=7),
        "app_313_current": u32(DRIVE_E) + u32(DRIVE_E) + identity("N64_PCB20_FW313") + SEND_OK,
        "sfc_not_supported": u32(DRIVE_E) + u32(DRIVE_E) + identity("SFC_PCB02_FW100") + SEND_OK,
        "second_drive_answers": u32(drives_def) + u32((1 << 4) | (1 << 5)) + OPEN_FAILS
        + identity("BOOT_N64P2_V100") + flash_script(table, serial, rewrite=False),
        "reboot_send_fails": app + SEND_OK + SEND_OK + b"\x01",
        "no_drive": u32(0) + u32(0),
    }


# ---- fuzz_drive_table: mount tables and device paths, zero-separated -----------------------

ROOT = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro"
PROC = "25 22 0:23 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw"
CARD = ("40 22 8:17 / /media/user/CARD rw,nosuid,nodev,relatime shared:30 - vfat /dev/sdb1"
        " rw,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,errors=remount-ro")
SPACED = ("41 22 179:0 / /media/user/my\\040card rw,nosuid,nodev,relatime shared:31 - vfat"
          " /dev/mmcblk0 rw")
LOOP = "42 22 7:0 / /snap/core/1 ro,nodev,relatime shared:32 - squashfs /dev/loop0 ro"
TMPFS_ON_CARD = "43 40 0:50 / /media/user/CARD rw,relatime shared:33 - tmpfs tmpfs rw"
FUSE = ("44 22 0:55 / /tmp/cartemu rw,nosuid,nodev,relatime shared:34 - fuse.cartemu cartemu"
        " rw,user_id=0,group_id=0")


def table(*lines):
    return "".join(line + "\n" for line in lines)


def drive_table_seeds():
    def pieces(*parts):
        return "\0".join(parts).encode()

    return {
        "card_plugged_and_unplugged": pieces(
            table(ROOT, PROC, CARD), "E:\\CMD.CMD", table(ROOT, PROC), "e:\\T-DRIVER.DMP",
            table(ROOT, PROC, CARD), "E:\\DUMP.ROM"),
        "escaped_mount_points": pieces(
            table(ROOT, SPACED, CARD), "F:\\my dir\\..\\x", table(ROOT, CARD), "D:/a/b"),
        "covered_and_fuse": pieces(
            table(ROOT, CARD, LOOP, FUSE), "Z:\\..", table(ROOT, CARD, TMPFS_ON_CARD), "E:"),
        "many_cards": pieces(
            table(*[f"{50 + k} 22 8:17 / /media/c{k:02d} rw - vfat /dev/sdb1 rw"
                    for k in range(26)]), "Y:\\CMD.CMD"),
        "bad_lines": pieces(
            "garbage\n1 2 3\n4 5 x:y / /m rw - vfat d rw\n6 7 8: / /n rw - vfat d rw\n"
            "8 9 8:17 / /media/ok\\ rw - vfat d rw\n", "\\\\:x"),
    }


# ---- fuzz_n64_header: mode, bus address, the start of a ROM ------------------------------

N64_MAGIC = bytes.fromhex("80371240")
PAD = 0x08
NO_FAILURE = 0xF0


def made_up_bytes(count, seed):
    """Bytes of a 32-bit LCG: nothing of a real ROM."""
    out = bytearray(count)
    state = seed
    for k in range(count):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out[k] = state >> 24
    return bytes(out)


def n64_header(title=b"FUZZ SEED", code=b"NZZE", version=0, crcs=b"\0" * 8):
    return (N64_MAGIC + bytes.fromhex("0000000F 80000400 0000144C") + crcs + bytes(8)
            + title.ljust(20, b" ")[:20] + bytes(7) + code + bytes([version]))


def n64_header_seeds():
    boot_code = made_up_bytes(0x1000 - 0x40, 1)
    program = made_up_bytes(512, 2)
    rom = n64_header() + boot_code + program
    seeds = {
        "header_only": bytes([NO_FAILURE]) + u32(0x10000000) + n64_header(),
        "short": bytes([NO_FAILURE]) + u32(0x10400001) + N64_MAGIC + b"SHORT",
        "byte_swapped": bytes([NO_FAILURE | PAD | 2]) + u32(0x1000FFFC) + bytes(
            b for pair in zip(rom[1::2], rom[0::2]) for b in pair),
        "unknown_cic_padded": bytes([NO_FAILURE | PAD]) + u32(0x10800000) + rom,
        "probe_fails_at_second_read": bytes([0x10 | PAD | 2]) + u32(0x10000000) + rom,
        "empty": b"",
    }
    for index, cic in enumerate(["6101", "6102", "6103", "6105", "6106"], start=1):
        seeds[f"cic_{cic}_padded"] = bytes([NO_FAILURE | PAD | index]) + u32(0x10000000) + rom
    return seeds


# ---- fuzz_dat: a DAT's text ------------------------------------------------------------------

DAT_HEAD = ('<?xml version="1.0"?>\n<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management'
            ' Datafile//EN" "http://www.logiqx.com/Dats/datafile.dtd">\n')


def dat_rom(name, seed, hashes=("crc", "md5", "sha1", "sha256"), status="verified"):
    data = made_up_bytes(64, seed)
    values = {"crc": "%08x" % zlib.crc32(data), "md5": hashlib.md5(data).hexdigest(),
              "sha1": hashlib.sha1(data).hexdigest(), "sha256": hashlib.sha256(data).hexdigest()}
    text = f'<rom name="{name}" size="{4194304 * (1 + seed % 4)}"'
    for key in hashes:
        text += f' {key}="{values[key]}"'
    if status:
        text += f' status="{status}"'
    return text + "/>"


def dat_seeds():
    header = ("\t<header>\n\t\t<name>Made-up ROMs (BigEndian)</name>\n\t\t<version>1</version>"
              "\n\t</header>\n")
    games = "".join(
        f'\t<game name="Game {k} &amp; Co (Europe)">\n\t\t<description>Game {k}</description>'
        f"\n\t\t{dat_rom(f'Game {k}.z64', k)}\n\t</game>\n" for k in range(3))
    return {
        "no_intro_layout": (DAT_HEAD + "<datafile>\n" + header + games + "</datafile>\n").encode(),
        "partial_hashes": ("<datafile><game name=\"a\">" + dat_rom("a.z64", 5, ("crc",), "")
                           + dat_rom("b.z64", 6, ("crc", "md5"), "baddump")
                           + dat_rom("c.z64", 7, ("crc", "sha256"), "")
                           + '<rom name="d.z64" size="8" status="nodump"/></game></datafile>').encode(),
        "equal_crcs": ("<datafile><machine name=\"m\">" + dat_rom("x.z64", 9)
                       + dat_rom("y.z64", 9, ("crc", "sha1"), "") + "</machine></datafile>").encode(),
        "references_and_cdata": ("\ufeff<datafile>\r\n<header><name><![CDATA[A & B]]></name>"
                                 "</header>\r\n<game name=\"&#x2013;&lt;&#233;&gt;\">"
                                 + dat_rom("&quot;q&apos;.z64", 3) + "</game></datafile>").encode(),
        "malformed": b'<datafile>\n<game name="a">\n<rom name="r" size="12k"/>\n</datafile>',
    }


# ---- fuzz_gbx_header: a Game Boy image ----------------------------------------------------

GBX_HEADER_END = 0x150


def gbx_image(size, title, cgb_flag=0, cartridge_type=0x01, seed=1):
    """Made-up bytes with a header whose two checksums are right (the logo area is made up
    too, so the logo check fails: the fuzzer needs no logo)."""
    body = bytearray((k * 131 + seed * 17 + (k >> 8)) & 0xFF for k in range(size))
    body[0x100:0x104] = bytes([0x00, 0xC3, 0x50, 0x01])
    body[0x134:0x144] = title.encode().ljust(16, b"\0")[:16]
    if cgb_flag:
        body[0x143] = cgb_flag
    body[0x147] = cartridge_type
    body[0x148] = (size // 0x8000).bit_length() - 1 if size >= 0x8000 else 0
    body[0x149] = 0
    x = 0
    for byte in body[0x134:0x14D]:
        x = (x - byte - 1) & 0xFF
    body[0x14D] = x
    total = (sum(body) - body[0x14E] - body[0x14F]) & 0xFFFF
    body[0x14E:0x150] = struct.pack(">H", total)
    return bytes(body)


def gbx_header_seeds():
    return {
        "rom_only_32k": gbx_image(0x8000, "MADE UP", cartridge_type=0x00),
        "cgb_64k": gbx_image(0x10000, "COLOUR", cgb_flag=0x80, cartridge_type=0x1B, seed=2),
        "header_only": gbx_image(GBX_HEADER_END, "SHORT", cgb_flag=0xC0),
        "too_short": b"\x00" * 0x14F,
        "empty": b"",
    }


# ---- fuzz_sfc_header: shape, three candidate headers, offsets, fill ------------------------

def sfc_block(map_mode, size_code, checksum, vector=0x8000, pair=True):
    block = bytearray(64)
    block[0:21] = b"MADE UP".ljust(21)
    block[0x15] = map_mode
    block[0x17] = size_code
    block[0x1C:0x1E] = u16(checksum ^ 0xFFFF if pair else 0)
    block[0x1E:0x20] = u16(checksum)
    block[0x3C:0x3E] = u16(vector)
    return bytes(block)


def u16(value):
    return struct.pack("<H", value)


def sfc_header_seeds():
    fill = bytes((k * 37 + 11) & 0xFF for k in range(509))
    offsets = u32(0x7FC0) + u32(0x40FFC0) + u32(0x7E8000)
    lorom, hirom, exhirom = (sfc_block(0x20, 0x08, 0x1234), sfc_block(0x21, 0x0A, 0x4321),
                             sfc_block(0x35, 0x0D, 0xBEEF))
    random = bytes(64)
    return {
        "lorom_256k": bytes([0x04]) + lorom + random + random + offsets + u32(0x80FFC0) + fill,
        "hirom_seen_at_lorom": bytes([0x01]) + hirom + hirom + hirom + offsets + u32(0xC0FFC0)
        + fill,
        "exhirom_candidates": bytes([0x06]) + random + random + exhirom + offsets
        + u32(0x40FFFC) + fill,
        "three_mib_shape": bytes([0x0C]) + sfc_block(0x30, 0x0C, 0x0F0F) + random + random
        + offsets + u32(0x3E8000) + fill,
        "blank": bytes([0x00]) + bytes(200),
    }


# ---- fuzz_gbx_size: cartridge size code, header size code, failing read, fill -------------

def gbx_size_seeds():
    fill = bytes((k * 89 + 3) & 0xFF for k in range(1019))
    return {
        "as_the_header_says_64k": bytes([1, 1, 0]) + fill,
        "larger_than_the_header_256k": bytes([3, 0, 0]) + fill,
        "header_overstates": bytes([0, 5, 0]) + fill,
        "unknown_code_8m": bytes([8, 0x52, 0]) + fill,
        "second_read_fails": bytes([2, 0, 2]) + fill,
        "blank": bytes([4, 0, 0]),
    }


# ---- fuzz_pce_size: shape, fill ------------------------------------------------------------

def pce_size_seeds():
    fill = bytes((k * 73 + 5) & 0xFF for k in range(1021))
    return {f"card_{size}k": bytes([index]) + fill
            for index, size in enumerate([128, 256, 384, 512, 768, 1024])} | {
        "whole_space": bytes([0x80]) + fill,
        "blank": bytes([0x80]),
    }


# ---- fuzz_save_window: board, flags, RAM-size byte, --size, piece, offset, bus, read --------

def save_window_seeds():
    open_bus = bytes(((0x6000 + k) >> 8) & 0xFF for k in range(8192))
    floating = b"".join(struct.pack(">H", (0x08000000 + k) & 0xFFFF) for k in range(0, 32768, 2))
    ram = bytes((k * 37 + 11) & 0xFF for k in range(2048))
    def seed(board, flags, code, size, piece, offset, bus, read=b""):
        return (bytes([board, flags, code]) + u32(size) + struct.pack("<H", piece) + u32(offset)
                + u32(bus) + read)
    return {
        "lorom_8k": seed(0, 0, 3, 0, 512, 0x7FFF, 0x710000, ram),
        "hirom_128k_wraps": seed(1, 0, 7, 0, 65535, 0x20000, 0x206000, ram),
        "exhirom_given": seed(2, 1, 0, 4096, 4096, 0x1FFF, 0xB07FFF, ram),
        "ram_byte_too_large": seed(0, 0, 14, 0, 512, 0, 0x700000),
        "n64_floating": seed(3, 0, 0, 0, 512, 0, 0x08007FFF, floating),
        "n64_sram": seed(3, 0, 0, 0, 512, 0, 0x08000000, ram),
        "nes_open_bus": seed(4, 0, 0, 0, 256, 0x1FFF, 0x6000, open_bus),
        "nes_given_past": seed(4, 1, 0, 8193, 4096, 0, 0x8000, ram),
        "gbx": seed(5, 0, 0, 0, 512, 0, 0),
        "pce_given": seed(6, 1, 0, 2048, 512, 0, 0x6000),
    }


TARGETS = {
    "fuzz_trace": lambda: trace_seeds(),
    "fuzz_read_channel": lambda: read_channel_seeds(),
    "fuzz_update": lambda: update_seeds(read_checksums()),
    "fuzz_drive_table": lambda: drive_table_seeds(),
    "fuzz_n64_header": lambda: n64_header_seeds(),
    "fuzz_dat": lambda: dat_seeds(),
    "fuzz_gbx_header": lambda: gbx_header_seeds(),
    "fuzz_sfc_header": lambda: sfc_header_seeds(),
    "fuzz_pce_size": lambda: pce_size_seeds(),
    "fuzz_gbx_size": lambda: gbx_size_seeds(),
    "fuzz_save_window": lambda: save_window_seeds(),
}


def read_checksums():
    values = [int(line, 16) for line in CHECKSUMS.read_text().split()]
    if len(values) != FLASH_BLOCKS:
        sys.exit(f"make_seeds.py: {CHECKSUMS} holds {len(values)} checksums, not {FLASH_BLOCKS}")
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("targets", nargs="*", metavar="TARGET",
                        help="targets to write seeds for (default: all of "
                             + ", ".join(TARGETS) + ")")
    args = parser.parse_args()
    for name in args.targets:
        if name not in TARGETS:
            parser.error(f"unknown target {name!r}")
    for name in args.targets or TARGETS:
        folder = FUZZ / "corpus" / name
        folder.mkdir(parents=True, exist_ok=True)
        for seed, data in TARGETS[name]().items():
            (folder / seed).write_bytes(data)
        print(f"{folder}: {len(TARGETS[name]())} seeds")


if __name__ == "__main__":
    main()
