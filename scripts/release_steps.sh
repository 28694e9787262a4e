# The steps the release scripts (scripts/release, scripts/package-windows) share (bash),
# sourced beside scripts/lib.sh: their options, the firmware payload, SOURCE_DATE_EPOCH, a clean
# build packed by cpack, and publishing with SHA256SUMS.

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
