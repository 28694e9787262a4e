#!/usr/bin/env bash
# The Windows job: cross-builds cartflash.exe and the test programs with MinGW-w64 (the
# `windows` preset) and runs the whole test suite under Wine, in a Wine prefix of its own that
# is thrown away afterwards. A folder of that prefix is mapped as a removable drive, so that the
# drive scan meets a real GetLogicalDrives/GetDriveTypeA.
#
# Installs the packages it needs (scripts/lib.sh) when they are missing and this runs as root.
# Exit status: that of the tests (or of the first step that failed before them).
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$source_dir/scripts/lib.sh"

say() { printf 'windows-tests: %s\n' "$*" >&2; }

usage() {
    cat <<'USAGE'
usage: scripts/windows-tests.sh

Cross-builds cartflash.exe, cartdump.exe and the test programs (the `windows` preset,
build/windows) and runs the test suite under Wine in a Wine prefix of its own, thrown away
afterwards; then the exe's end-to-end cases against a cartemu volume on a removable drive of
that prefix (their driver from build/linux). Missing packages are installed first as root.

  --help   show this text

Exit status: that of the tests, or of the first step that failed before them; 2 on bad usage.
USAGE
}

for argument in "$@"; do
    case $argument in
    --help | -h) usage; exit 0 ;;
    *) say "unknown argument '$argument' (try --help)"; exit 2 ;;
    esac
done

# ---- Tools -------------------------------------------------------------------------------

# The cross build and Wine, and the Linux build whose cartemu and end-to-end driver run the
# exe's end-to-end cases (scripts/lib.sh says what needs each group).
need_package_groups build libraries fuse tests windows wine

wine="$(command -v wine || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver64)"

# ---- A private Wine prefix ---------------------------------------------------------------

work="$(mktemp -d "${TMPDIR:-/tmp}/cartflash-windows.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers at boot
unset DISPLAY                              # a console job; no window may open

stop_server() {
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
}

cleanup() {
    stop_server
    # A volume left mounted by a test that died must not be descended into.
    umount -l "$work/device" 2>/dev/null || fusermount3 -u -z "$work/device" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Every Wine process costs seconds unless a server is already running, and Wine's background
# services must not hold CTest's output pipes: start both up front, all streams on /dev/null.
# A server that is still running (not persistent) is stopped first, or -p would refuse.
start_server() {
    stop_server
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1
}

say "creating the Wine prefix"
mkdir -p "$WINEPREFIX"
"$wine" wineboot -i </dev/null >/dev/null 2>&1
start_server

# ---- The removable drive -----------------------------------------------------------------

letter=""
for candidate in d e f g h i j k l m n o p q r s t u v w x y; do
    if [[ ! -e "$WINEPREFIX/dosdevices/$candidate:" && ! -L "$WINEPREFIX/dosdevices/$candidate:" ]]; then
        letter="$candidate"
        break
    fi
done
if [[ -z $letter ]]; then
    say "no free drive letter in the Wine prefix"
    exit 1
fi
drive="$work/drive"
mkdir -p "$drive"
ln -s "$drive" "$WINEPREFIX/dosdevices/$letter:"
"$wine" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /d floppy /f </dev/null >/dev/null 2>&1

# The emulated device's drive: cartflash.exe's end-to-end cases mount a cartemu volume on this
# folder. Its link and type go in now, before the server that reads the drive table starts.
device="$work/device"
mkdir -p "$device"
for candidate in e f g h i j k l m n o p q r s t u v w x y; do
    if [[ ! -e "$WINEPREFIX/dosdevices/$candidate:" && ! -L "$WINEPREFIX/dosdevices/$candidate:" ]]; then
        ln -s "$device" "$WINEPREFIX/dosdevices/$candidate:"
        "$wine" reg add 'HKLM\Software\Wine\Drives' /v "$candidate:" /d floppy /f \
            </dev/null >/dev/null 2>&1
        say "the emulated device's drive ${candidate^^}: is $device"
        break
    fi
done
start_server  # a new server reads the drive table again

# The tests place the device's files through the host's view of the folder (Wine's Z: is the
# Unix root), not through the drive they then scan.
if [[ "$(readlink "$WINEPREFIX/dosdevices/z:")" == / ]]; then
    folder="Z:${drive//\//\\}"
else
    folder="$("$wine" winepath -w "$drive" </dev/null 2>/dev/null | tr -d '\r\n')"
fi
export CARTFLASH_TEST_DRIVE="${letter^^}=$folder"
say "removable drive ${letter^^}: is $drive ($folder)"

# ---- Build and test ----------------------------------------------------------------------

cd "$source_dir"
cmake --preset windows
cmake --build --preset windows
status=0
# A test that fails is run once more before it counts: under load, a Wine process now and then
# dies on start-up before the test's first line runs (seen in 0.00 s, on a different test each
# time, passing at once when run again). A fault of our own fails both runs.
ctest --preset windows --repeat until-pass:2 || status=$?

# ---- cartflash.exe and cartdump.exe end to end ---------------------------------------------

# Against a cartemu volume on the device's drive, with the real waits. A failing case runs once
# more, for the same start-up deaths of Wine processes as the unit tests above. The driver and cartemu
# are Linux programs, from the Linux build (scripts/test has built it already).
linux_build="$source_dir/build/linux"
[[ -f $linux_build/build.ninja ]] || cmake --preset linux >/dev/null
# The target list is read whole first: grep -q ending early would fail the pipe (pipefail).
linux_targets="$(ninja -C "$linux_build" -t targets all 2>/dev/null || true)"
if grep -q '^e2e_windows_tests:' <<<"$linux_targets"; then
    cmake --build "$linux_build" --target e2e_windows_tests e2e_cartdump_windows_tests \
        e2e_recordings_windows_tests
    CARTFLASH_E2E_WINDOWS_EXE="$source_dir/build/windows/src/cartflash/cartflash.exe" \
        CARTFLASH_E2E_CARTDUMP_EXE="$source_dir/build/windows/src/cartdump/cartdump.exe" \
        CARTFLASH_E2E_WINE_MOUNT="$device" CARTFLASH_E2E_WINE="$wine" \
        ctest --test-dir "$linux_build" -L e2e-windows --output-on-failure \
            --no-tests=error --repeat until-pass:2 || status=$?
else
    say "cartemu is not built (no libfuse3): cartflash.exe end to end skipped"
fi
exit "$status"
