// What a cartridge backup builds on: N64 ROM facts and checks (n64_rom.h); the Game Boy, SNES
// and HuCard ones (gbx_rom.h, sfc_rom.h, pce_rom.h) with the mirror tests and header text they
// share (rom_mirror.h, header_text.h); where each model keeps its save (save_ram.h); the four
// digests of a dump (digests.h), and No-Intro DATs to look a dump up in (dat.h).
#pragma once

#include "rom/crc32.h"
#include "rom/dat.h"
#include "rom/digests.h"
#include "rom/gbx_rom.h"
#include "rom/header_text.h"
#include "rom/n64_rom.h"
#include "rom/pce_rom.h"
#include "rom/rom_mirror.h"
#include "rom/save_ram.h"
#include "rom/sfc_rom.h"
