#!/bin/sh
# Checks built Debian packages: scripts/check-package.sh PACKAGE.deb...
# Each package is recognised by its name, vorla-mpc-writer (the windows and
# vorla-mpc) or vorla-mpc-writer-simulator (vorla-simulator and
# vorla-make-sample). Fails unless each holds exactly its installed files
# (with their modes), owned by root, nothing from the build tree, stripped
# programs without a library search path, gzip manual pages, a DEP-5
# copyright file and a changelog.Debian.gz whose newest entry is the
# package's version; for the windows' package also a working link to the
# main window's program, the version.txt of its version, icons of the sizes
# their folders name, and desktop files that desktop-file-validate accepts. Depends must be
# what dpkg-shlibdeps finds for the package's programs plus the names the
# packaging adds, with the Qt libraries each program needs among them; no two
# packages may hold the same file; lintian must report no error (E:).
# vorla-mpc and its manual page and completion are expected when the tree has
# cli/.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

[ $# -ge 1 ] || die "usage: $0 PACKAGE.deb..."
for deb in "$@"; do
    [ -f "$deb" ] || die "$deb: no such file"
done

ensure_packages dpkg-dev file desktop-file-utils gzip binutils lintian

failures=0
fail() {
    say "FAIL: $package: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

with_cli=
if [ -f "$ROOT/cli/CMakeLists.txt" ]; then
    with_cli=yes
    say "expecting vorla-mpc: the tree has cli/"
fi

# Sets, for the package named $1: programs (in usr/bin), libraries (Debian
# packages of libraries the programs must be found to need), extra_depends
# (what the packaging adds to the libraries, one name a line), recommends,
# suggests, breaks (also Replaces), and writes the expected file list to
# $work/$1.expected.
expect() {
    programs='' libraries='' extra_depends='' recommends='' suggests='' breaks=''
    case $1 in
    vorla-mpc-writer)
        [ -z "$with_cli" ] || programs=vorla-mpc
        # Libraries the programs link, which must show in Depends.
        libraries="libqt5core5a libqt5network5 libqt5gui5 libqt5widgets5 libqt5sql5"
        # The font (the title's "Arial" drawn as Liberation Sans) and the
        # record store's SQLite driver, a plugin dpkg-shlibdeps cannot see.
        extra_depends="fonts-liberation2 libqt5sql5-sqlite"
        recommends=libqt5sql5-psql
        suggests=vorla-mpc-writer-simulator
        ;;
    vorla-mpc-writer-simulator)
        programs="vorla-simulator vorla-make-sample"
        libraries="libqt5core5a libqt5network5"
        breaks="vorla-mpc-writer (<< $version)"
        ;;
    *)
        return 1
        ;;
    esac
    {
        for program in $programs; do
            echo "-rwxr-xr-x ./usr/bin/$program"
            echo "-rw-r--r-- ./usr/share/man/man1/$program.1.gz"
        done
        echo "-rw-r--r-- ./usr/share/doc/$1/copyright"
        echo "-rw-r--r-- ./usr/share/doc/$1/changelog.Debian.gz"
        if [ "$1" = vorla-mpc-writer ]; then
            [ -z "$with_cli" ] || echo "-rw-r--r-- ./usr/share/bash-completion/completions/vorla-mpc"
            echo "lrwxrwxrwx ./usr/bin/VorlaMpcWriteXG -> ../lib/vorla-mpc-writer/VorlaMpcWriteXG"
            echo "-rwxr-xr-x ./usr/lib/vorla-mpc-writer/VorlaMpcWriteXG"
            echo "-rw-r--r-- ./usr/lib/vorla-mpc-writer/version.txt"
            echo "-rw-r--r-- ./usr/share/man/man1/VorlaMpcWriteXG.1.gz"
            echo "-rwxr-xr-x ./usr/bin/VorlaMpcStation"
            echo "-rw-r--r-- ./usr/share/man/man1/VorlaMpcStation.1.gz"
            for icon in vorla-mpc-writer vorla-mpc-station; do
                echo "-rw-r--r-- ./usr/share/applications/$icon.desktop"
                for size in 16 32 64 128 256; do
                    echo "-rw-r--r-- ./usr/share/icons/hicolor/${size}x$size/apps/$icon.png"
                done
            done
        fi
    } | LC_ALL=C sort >"$work/$1.expected"
}

# A control field as one entry a line (split at commas, blanks trimmed), sorted.
entries() {
    printf '%s\n' "$1" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | sed '/^$/d' | LC_ALL=C sort
}

