#!/bin/sh
# Installs the Debian packages the build, the tests and `make run` need, skipping those already present,
# then the Node packages of the stand-in backend and the page tests. Runs as root with no input.
# libclang-rt-dev is the sanitizer and libFuzzer runtime of the default clang, for `make fuzz`.
# The GStreamer sound plug-ins are how the web engine finds a real microphone for dictation.
# `file` is how CPack tells the programs it hands to dpkg-shlibdeps (`make package`).
# xfce4-panel and xfwm4 are the real status tray and window manager of the GUI tests that need them.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config clang clang-format clang-tidy libclang-rt-dev
libgtest-dev libgmock-dev libbenchmark-dev
libgtk-3-dev libwebkit2gtk-4.1-dev
libboost1.81-dev libcurl4-openssl-dev libssl-dev
nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev
libbrotli-dev libpng-dev libx11-dev libxrandr-dev libxtst-dev
xvfb xauth dbus dbus-x11 x11-utils xfce4-panel xfwm4
nodejs openssl valgrind file
chromium fonts-noto-color-emoji xdotool
fonts-symbola
gstreamer1.0-pulseaudio gstreamer1.0-alsa
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# npm may come from Debian's package or with Node itself; install Debian's only when none is there.
if ! command -v npm >/dev/null 2>&1; then
    missing="$missing npm"
fi

if [ -n "$missing" ]; then
    echo "install-deps: installing$missing"
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=sudo
    else
        SUDO=
    fi
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/package-lock.json" ]; then
    if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
        (cd "$root" && npm ci --no-audit --no-fund)
    fi
fi
