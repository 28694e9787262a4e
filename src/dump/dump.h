// What a cartridge backup builds on: N64 ROM facts and checks (n64_rom.h); the Game Boy, SNES
// and HuCard ones (gbx_rom.h, sfc_rom.h, pce_rom.h) with the mirror tests and header text they
// share (rom_mirror.h, header_text.h); the four digests of a dump (digests.h), and No-Intro DATs to
// look a dump up in (dat.h).
#pragma once

#include "dump/crc32.h"
#include "dump/dat.h"
#include "dump/digests.h"
#include "dump/gbx_rom.h"
#include "dump/header_text.h"
#include "dump/n64_rom.h"
#include "dump/pce_rom.h"
#include "dump/rom_mirror.h"
#include "dump/sfc_rom.h"
