# Shared by the scripts (bash): the Debian packages the build needs, installed when missing and
# running as root; starting, waiting for and stopping cartemu volumes and keeping each the only
# one in sight; and what the benches share. The steps of the release scripts are theirs alone,
# in scripts/release_steps.sh.

# ---- Debian packages ------------------------------------------------------------------------

# The packages the build and its jobs need, by group (one list for every script; a script asks
# for the groups of what it runs): group, then its packages.
declare -A package_groups=(
    # Every build: the tools, and the compiler of the native build.
    [build]="cmake ninja-build g++ pkg-config"
    # The native build's libraries: cartdump's digests (libcrypto), CRC32, DATs, command line
    # and JSON (the last two header-only).
    [libraries]="libssl-dev zlib1g-dev libpugixml-dev libcli11-dev nlohmann-json3-dev"
    # cartemu, the emulated device as a mounted volume (the demo, the end-to-end tests, the
    # benches); without it the build leaves cartemu out.
    [fuse]="libfuse3-dev fuse3"
    # The test suite (the tests' own build) and the formatting check.
    [tests]="googletest libgtest-dev libgmock-dev clang-format"
    # The package tests and scripts/release: the .deb made with cpack, checked with lintian.
    [package]="dpkg-dev lintian"
    # The exe: the cross compiler, its static zlib, and the header-only libraries the cross
    # build takes from Debian's headers; GoogleTest's sources for its tests.
    [windows]="g++-mingw-w64-x86-64 libz-mingw-w64-dev libcli11-dev nlohmann-json3-dev googletest"
    # The exe's tests: Wine (wine64 the loader, wine the commands on the path), and a
    # pseudo-terminal for the prompt's key (script, tmux).
    [wine]="wine64 wine bsdutils tmux"
    # scripts/fuzz: clang with libFuzzer.
    [fuzz]="clang libclang-rt-14-dev"
    # The release scripts: the commit's time for the time stamps.
    [release]="git"
)

# need_package_groups <group...>: need_packages for the packages of those groups.
need_package_groups() {
    local group packages=() listed
    for group in "$@"; do
        if [[ -z ${package_groups[$group]:-} ]]; then
            echo "need_package_groups: no package group '$group'" >&2
            return 1
        fi
        read -r -a listed <<<"${package_groups[$group]}"
        packages+=("${listed[@]}")
    done
    need_packages "${packages[@]}"
}

# need_packages <package...>: installs those that are not installed yet (root only; otherwise
# says what is missing and goes on, so that a developer's own setup is used as it is). When apt
# can't reach its sources (the name service fails now and then, for a few seconds) it tries
# again twice, then says so in one line and fails (1); so does a failed install, after apt's
# own output.
need_packages() {
    local missing=() package
    for package in "$@"; do
        [[ " ${missing[*]} " == *" $package "* ]] && continue
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "Missing packages (install them, or run as root): ${missing[*]}" >&2
        return 0
    fi
    echo "Installing ${missing[*]}" >&2
    local log try unreachable=""
    log="$(mktemp "${TMPDIR:-/tmp}/cartflash-apt.XXXXXX")"
    for try in 1 2 3; do
        # apt-get update ends with 0 when a source can't be fetched; --error-on=any makes that
        # a failure, and its lines say which.
        if apt-get update -qq --error-on=any >"$log" 2>&1; then
            unreachable=""
            break
        fi
        unreachable="$(grep -m 1 -o -E "(Temporary failure resolving|Could not resolve|Failed to fetch|Could not connect to|Unable to connect to).*" "$log" || head -n 1 "$log")"
        ((try < 3)) && sleep 5
    done
    if [[ -n $unreachable ]]; then
        rm -f "$log"
        echo "apt-get can't reach its package sources, so ${missing[*]} can't be installed: $unreachable" >&2
        return 1
    fi
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "apt-get could not install ${missing[*]}" >&2
        return 1
    fi
    rm -f "$log"
}

# ---- cartemu volumes (scripts/demo, bench/update-time; the tests' own: tests/e2e) ----------

