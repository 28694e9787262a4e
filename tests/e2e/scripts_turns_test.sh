#!/usr/bin/env bash
# The scripts' turns with the end-to-end tests (scripts/lib.sh's take_turns): taken only in a
# folder of the user's own, never through a link another user planted; and the benches skip
# (77) or pass, never fail, for a user who can't mount a volume, whatever another user left in
# /tmp. The last two cases need root (a /tmp of their own, another user to run as).
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts_turns_test.sh SOURCE_DIR CARTFLASH CARTDUMP CARTEMU MAKEROM MEASURE_CHILD FAMILY_ROM
       DUMP_FLOOR

Checks scripts/lib.sh's take_turns against planted links and folders that are not the user's
own, and, as root, the benches' quick runs as another user. Exit status: 0 when every case
held, 1 when one did not, 2 on bad usage.
USAGE
}
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    usage
    exit 0
fi
if (($# != 8)); then
    echo "scripts_turns_test.sh: eight arguments wanted, $# given (see --help)" >&2
    exit 2
fi
source_dir=$1 cartflash=$2 cartdump=$3 cartemu=$4 makerom=$5 measure_child=$6 family_rom=$7 dump_floor=$8
. "$source_dir/scripts/lib.sh"

# The cases that need root run again in a mount namespace of their own, on a /tmp of their own.
if [[ $(id -u) -eq 0 && -z ${TURNS_TEST_PRIVATE_TMP:-} ]] && unshare --mount true 2>/dev/null; then
    TURNS_TEST_PRIVATE_TMP=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
if [[ -n ${TURNS_TEST_PRIVATE_TMP:-} ]]; then
    mount -t tmpfs -o mode=1777 turns-test /tmp
    unset TMPDIR
fi

failures=0
expect() { # expect WHAT COMMAND...: the command must succeed
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
uid="$(id -u)"
nobody=65534

# ---- take_turns against what may lie where its folder goes ----------------------------------
# Each case: name, what it plants in its TMPDIR (a function of the TMPDIR), the status wanted.
plant_nothing() { :; }
plant_folder_link() { mkdir -m 700 "$1/elsewhere" && ln -s "$1/elsewhere" "$1/cartflash-$uid"; }
plant_open_folder() { mkdir -m 777 "$1/cartflash-$uid" && chmod 777 "$1/cartflash-$uid"; }
plant_lock_link() { mkdir -m 700 "$1/cartflash-$uid" && ln -s "$1/victim" "$1/cartflash-$uid/e2e.lock"; }
plant_others_folder() { mkdir -m 700 "$1/cartflash-$uid" && chown "$nobody:$nobody" "$1/cartflash-$uid"; }
cases=(
    # name            planted by           status  root only
    "fresh            plant_nothing        0       no"
    "folder-link      plant_folder_link    1       no"
    "open-folder      plant_open_folder    1       no"
    "lock-link        plant_lock_link      1       no"
    "others-folder    plant_others_folder  1       yes"
)
for row in "${cases[@]}"; do
    read -r name plant wanted root_only <<<"$row"
    [[ $root_only == yes && $uid -ne 0 ]] && continue
    tmp="$scratch/$name"
    mkdir -p "$tmp"
    "$plant" "$tmp"
    status=0
    (TMPDIR="$tmp" take_turns) 2>"$tmp.message" || status=$?
    expect "take_turns, $name: status $wanted (got $status: $(head -n 1 "$tmp.message"))" \
        test "$status" -eq "$wanted"
    expect "take_turns, $name: nothing made through a link" \
        test ! -e "$tmp/victim" -a ! -e "$tmp/elsewhere/e2e.lock"
    if ((wanted == 0)); then
        expect "take_turns, $name: the folder is the user's alone" \
            test "$(stat -c %a "$tmp/cartflash-$uid")" = 700 -a -f "$tmp/cartflash-$uid/e2e.lock"
    fi
done

# ---- As root, on a /tmp of this test's own ----------------------------------------------------
if [[ -n ${TURNS_TEST_PRIVATE_TMP:-} ]]; then
    # The fixed name of old, planted as a link by another user: never written through.
    ln -s /tmp/victim /tmp/cartflash-e2e.lock
    status=0
    (unset CARTFLASH_OWN_NAMESPACES && clear_the_way) 2>/dev/null || status=$?
    expect "clear_the_way with a link at /tmp/cartflash-e2e.lock: status 0 (got $status)" \
        test "$status" -eq 0
    expect "clear_the_way: /tmp/victim not made" test ! -e /tmp/victim

    # Another user's file at that name (root's, 0644) keeps no bench from skipping or passing.
    rm /tmp/cartflash-e2e.lock
    : >/tmp/cartflash-e2e.lock
    chmod 644 /tmp/cartflash-e2e.lock
    as_nobody() { setpriv --reuid="$nobody" --regid="$nobody" --clear-groups "$@"; }
    for bench in dump-time update-time; do
        case $bench in
        dump-time)
            arguments=(--cartdump "$cartdump" --cartemu "$cartemu" --makerom "$makerom"
                --measure-child "$measure_child" --dump-floor "$dump_floor" --family-rom "$family_rom")
            ;;
        update-time)
            arguments=(--cartflash "$cartflash" --cartemu "$cartemu"
                --measure-child "$measure_child")
            ;;
        esac
        # A checkout in root's home (mode 0700) is out of another user's reach.
        if ! as_nobody test -x "$source_dir/bench/$bench" -a -x "$cartemu" -a -x "$measure_child"; then
            echo "skipped: bench/$bench as another user (the checkout or the build is out of its reach)"
            continue
        fi
        status=0
        as_nobody "$source_dir/bench/$bench" --quick "${arguments[@]}" \
            >"$scratch/$bench.out" 2>&1 || status=$?
        expect "bench/$bench --quick as another user: skips (77) or passes (got $status: $(tail -n 1 "$scratch/$bench.out"))" \
            test "$status" -eq 77 -o "$status" -eq 0
    done
fi

((failures == 0))
