# Sourced by test.sh and run.sh: installs the Debian packages the project
# needs, when any is missing. Needs root (or sudo) only when something is
# missing.
KESTRIN_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools
    zlib1g-dev libssl-dev libcpp-httplib-dev
    xvfb xauth fonts-dejavu-core
    curl rsync
    nginx aria2 openssl time
    g++-mingw-w64-x86-64-posix
)

install_deps() {
    local missing=()
    local pkg
    for pkg in "${KESTRIN_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
