#!/usr/bin/env python3
"""Writes the development payload: dev_image.bin and dev_checksums.txt.

The image is made of deterministic bytes (an xorshift32 stream after a readable banner, with
the tail of the last block left erased as unused flash would be). It is not firmware: only the
emulated device takes it. The checksums follow the emulated device's rule, CRC-16/XMODEM of
each 1024-byte block.

Run from anywhere: python3 firmware/make_dev_payload.py
"""
import pathlib

BLOCK_SIZE = 1024
BLOCK_COUNT = 30
SEED = 0x6361_7274  # "cart"
BANNER = b"CARTFLASH DEVELOPMENT PAYLOAD - FOR THE EMULATED DEVICE ONLY\0"
ERASED_TAIL = 384  # bytes of 0xFF at the end of the last block


def xorshift32(state):
    while True:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        yield state & 0xFF


def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def main():
    size = BLOCK_SIZE * BLOCK_COUNT
    stream = xorshift32(SEED)
    image = bytearray(next(stream) for _ in range(size))
    image[0:len(BANNER)] = BANNER
    image[size - ERASED_TAIL:] = b"\xFF" * ERASED_TAIL
    here = pathlib.Path(__file__).resolve().parent
    (here / "dev_image.bin").write_bytes(image)
    lines = [
        "%04X" % crc16_xmodem(image[b * BLOCK_SIZE:(b + 1) * BLOCK_SIZE])
        for b in range(BLOCK_COUNT)
    ]
    (here / "dev_checksums.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
