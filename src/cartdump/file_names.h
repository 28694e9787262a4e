// The names cartdump gives files: the name a dump gets from a header title or a DAT's game
// name, the temporary name it is written under until it is complete, and the first free name
// "NAME (2).ext" a finished dump is kept under when its own name is taken. Pure functions of
// their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cartflash::cartdump {

// The longest name one folder entry may have, in bytes (ext4, and NTFS's 255 UTF-16 units hold
// any 255 bytes of UTF-8).
inline constexpr std::size_t kLongestFileName = 255;

// What a temporary file's name ends in.
inline constexpr std::string_view kPartSuffix = ".part";

// The characters of a temporary name's tag, and how many there are.
inline constexpr std::size_t kTemporaryTagLength = 6;

// The first `limit` bytes of `text` at most, cut before a UTF-8 character rather than inside it.
std::string_view cut_to_fit(std::string_view text, std::size_t limit);

// The file name that `text` (a ROM title, a DAT's game name: outside text) gives with
// `extension`: bytes that are no UTF-8, control characters and characters no file name may
// hold on Windows become '_'; format characters (zero-width, bidirectional controls) are
// dropped; the name is cut to fit kLongestFileName with its extension; trailing dots and spaces
// go; Windows' reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension)
// get a '_' after them, on every OS, since a backup is often copied to Windows. Nothing left:
// "cartridge".
std::string file_name_from(std::string_view text, std::string_view extension);

// The room a name made by file_base_from keeps free for what is put after it: a save's
// extension, ".before-restore-YYYYMMDD-HHMMSS.ext", a folder's " (NN)", a report's ".txt".
inline constexpr std::size_t kLongestSuffix = 48;

// The name `text` gives as file_name_from does, without an extension, for a name that gets its
// ending later (a save's, a backup's folder and its report), cut to leave kLongestSuffix free.
std::string file_base_from(std::string_view text);

// What ends a folder's part of a path on some OS: '/' everywhere, '\' and a drive's ':' on
// Windows. Taken as separators on every OS: a name is only ever lengthened right after one, and
// on Linux that keeps the folder a path names as it was.
inline constexpr std::string_view kPathSeparators = "/\\:";

// Where the last name of `path` starts: after the last of kPathSeparators.
std::size_t name_start(std::string_view path);

// Six characters of [0-9a-z] from `seed`, for a temporary name of its own.
std::string temporary_tag(std::uint64_t seed);

// The temporary path for `path`: in the same folder, "." + its name + "." + `tag` + ".part",
// the name shortened so that the whole fits kLongestFileName (so any name that fits has a
// temporary name that fits too).
std::string temporary_path(std::string_view path, std::string_view tag);

// The path of `path` numbered `number`: "NAME (2).ext" beside "NAME.ext", "NAME (2)" for a name
// without an extension, NAME shortened so that it fits kLongestFileName.
std::string numbered_path(std::string_view path, unsigned number);

}  // namespace cartflash::cartdump