# cartemu_volumes: the mount points of the cartemu volumes this process sees, one a line, as
# the mount table writes them (octal escapes; printf '%b' decodes them).
cartemu_volumes() {
    awk '{ for (i = 7; i < NF; ++i) if ($i == "-") { if ($(i + 1) == "fuse.cartemu") print $5; break } }' \
        /proc/self/mountinfo
}

# volume_mounted DIR: whether a cartemu volume is mounted at DIR.
volume_mounted() {
    grep -q " $1 .* - fuse.cartemu " /proc/self/mountinfo 2>/dev/null
}

# start_volume CARTEMU DIR OUTPUT [OPTION]...: starts CARTEMU in the foreground with the
# options on mount point DIR, its output going to OUTPUT, and waits (at most 10 s) for the line
# its --ready-fd writes once the volume is mounted. Its process is volume_pid. Failure: status
# 1, nothing left mounted or running.
start_volume() {
    local cartemu="$1" dir="$2" output="$3" ready line=""
    shift 3
    # cartemu's descriptor 3 is the pipe read here: the line, or its end when cartemu ends.
    exec {ready}< <(exec "$cartemu" -f --ready-fd 3 "$@" "$dir" 3>&1 </dev/null >"$output" 2>&1)
    volume_pid=$!
    IFS= read -r -t 10 -u "$ready" line || true
    exec {ready}<&-
    [[ $line == ready ]] && return 0
    stop_volume "$dir"
    return 1
}

# stop_volume DIR: ends the cartemu of start_volume with SIGTERM (it unmounts, saves its state
# file and writes its log's summary) and waits for it; a volume still mounted at DIR is then
# taken away all the same.
stop_volume() {
    if [[ -n ${volume_pid:-} ]]; then
        kill -TERM "$volume_pid" 2>/dev/null || true
        wait "$volume_pid" 2>/dev/null || true
        volume_pid=""
    fi
    if volume_mounted "$1"; then
        fusermount3 -u -z "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
    fi
}

# ---- One volume in sight (scripts/demo, the benches; the tests' own: tests/e2e) -------------
# cartflash and cartdump take the first emulated device their drive scan finds, so a script's
# volume must be the only one in its sight, and none of its own in another's.

# own_namespaces SCRIPT [ARGUMENT]...: as root, runs SCRIPT (a path that holds from here) again
# with the arguments in a mount namespace of its own, where the copies of other volumes can be
# dropped and nothing it mounts shows outside, and a network namespace of its own, where the
# device lock (an abstract socket name) is its alone. Returns where that can't be done, and in
# the run inside.
own_namespaces() {
    if [[ $(id -u) -eq 0 && -z ${CARTFLASH_OWN_NAMESPACES:-} ]] && command -v unshare >/dev/null &&
        unshare --mount --net true 2>/dev/null; then
        CARTFLASH_OWN_NAMESPACES=1 exec unshare --mount --net --propagation private "$@"
    fi
}

# clear_the_way: makes way for this script's volume, then sets `in_sight` to the mount point of
# a cartemu volume still in sight (as the mount table writes it), empty when none is. In its
# own namespaces the copies of other volumes are dropped; elsewhere the script takes turns with
# the end-to-end tests and the other scripts (take_turns). Failure (1, said in one line): no
# turn can be taken.
clear_the_way() {
    if [[ -n ${CARTFLASH_OWN_NAMESPACES:-} ]]; then
        local escaped
        while read -r escaped; do
            umount -l "$(printf '%b' "$escaped")" 2>/dev/null || true
        done < <(cartemu_volumes)
    else
        take_turns || return 1
    fi
    in_sight="$(cartemu_volumes | head -n 1)"
}

