# Shared by the set-up scripts: installs missing Debian packages.
# ensure_packages pkg...: installs what is missing with apt-get when run as
# root; otherwise prints the apt-get line and stops.
ensure_packages() {
    local missing=() installed
    # One query for all of them: the scripts' start stays quick. dpkg-query
    # fails for a package it has never heard of, which on a fresh machine is
    # the usual case: that must not end a script run with pipefail.
    installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true; } |
                    awk '/ install ok installed$/ { print $1 }')
    for p in "$@"; do
        grep -qxF "$p" <<<"$installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev libgl-dev libcurl4-openssl-dev qtkeychain-qt6-dev
                libsqlite3-dev libpq-dev libsodium-dev ca-certificates)
# The Debian package (scripts/package.sh): scdoc turns the manual pages into
# roff; CPack needs dpkg-shlibdeps (dpkg-dev) and file for the dependencies;
# the package is checked with lintian, desktop-file-validate
# (desktop-file-utils) and appstreamcli (appstream).
PACKAGE_PACKAGES=(scdoc dpkg-dev file lintian desktop-file-utils appstream)
# What the tests need beyond the build: GoogleTest; curl as a mail program;
# python3 for the updater's update site (its http.server) and smtplib; Wine,
# whose prefix the installer's registry layer is tested against; Dovecot's
# POP3 server for the interop test (which starts its own instance on a
# loopback port); a real X server without a notification area (Xvfb) and
# xwininfo to look at the client's window there; the openssl program, which
# makes the CA and certificates of the tests of TLS toward the provider;
# PostgreSQL's server, whose initdb and pg_ctl make a throw-away cluster for
# the tests of the central server's shared store (the packaged cluster is
# not used); what the package and its checks need (the test builds the
# package of build-asan and checks it, and compares the manual pages with
# --help).
TEST_PACKAGES=(libgtest-dev curl python3 wine wine64 dovecot-pop3d xvfb x11-utils openssl postgresql
               "${PACKAGE_PACKAGES[@]}")
