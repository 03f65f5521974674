#!/usr/bin/env bash
# The Debian package as CPack makes it from this build: its control fields, lintian's verdict,
# and what it lays out when unpacked into a scratch root (the program, the desktop entry and
# menus, the icon, the AppStream description and the manual page, each where desktops, software
# centres and man look, each passing its own validator).
# Usage: test_package.sh CPACK BUILD_DIR SOURCE_DIR VERSION     (exit 77: skipped, with the reason)
set -uo pipefail
CPACK=$1 BUILD=$2 SRC=$3 VERSION=$4

for tool in dpkg dpkg-deb dpkg-shlibdeps file lintian desktop-file-validate appstreamcli man gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- the package ----------------------------------------------------------------------------
if ! (cd "$BUILD" && "$CPACK" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/out/parvela_${VERSION}_${arch}.deb
if [ ! -f "$deb" ]; then
  ls "$work/out"
  echo "FAIL: no $(basename "$deb")"
  exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = parvela ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The libraries come from dpkg-shlibdeps; the rest is loaded at start without being linked.
for dep in libqt6widgets6 libqt6network6 libzip4 libarchive13 libdeflate0 libc6 qt6-translations-l10n fonts-noto-cjk; do
  [[ ",$depends," =~ [,\ ]$dep[\ ,\(] ]] || fail "Depends lacks $dep: $depends"
done
[[ "$depends" != *libqt6test* ]] || fail "Depends names the test library: $depends"
[[ "$(field Recommends)" =~ (^|, )7zip($|,) ]] || fail "Recommends: $(field Recommends)"
# Debian's triggers refresh the desktop, MIME, icon and manual page caches: no maintainer scripts.
controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$controls" = "control md5sums " ] || fail "control members: $controls"

# --- lintian ----------------------------------------------------------------------------------
lintian --pedantic --display-info "$deb" >"$work/lintian.log" 2>&1
echo "lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings," \
  "$(grep -c '^I:' "$work/lintian.log") infos, $(grep -c '^P:' "$work/lintian.log") pedantic"
grep -E '^(W|I|P):' "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log"; then
  grep '^E:' "$work/lintian.log"
  fail "lintian reports errors"
fi

# --- the unpacked files -----------------------------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
top=$(cd "$root" && find . -mindepth 1 -maxdepth 2 | sort | tr '\n' ' ')
[ "$top" = "./usr ./usr/bin ./usr/share " ] || fail "the package lays out more than /usr/bin and /usr/share: $top"

# path, and x for an executable file
expect=(
  "usr/bin/parvela x"
  "usr/share/applications/parvela.desktop"
  "usr/share/kio/servicemenus/parvela-compress.desktop x"
  "usr/share/kio/servicemenus/parvela-extract.desktop x"
  "usr/share/icons/hicolor/scalable/apps/parvela.svg"
  "usr/share/metainfo/example.parvela.Parvela.metainfo.xml"
  "usr/share/man/man1/parvela.1.gz"
  "usr/share/doc/parvela/copyright"
  "usr/share/doc/parvela/changelog.gz"
)
for cmd in quick-zip extract-here extract-smart extract-ask; do
  expect+=("usr/share/nemo/actions/parvela-$cmd.nemo_action" "usr/share/file-manager/actions/parvela-$cmd.desktop")
done
for label in "快速压缩为 ZIP" "解压到此处" "解压到同名文件夹" "解压到..."; do
  expect+=("usr/share/parvela/nautilus-scripts/Parvela - $label x")
done
for row in "${expect[@]}"; do
  path=${row% x}
  if [ ! -f "$root/$path" ]; then
    fail "missing /$path"
  elif [ "$path" != "$row" ] && [ ! -x "$root/$path" ]; then
    fail "/$path is not executable"
  elif [ "$path" = "$row" ] && [ -x "$root/$path" ]; then
    fail "/$path is executable"
  fi
done
file -b "$root/usr/bin/parvela" | grep -q ', stripped' || fail "the program is not stripped: $(file -b "$root/usr/bin/parvela")"

# Each PNG is as large as the folder it is in says.
for size in 16 22 24 32 48 64 128 256 512; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/parvela.png
  if [ ! -f "$png" ]; then
    fail "missing ${size}x${size} icon"
    continue
  fi
  dims=$(file -b "$png" | grep -o '[0-9]* x [0-9]*')
  [ "$dims" = "$size x $size" ] || fail "${size}x${size}/apps/parvela.png is $dims"
done

# The desktop entry: valid, starting the packaged program, with the packaged icon.
desktop=$root/usr/share/applications/parvela.desktop
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
# No quotes around a path without spaces: readers that split Exec themselves keep them.
grep -qx 'Exec=/usr/bin/parvela --extract %f' "$desktop" || fail "Exec: $(grep '^Exec=' "$desktop")"
grep -qx 'Icon=parvela' "$desktop" || fail "Icon: $(grep '^Icon=' "$desktop")"
# A plain .gz is refused by the program, and .tar.gz has its own type.
grep '^MimeType=' "$desktop" | grep -q 'application/gzip;' && fail "the entry offers plain gzip files: $(grep '^MimeType=' "$desktop")"
for menu in "$root"/usr/share/kio/servicemenus/*.desktop "$root"/usr/share/nemo/actions/* \
            "$root"/usr/share/file-manager/actions/*; do
  grep -q '^Exec=/usr/bin/parvela ' "$menu" || fail "$(basename "$menu") does not start /usr/bin/parvela"
done

# The AppStream description: valid alone and together with the desktop entry and icon it names.
metainfo=$root/usr/share/metainfo/example.parvela.Parvela.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" >"$work/as.log" 2>&1 || { cat "$work/as.log"; fail "appstreamcli validate"; }
appstreamcli validate-tree --no-net "$root" >"$work/astree.log" 2>&1 || { cat "$work/astree.log"; fail "appstreamcli validate-tree"; }
echo "appstreamcli: $(tail -n 1 "$work/as.log")"
launchable=$(grep -o '<launchable type="desktop-id">[^<]*' "$metainfo" | sed 's/.*>//')
[ -f "$root/usr/share/applications/$launchable" ] || fail "launchable $launchable is not in the package"
for lang in '' ' xml:lang="zh_CN"'; do
  for tag in name summary; do
    grep -q "<$tag$lang>" "$metainfo" || fail "metainfo has no <$tag$lang>"
  done
  grep -q "<p$lang>" "$metainfo" || fail "metainfo has no description paragraph <p$lang>"
done
grep -q "<release version=\"$VERSION\"" "$metainfo" || fail "metainfo has no release $VERSION"
for shot in $(grep -o 'screenshot-[a-z-]*\.png' "$metainfo"); do
  grep -q "docs/$shot" "$SRC/README.md" || fail "screenshot $shot is not one of the README's"
done

# The manual page: renders without a warning, tells every command of the README and the channel
# port the program uses, and every file it names is in the package.
gzip -t "$root/usr/share/man/man1/parvela.1.gz" || fail "parvela.1.gz is not gzip"
MANWIDTH=100 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/parvela.1.gz" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man -l failed"
[ -s "$work/man.err" ] && fail "man warns: $(cat "$work/man.err")"
grep -q '^NAME' "$work/man.txt" || fail "the manual page has no NAME section"
for cmd in $(sed -n '/^## Command line/,/^## /p' "$SRC/README.md" | grep -o '^parvela --[a-z-]*' | sed 's/parvela //'); do
  grep -q -- "$cmd" "$work/man.txt" || fail "the manual page does not tell $cmd"
done
port=$(grep -o 'IPC_PORT = [0-9]*' "$SRC/engine/constants.h" | grep -o '[0-9]*$')
grep -q "127.0.0.1:$port" "$work/man.txt" || fail "the manual page does not tell the channel port $port"
while read -r path; do
  # shellcheck disable=SC2086  # the page's own wildcards
  compgen -G "$root${path%/}" >/dev/null || fail "the manual page names $path, which the package lacks"
done < <(sed -n '/^FILES/,/^[A-Z]/p' "$work/man.txt" | grep -o '^ *\/usr\/[^ ]*' | sed 's/^ *//')

# --- opening an archive with xdg-open outside GNOME and KDE ------------------------------------
# There xdg-open reads the desktop entry itself (its generic mode): the program is Exec's first
# word, run with the file. The package is laid over /usr/bin and /usr/share in a mount namespace
# of this test's own, with the MIME cache Debian's trigger would make, so that the entry found is
# the packaged one and its /usr/bin/parvela the packaged program; the program then hands its
# command line to the window instance, here a listener on the channel port that records it.
xdg_open_check() {
  for tool in xdg-open unshare flock python3 update-desktop-database zip; do
    command -v "$tool" >/dev/null || { echo "SKIP xdg-open check: $tool is not installed"; return; }
  done
  if [ "$(id -u)" -ne 0 ] || [ -z "${DISPLAY:-}" ]; then
    echo "SKIP xdg-open check: needs root (for the mount namespace) and an X display"
    return
  fi
  local inst=$work/installed home=$work/xdg-home arc=$work/open/"档案 one.zip" got=$work/received
  cp -a "$root" "$inst" && update-desktop-database "$inst/usr/share/applications" || { fail "cannot lay out the package"; return; }
  mkdir -p "$home/.config" "$home/.local/share" "$work/open"
  echo hello >"$work/open/hello.txt"
  (cd "$work/open" && zip -q "$arc" hello.txt) || { fail "zip"; return; }
  local port
  port=$(grep -o 'IPC_PORT = [0-9]*' "$SRC/engine/constants.h" | grep -o '[0-9]*$')
  # Window instances of every test run on this machine share the port and this lock.
  exec 9>>/tmp/parvela-ipc-port.lock
  flock 9
  python3 - "$port" "$got" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[2] + ".ready", "w").close()
s.settimeout(30)
c, _ = s.accept()
data = b""
while chunk := c.recv(65536):
    data += chunk
c.close()
open(sys.argv[2], "wb").write(data)
PY
  local listener=$!
  for _ in $(seq 100); do [ -e "$got.ready" ] || sleep 0.1; done
  [ -e "$got.ready" ] || { fail "no listener on port $port"; kill "$listener" 2>/dev/null; exec 9>&-; return; }
  local rc=0
  unshare -m sh -c '
    mount --make-rprivate / &&
    mount -t overlay overlay -o lowerdir="$1/usr/bin":/usr/bin /usr/bin &&
    mount -t overlay overlay -o lowerdir="$1/usr/share":/usr/share /usr/share &&
    exec env -u XDG_CURRENT_DESKTOP -u XDG_SESSION_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION \
      -u GNOME_DESKTOP_SESSION_ID -u XDG_DATA_DIRS -u XDG_CONFIG_DIRS HOME="$2" XDG_CONFIG_HOME="$2/.config" \
      XDG_DATA_HOME="$2/.local/share" QT_QPA_PLATFORM=offscreen timeout 60 xdg-open "$3"' \
    sh "$inst" "$home" "$arc" >"$work/xdg-open.log" 2>&1 || rc=$?
  wait "$listener"
  exec 9>&-
  if [ "$rc" -ne 0 ]; then
    fail "xdg-open (generic mode) could not open $(basename "$arc") with the package: exit $rc, $(cat "$work/xdg-open.log")"
  elif ! python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != ["--extract", sys.argv[2]])' "$got" "$arc"; then
    fail "xdg-open started the program with $(cat "$got" 2>/dev/null)"
  else
    echo "xdg-open (generic mode): $(basename "$arc") opened with /usr/bin/parvela --extract"
  fi
}
xdg_open_check

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