check_package() {
    deb=$1
    package=$(dpkg-deb -f "$deb" Package 2>/dev/null) || {
        package=$deb
        fail "not a Debian package"
        return
    }
    version=$(dpkg-deb -f "$deb" Version)
    if ! expect "$package"; then
        fail "unknown package name (vorla-mpc-writer or vorla-mpc-writer-simulator)"
        return
    fi
    say "checking $package $version ($deb)"

    # --- the list of files -----------------------------------------------------
    dpkg-deb -c "$deb" >"$work/listing"
    # mode owner size date time path [-> target]
    awk '$1 !~ /^d/ { line = $1 " " $6; if ($7 == "->") line = line " -> " $8; print line }' \
        "$work/listing" | LC_ALL=C sort >"$work/$package.actual"
    awk '$1 ~ /^d/ { print $1 " " $6 }' "$work/listing" >"$work/directories"

    if ! cmp -s "$work/$package.expected" "$work/$package.actual"; then
        fail "the files differ from the expected ones (- expected, + in the package):"
        diff -u "$work/$package.expected" "$work/$package.actual" | sed -n '3,$p' |
            grep '^[-+]' >&2 || true
    fi
    awk '$2 != "root/root" { print $6 }' "$work/listing" >"$work/owners"
    [ ! -s "$work/owners" ] || fail "not owned by root: $(tr '\n' ' ' <"$work/owners")"
    while read -r mode directory; do
        [ "$mode" = drwxr-xr-x ] || fail "directory $directory has mode $mode"
        grep -qF " $directory" "$work/$package.expected" ||
            fail "directory $directory holds no expected file"
    done <"$work/directories"

    # Named on their own, so that the message says what leaked.
    if grep -hE 'CMakeFiles|_autogen|\.a$|\.o$|CMakeCache|cmake_install|/build[^/]*/|/work/|/tmp/|/home/' \
        "$work/$package.actual" "$work/directories" >"$work/leaks"; then
        fail "build tree files in the package: $(tr '\n' ' ' <"$work/leaks")"
    fi

    # --- the files themselves --------------------------------------------------
    # Extracted where dpkg-shlibdeps expects a package's files.
    tree=$work/shlibs/debian/$package
    # DEBIAN/ marks the root of a package's files for dpkg-shlibdeps.
    mkdir -p "$tree/DEBIAN"
    : >"$work/shlibs/debian/control"
    dpkg-deb -x "$deb" "$tree"

    if grep -rlF "$ROOT" "$tree" >"$work/paths"; then
        fail "files holding the build's source path $ROOT: $(sed "s|^$tree||" "$work/paths" | tr '\n' ' ')"
    fi

    binaries=
    for program in $programs; do
        binaries="$binaries $tree/usr/bin/$program"
    done
    if [ "$package" = vorla-mpc-writer ]; then
        binaries="$binaries $tree/usr/lib/vorla-mpc-writer/VorlaMpcWriteXG $tree/usr/bin/VorlaMpcStation"
        expected_version=$(printf 'Vorla MPC Writer XG\nVersion %s' "${version%%-*}")
        [ "$(cat "$tree/usr/lib/vorla-mpc-writer/version.txt" 2>/dev/null)" = "$expected_version" ] ||
            fail "version.txt does not say \"$expected_version\""
        [ -x "$tree/usr/bin/VorlaMpcWriteXG" ] ||
            fail "usr/bin/VorlaMpcWriteXG does not lead to the program"
    fi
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

    for png in "$tree"/usr/share/icons/hicolor/*/apps/*.png; do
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

    for desktop in "$tree"/usr/share/applications/*.desktop; do
        [ -f "$desktop" ] || continue
        desktop-file-validate "$desktop" || fail "desktop-file-validate refuses the desktop file"
        command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
        if [ -z "$command" ] || [ ! -e "$tree/usr/bin/$command" ]; then
            fail "the desktop file starts \"$command\", which is not in usr/bin"
        fi
        icon=$(sed -n 's/^Icon=//p' "$desktop")
        if [ -z "$icon" ] || [ ! -f "$tree/usr/share/icons/hicolor/32x32/apps/$icon.png" ]; then
            fail "the desktop file's icon \"$icon\" is not in the package"
        fi
    done

    completion=$tree/usr/share/bash-completion/completions/vorla-mpc
    if [ -f "$completion" ]; then
        bash -n "$completion" || fail "the bash completion is not valid bash"
        grep -q '^complete -F [_a-z]* vorla-mpc$' "$completion" ||
            fail "the bash completion does not register itself for vorla-mpc"
    fi

    # --- copyright and changelog -------------------------------------------------
    doc=$tree/usr/share/doc/$package
    if [ -f "$doc/copyright" ]; then
        cmp -s "$doc/copyright" "$ROOT/packaging/debian/copyright" ||
            fail "the copyright file is not packaging/debian/copyright"
        head -n 1 "$doc/copyright" |
            grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
            fail "the copyright file is not machine-readable (no DEP-5 Format line)"
        for line in 'Copyright: 2026 Vorla Network Devices' 'License: MIT'; do
            grep -qx "$line" "$doc/copyright" || fail "the copyright file lacks \"$line\""
        done
    fi
    changelog=$doc/changelog.Debian.gz
    if [ -f "$changelog" ]; then
        # gzip header: byte 3 the flags (8: a file name is stored), bytes 4 to
        # 7 the time stamp, byte 8 the extra flags (2: maximum compression).
        header=$(od -An -tu1 -N9 "$changelog" | tr -s ' ' | sed 's/^ //')
        # shellcheck disable=SC2086 # one byte a word
        set -- $header
        if [ "$1 $2" != "31 139" ] || [ $(($4 & 8)) -ne 0 ] ||
            [ "$5$6$7$8" != 0000 ] || [ "$9" != 2 ]; then
            fail "changelog.Debian.gz is not made with gzip -9n (header: $header)"
        fi
        gzip -dc "$changelog" >"$work/changelog"
        newest=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>/dev/null || true)
        [ "$newest" = "$version" ] ||
            fail "the changelog's newest entry is \"$newest\", not the package's $version"
    fi

    # --- control fields ----------------------------------------------------------
    # Depends: what dpkg-shlibdeps finds for these programs now, plus the names
    # the packaging adds. The library versions are not written down here.
    # shellcheck disable=SC2086 # one word per program
    shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O $binaries) ||
        fail "dpkg-shlibdeps failed on the programs"
    shlibs=${shlibs#shlibs:Depends=}
    { entries "$shlibs" && for name in $extra_depends; do echo "$name"; done; } | LC_ALL=C sort >"$work/depends.wanted"
    depends=$(dpkg-deb -f "$deb" Depends)
    entries "$depends" >"$work/depends.found"
    if ! cmp -s "$work/depends.wanted" "$work/depends.found"; then
        fail "Depends is not the programs' libraries plus $extra_depends (- expected, + Depends):"
        diff -u "$work/depends.wanted" "$work/depends.found" | sed -n '3,$p' |
            grep '^[-+]' >&2 || true
    fi
    for library in $libraries; do
        grep -q "^$library\( \|$\)" "$work/depends.found" ||
            fail "Depends lacks $library, which the programs link: $depends"
    done
    for field in Recommends Suggests Breaks Replaces; do
        case $field in
        Recommends) want=$recommends ;;
        Suggests) want=$suggests ;;
        *) want=$breaks ;;
        esac
        got=$(dpkg-deb -f "$deb" "$field")
        [ "$got" = "$want" ] || fail "$field is \"$got\", not \"$want\""
    done
    if [ "$package" = vorla-mpc-writer-simulator ]; then
        # Whoever reads the description must see that this is no tool for production.
        description=$(dpkg-deb -f "$deb" Description)
        for text in testing "production"; do
            printf '%s\n' "$description" | grep -qi "$text" ||
                fail "the description does not mention $text"
        done
    fi

    # --- lintian -------------------------------------------------------------------
    # Exit status 1: tags at the failing level (errors); anything else
    # non-zero: lintian itself failed.
    status=0
    lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || status=$?
    grep -v '^running with root privileges' "$work/lintian" >&2 || true
    if grep -q '^E: ' "$work/lintian"; then
        fail "lintian reports errors"
    elif [ "$status" -ne 0 ]; then
        fail "lintian failed (exit status $status)"
    fi

    say "$package: Depends: $depends"
}

for deb in "$@"; do
    check_package "$deb"
done

# A file in two packages makes the second one fail to install.
if [ $# -gt 1 ]; then
    cat "$work"/*.actual | awk '{ print $2 }' | LC_ALL=C sort | uniq -d >"$work/shared"
    package="all packages"
    [ ! -s "$work/shared" ] || fail "files in more than one package: $(tr '\n' ' ' <"$work/shared")"
fi

if [ "$failures" -ne 0 ]; then
    say "$failures check(s) failed"
    exit 1
fi
say "$*: contents, files, desktop file, dependencies and lintian as expected"
