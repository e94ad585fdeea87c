#!/bin/sh
# Checks a built Debian package: scripts/check-package.sh PACKAGE.deb
# Fails unless the package holds exactly the installed files (with their
# modes), nothing from the build tree, a working link to the window program,
# the version.txt of its version, icons of the sizes their folders name, gzip
# manual pages, a desktop file that desktop-file-validate accepts and whose
# command and icon are in the package, and the Qt libraries and
# fonts-liberation2 among its dependencies.
# vorla-mpc and its manual page are expected when the tree has cli/.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

[ $# -eq 1 ] || die "usage: $0 PACKAGE.deb"
deb=$1
[ -f "$deb" ] || die "$deb: no such file"

ensure_packages dpkg-dev file desktop-file-utils gzip binutils

failures=0
fail() {
    say "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the list of files ---------------------------------------------------------
programs="vorla-simulator vorla-make-sample"
if [ -f "$ROOT/cli/CMakeLists.txt" ]; then
    programs="vorla-mpc $programs"
    say "expecting vorla-mpc: the tree has cli/"
fi
{
    for program in $programs; do
        echo "-rwxr-xr-x ./usr/bin/$program"
        echo "-rw-r--r-- ./usr/share/man/man1/$program.1.gz"
    done
    echo "lrwxrwxrwx ./usr/bin/VorlaMpcWriteXG -> ../lib/vorla-mpc-writer/VorlaMpcWriteXG"
    echo "-rwxr-xr-x ./usr/lib/vorla-mpc-writer/VorlaMpcWriteXG"
    echo "-rw-r--r-- ./usr/lib/vorla-mpc-writer/version.txt"
    echo "-rw-r--r-- ./usr/share/man/man1/VorlaMpcWriteXG.1.gz"
    echo "-rw-r--r-- ./usr/share/applications/vorla-mpc-writer.desktop"
    for size in 16 32 64 128 256; do
        echo "-rw-r--r-- ./usr/share/icons/hicolor/${size}x$size/apps/vorla-mpc-writer.png"
    done
} | LC_ALL=C sort >"$work/expected"

dpkg-deb -c "$deb" >"$work/listing" || die "$deb: not a Debian package"
# mode owner size date time path [-> target]
awk '$1 !~ /^d/ { line = $1 " " $6; if ($7 == "->") line = line " -> " $8; print line }' \
    "$work/listing" | LC_ALL=C sort >"$work/actual"
awk '$1 ~ /^d/ { print $1 " " $6 }' "$work/listing" >"$work/directories"

if ! cmp -s "$work/expected" "$work/actual"; then
    fail "the package's files differ from the expected ones (- expected, + in the package):"
    diff -u "$work/expected" "$work/actual" | sed -n '3,$p' | grep '^[-+]' >&2 || true
fi
awk '$2 != "root/root" { print $6 }' "$work/listing" >"$work/owners"
[ ! -s "$work/owners" ] || fail "not owned by root: $(tr '\n' ' ' <"$work/owners")"
while read -r mode directory; do
    [ "$mode" = drwxr-xr-x ] || fail "directory $directory has mode $mode"
    grep -qF " $directory" "$work/expected" || fail "directory $directory holds no expected file"
done <"$work/directories"

# Named on their own, so that the message says what leaked.
if grep -hE 'CMakeFiles|_autogen|\.a$|\.o$|CMakeCache|cmake_install|/build[^/]*/|/work/|/tmp/|/home/' \
    "$work/actual" "$work/directories" >"$work/leaks"; then
    fail "build tree files in the package: $(tr '\n' ' ' <"$work/leaks")"
fi

# --- the files themselves --------------------------------------------------------
tree=$work/tree
dpkg-deb -x "$deb" "$tree"

if grep -rlF "$ROOT" "$tree" >"$work/paths"; then
    fail "files holding the build's source path $ROOT: $(sed "s|^$tree||" "$work/paths" | tr '\n' ' ')"
fi

version=$(dpkg-deb -f "$deb" Version)
expected_version=$(printf 'Vorla MPC Writer XG\nVersion %s' "${version%%-*}")
[ "$(cat "$tree/usr/lib/vorla-mpc-writer/version.txt" 2>/dev/null)" = "$expected_version" ] ||
    fail "version.txt does not say \"$expected_version\""

[ -x "$tree/usr/bin/VorlaMpcWriteXG" ] || fail "usr/bin/VorlaMpcWriteXG does not lead to the program"

binaries=$tree/usr/lib/vorla-mpc-writer/VorlaMpcWriteXG
for program in $programs; do
    binaries="$binaries $tree/usr/bin/$program"
done
for binary in $binaries; do
    [ -f "$binary" ] || continue
    description=$(file -b "$binary")
    case $description in
    ELF*", stripped"*) ;;
    *) fail "${binary#"$tree"}: not a stripped ELF program ($description)" ;;
    esac
    if readelf -d "$binary" | grep -E 'RPATH|RUNPATH' >"$work/rpath"; then
        fail "${binary#"$tree"} has a library search path: $(cat "$work/rpath")"
    fi
done

for png in "$tree"/usr/share/icons/hicolor/*/apps/vorla-mpc-writer.png; do
    [ -f "$png" ] || continue
    size=$(basename "$(dirname "$(dirname "$png")")")
    file -b "$png" | grep -q "^PNG image data, ${size%x*} x ${size#*x}," ||
        fail "${png#"$tree"} is not a $size PNG image: $(file -b "$png")"
done

for page in "$tree"/usr/share/man/man1/*; do
    [ -f "$page" ] || continue
    gzip -t "$page" 2>/dev/null || fail "${page#"$tree"} is not gzip compressed"
    gzip -dc "$page" 2>/dev/null | grep -q '^\.TH ' || fail "${page#"$tree"} is not a manual page"
done

desktop=$tree/usr/share/applications/vorla-mpc-writer.desktop
if [ -f "$desktop" ]; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate refuses the desktop file"
    command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    if [ -z "$command" ] || [ ! -e "$tree/usr/bin/$command" ]; then
        fail "the desktop file starts \"$command\", which is not in usr/bin"
    fi
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    if [ -z "$icon" ] || [ ! -f "$tree/usr/share/icons/hicolor/32x32/apps/$icon.png" ]; then
        fail "the desktop file's icon \"$icon\" is not in the package"
    fi
fi

# --- control fields --------------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = vorla-mpc-writer ] ||
    fail "package name is \"$(dpkg-deb -f "$deb" Package)\", not vorla-mpc-writer"
depends=$(dpkg-deb -f "$deb" Depends)
# One name per line: alternatives split, version constraints dropped.
printf '%s\n' "$depends" | awk -F '[,|]' '{ for (i = 1; i <= NF; i++) print $i }' |
    sed 's/^ *//; s/[ (].*//' >"$work/depends"
for needed in libqt5core5a libqt5network5 libqt5widgets5 fonts-liberation2; do
    grep -qx "$needed" "$work/depends" || fail "Depends lacks $needed: $depends"
done

if [ "$failures" -ne 0 ]; then
    say "$deb: $failures check(s) failed"
    exit 1
fi
say "$deb: contents, files, desktop file and dependencies as expected"
say "Depends: $depends"