# take_turns: waits for, then holds until this script ends (fd 9), the lock that the scripts
# and the end-to-end tests (tests/e2e/mounted_device.cpp, the same place) take where they have
# no namespaces of their own: e2e.lock in the user's own folder ${TMPDIR:-/tmp}/cartflash-UID.
# A fixed name in a shared folder would be another user's to plant a link at, or to keep us
# out of; this folder is made with mode 0700 and used only when it is this user's, no link and
# no one else's to write into, so nothing in it can be a link that another planted. Failure
# (1, said in one line): the folder is none of that, or the lock file can't be opened.
take_turns() {
    local folder lock
    folder="${TMPDIR:-/tmp}/cartflash-$(id -u)"
    lock="$folder/e2e.lock"
    mkdir -m 700 -- "$folder" 2>/dev/null || true
    if [[ -L $folder || ! -d $folder || ! -O $folder || $(stat -c %a -- "$folder") != 700 ]]; then
        echo "${0##*/}: $folder is not a folder of this user's alone (mode 0700, no link), so no turn can be taken with the end-to-end tests" >&2
        return 1
    fi
    if [[ -L $lock ]] || ! { exec 9>>"$lock"; } 2>/dev/null; then
        echo "${0##*/}: $lock can't be opened (a link, or no file)" >&2
        return 1
    fi
    if ! flock -n 9; then
        echo "${0##*/}: waiting for the end-to-end tests or another script's volume" >&2
        flock 9
    fi
}

# ---- The benches (bench/update-time, bench/dump-time) -------------------------------------
# Each sets `program` (its name, for messages) before calling these, and `cartemu`, `work`
# (the run's folder) and `device` (the mount point in it) once known.

# fail MESSAGE: says it (with the program's name) and ends the bench with 1.
fail() {
    echo "$program: $*" >&2
    exit 1
}

# bad_usage MESSAGE: the same for a bad command line, with 2.
bad_usage() {
    echo "$program: $* (see --help)" >&2
    exit 2
}

# skip REASON: no volume to measure here: says why and ends the bench with 77, which CTest
# counts as a skip.
skip() {
    echo "$program: $*: no volume to measure" >&2
    exit 77
}

# bench_make_way: the bench's volume the only one in sight, as clear_the_way makes it; skips
# where that can't be (no turn can be taken, or another volume is in sight).
bench_make_way() {
    clear_the_way || skip "no turn with the end-to-end tests"
    [[ -z $in_sight ]] || skip "another cartemu volume is mounted at $in_sight, which would be found instead"
}

# bench_check_fuse: skips unless cartemu says a volume can be mounted here (it exits 77, with
# the reason, when not); fails when cartemu itself fails.
bench_check_fuse() {
    local status=0 reason
    reason="$("$cartemu" --check 2>&1)" || status=$?
    ((status != 77)) || skip "${reason#cartemu: }"
    ((status == 0)) || fail "cartemu --check: $reason"
}

# bench_work NAME: the run's folder (a new /tmp/cartflash-NAME.XXXXXX) as `work`, with the
# mount point `device` in it, and the traps that unmount the volume and remove the folder (or
# keep it, with keep=true, and say where) however the bench ends. A bench with more to stop
# defines bench_cleanup, which runs first.
bench_work() {
    work="$(mktemp -d "/tmp/cartflash-$1.XXXXXX")"
    device="$work/device"
    mkdir -p "$device"
    trap bench_finish EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

bench_finish() {
    stop_volume "$device"
    if declare -F bench_cleanup >/dev/null; then
        bench_cleanup
    fi
    if ${keep:-false}; then
        echo "$program: the volumes' logs are in $work" >&2
    else
        rm -rf "$work"
    fi
}

# mount_device NAME [CARTEMU OPTION]...: a volume at `device` with the options, logging to
# $work/NAME.log; skips, with cartemu's first line, when it can't be mounted.
mount_device() {
    local name="$1"
    shift
    start_volume "$cartemu" "$device" "$work/$name.cartemu.out" --log "$work/$name.log" "$@" ||
        skip "the volume could not be mounted: $(head -n 1 "$work/$name.cartemu.out")"
}

# unmount_device: ends the volume of mount_device.
unmount_device() { stop_volume "$device"; }

# cost NAME KEY: a figure of the line measure-child wrote to $work/NAME.cost.
cost() {
    tr ' ' '\n' <"$work/$1.cost" | awk -F= -v key="$2" '$1 == key { print $2 }'
}

# figure NAME KEY: a figure of $work/NAME.log, from the bench's own log_figures (which prints
# KEY=VALUE lines for a volume's log).
figure() {
    log_figures "$work/$1.log" | awk -F= -v key="$2" '$1 == key { print $2 }'
}

# median: the median of the numbers on standard input, one a line (the lower of the middle two
# for an even count).
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
