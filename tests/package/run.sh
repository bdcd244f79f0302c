#!/bin/sh
# The Debian package from end to end, as CI runs it (root, no input, a Debian 12 machine): builds it with
# `make package`, checks it with lintian, installs it with apt-get, checks its menu entry and AppStream
# metadata where they were installed, runs the installed program through installed_agent_check (under a
# private X server, against the stand-in backend), then removes the package and checks that none of its
# files is left. A package this script installed is removed again however the script ends.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

fail() {
    echo "package: $*" >&2
    exit 1
}

# The checkers, installed when missing.
missing=
for p in lintian desktop-file-utils appstream binutils; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    echo "package: installing$missing"
    apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

make package
# The check drives the installed program with the test helpers of the development build.
cmake --preset dev >/dev/null
cmake --build --preset dev --target installed_agent_check

manifest_value() {
    node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).product[process.argv[2]])' \
        agent/manifest.json "$1"
}
name=$(manifest_value package_name)
version=$(manifest_value version)
identifier=$(manifest_value identifier)
deb=$root/build/package/${name}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "$deb was not built"

work=$(mktemp -d)
installed_here=
cleanup() {
    if [ -n "$installed_here" ] && dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$name" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "package: lintian $deb"
lintian --fail-on error --display-info "$deb"

# What the file holds: the program stripped of its symbols, and the dependencies the program does not
# link but needs.
dpkg-deb -x "$deb" "$work/contents"
program=$work/contents/usr/bin/$name
[ -x "$program" ] || fail "no /usr/bin/$name in the package"
# Nothing of the checkout is named in the program: it reads no file from there.
if grep -qF "$root" "$program"; then
    fail "/usr/bin/$name names $root"
fi
if readelf -S "$program" | grep -Eq '\.(symtab|debug_[a-z]+)'; then
    fail "/usr/bin/$name keeps symbols or debug information"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libwebkit2gtk-4.1-0 libgtk-3-0 bubblewrap xdg-dbus-proxy fonts-noto-color-emoji; do
    printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$needed\( \|$\)" ||
        fail "Depends lacks $needed: $depends"
done
for size in 32x32 128x128 256x256; do
    icon=$work/contents/usr/share/icons/hicolor/$size/apps/$identifier.png
    [ -f "$icon" ] || fail "no $size icon"
    file "$icon" | grep -q "PNG image data, $(echo "$size" | sed 's/x/ x /')," || fail "$icon is not $size"
done

echo "package: installing $deb"
installed_here=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb"

entry=/usr/share/applications/$identifier.desktop
desktop-file-validate "$entry"
appstreamcli validate --no-net "/usr/share/metainfo/$identifier.metainfo.xml"

# The program the menu entry starts.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
started=$(command -v "$exec_line") || fail "the menu entry's Exec=$exec_line is not on PATH"
[ "$started" = "/usr/bin/$name" ] || fail "the menu entry starts $started, not /usr/bin/$name"
echo "package: running $started"
ZELK_INSTALLED_AGENT=$started tests/support/with-display build/dev/bin/installed_agent_check

echo "package: removing $name"
dpkg-query -L "$name" >"$work/files"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$name"
installed_here=
left=
while IFS= read -r path; do
    case "$path" in
    /usr/*) if [ -e "$path" ] && [ ! -d "$path" ]; then left="$left $path"; fi ;;
    esac
done <"$work/files"
[ -z "$left" ] || fail "left behind after removal:$left"
[ ! -e "/usr/bin/$name" ] || fail "/usr/bin/$name is still there"
echo "package: $name $version built, checked, installed, run and removed"
