# Shared by the scripts (bash): installs missing Debian packages when running as root, starts,
# waits for and stops cartemu volumes, and the steps every release script takes.

# need_packages <package...>: installs those that are not installed yet (root only; otherwise
# says what is missing and goes on, so that a developer's own setup is used as it is).
need_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing ${missing[*]}" >&2
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    else
        echo "Missing packages (install them, or run as root): ${missing[*]}" >&2
    fi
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
# the end-to-end tests and the other scripts on their lock file (fd 9, held until it ends).
clear_the_way() {
    if [[ -n ${CARTFLASH_OWN_NAMESPACES:-} ]]; then
        local escaped
        while read -r escaped; do
            umount -l "$(printf '%b' "$escaped")" 2>/dev/null || true
        done < <(cartemu_volumes)
    else
        exec 9>>/tmp/cartflash-e2e.lock
        if ! flock -n 9; then
            echo "${0##*/}: waiting for the end-to-end tests or another script's volume" >&2
            flock 9
        fi
    fi
    in_sight="$(cartemu_volumes | head -n 1)"
}

# ---- The release scripts (scripts/release, scripts/package-windows, check-reproducible-exe) --
# Each script defines say() (one line to standard error, with its name) before calling these,
# and sets source_dir to the checkout.

# release_option <arguments...>: takes one of the options the release scripts share from the
# front of the arguments: --out DIR or --out=DIR into `out`, --development-payload into
# `development_payload` (1). Sets `consumed` to the number of arguments taken, 0 when the first
# is none of them. A bad use says so in one line and returns 2.
release_option() {
    consumed=0
    case $1 in
    --out)
        if (($# < 2)) || [[ -z $2 ]]; then
            say "--out needs a directory (try --help)"
            return 2
        fi
        out=$2
        consumed=2
        ;;
    --out=*)
        out=${1#--out=}
        if [[ -z $out ]]; then
            say "--out needs a directory (try --help)"
            return 2
        fi
        consumed=1
        ;;
    --development-payload)
        development_payload=1
        consumed=1
        ;;
    esac
    return 0
}

# release_payload: the CMake arguments of the firmware payload into the array `payload`. The
# real payload comes from CARTFLASH_FIRMWARE_IMAGE and CARTFLASH_FIRMWARE_CHECKSUMS; without
# them only development_payload=1 (--development-payload) lets the artifacts be made, with the
# development payload and "+devpayload" in their names and versions. Refuses (1) otherwise,
# and (2) when both or half of the real payload are given.
release_payload() {
    local image=${CARTFLASH_FIRMWARE_IMAGE:-} checksums=${CARTFLASH_FIRMWARE_CHECKSUMS:-}
    if [[ -n $image || -n $checksums ]]; then
        if ((${development_payload:-0})); then
            say "--development-payload and CARTFLASH_FIRMWARE_IMAGE exclude each other"
            return 2
        fi
        if [[ -z $image || -z $checksums ]]; then
            say "CARTFLASH_FIRMWARE_IMAGE and CARTFLASH_FIRMWARE_CHECKSUMS go together: give both"
            return 2
        fi
        payload=("-DCARTFLASH_FIRMWARE_IMAGE=$image" "-DCARTFLASH_FIRMWARE_CHECKSUMS=$checksums"
            "-DCARTFLASH_VERSION_SUFFIX=")
    elif ((${development_payload:-0})); then
        say "warning: the development payload; these artifacts (+devpayload) are for the emulated device only"
        payload=("-DCARTFLASH_FIRMWARE_IMAGE=" "-DCARTFLASH_FIRMWARE_CHECKSUMS="
            "-DCARTFLASH_VERSION_SUFFIX=+devpayload")
    else
        say "no firmware payload: set CARTFLASH_FIRMWARE_IMAGE and CARTFLASH_FIRMWARE_CHECKSUMS, or give --development-payload for artifacts for the emulated device only"
        return 1
    fi
}

# release_epoch: exports SOURCE_DATE_EPOCH, the last commit's time, which every time stamp in
# the artifacts takes, and TZ=UTC, for the zip's DOS times are local times. Warns when the
# checkout has uncommitted changes. Fails (1) without a commit.
release_epoch() {
    if ! SOURCE_DATE_EPOCH="$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null)" ||
        [[ -z $SOURCE_DATE_EPOCH ]]; then
        say "no git commit to take the time stamps from"
        return 1
    fi
    export SOURCE_DATE_EPOCH
    export TZ=UTC
    if [[ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no 2>/dev/null)" ]]; then
        say "warning: the checkout has uncommitted changes; the artifacts are not those of a commit"
    fi
}

# release_build <preset> <build folder> <target...>: a clean build of the preset with the tests
# off and the payload arguments, packed by cpack into <build folder>/package; prints the path of
# the one package file made. On failure the build's log goes to standard error (1).
release_build() {
    local preset=$1 build=$2
    shift 2
    local log="$build.log"
    local jobs
    jobs="$(nproc 2>/dev/null || echo 2)"
    if ! { cmake --preset "$preset" -B "$build" -DBUILD_TESTING=OFF "${payload[@]}" &&
        cmake --build "$build" --target "$@" -j "$jobs" &&
        cpack --config "$build/CPackConfig.cmake" -B "$build/package"; } >"$log" 2>&1; then
        cat "$log" >&2
        say "the $preset build in $build failed"
        return 1
    fi
    local made=("$build"/package/*.deb "$build"/package/*.zip)
    local files=()
    local file
    for file in "${made[@]}"; do
        [[ -f $file ]] && files+=("$file")
    done
    if ((${#files[@]} != 1)); then
        cat "$log" >&2
        say "cpack made no single package in $build/package"
        return 1
    fi
    printf '%s\n' "${files[0]}"
}

# release_publish <package file> <folder>: copies the package into the folder in place of any
# earlier one of its kind (.deb, .zip), with a SHA256SUMS file for it alone, in the format of
# `sha256sum -c`, and prints that file.
release_publish() {
    local file=$1 folder=$2
    local name
    name="$(basename "$file")"
    mkdir -p "$folder"
    rm -f "$folder"/*."${name##*.}" "$folder/SHA256SUMS"
    cp "$file" "$folder/$name"
    (cd "$folder" && sha256sum "$name" >SHA256SUMS)
    say "wrote $folder/$name and $folder/SHA256SUMS"
    cat "$folder/SHA256SUMS"
}
