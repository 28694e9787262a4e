# Shared by the scripts: installs missing Debian packages when running as root.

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
