# Shared by the Windows scripts (sourced, not run).
#
# PARVELA_WIN_CACHE  where the Windows libraries are built and kept (default ~/.cache/parvela-windows);
#                    each library's folder is named after its Debian source version, so a new Debian
#                    version (or a new recipe revision below) builds anew and an unchanged one is reused.
# PARVELA_JOBS       parallel compile jobs (default: the number of processors).

WIN_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WIN_CACHE="${PARVELA_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parvela-windows}"
WIN_JOBS="${PARVELA_JOBS:-$(nproc)}"
WIN_TOOLCHAIN="$WIN_TOP/packaging/windows/mingw-w64.cmake"
WIN_HOST=x86_64-w64-mingw32
WIN_CC=$WIN_HOST-gcc-posix
WIN_CXX=$WIN_HOST-g++-posix

# Raised when a recipe changes in a way that must rebuild what the cache holds.
WIN_QT_REV=1
WIN_LIBS_REV=1
WIN_7ZIP_REV=1

win_log() { echo "windows: $*" >&2; }

# Seconds since the epoch, for the wall times the scripts print.
win_now() { date +%s; }

# apt with a source list of our own: Debian's deb-src entries for the suites the system uses,
# signed by Debian's archive keyring; the system's own lists stay untouched.
_win_apt_dir="$WIN_CACHE/apt"
win_apt() {
  apt-get -o Dir::Etc::SourceList="$_win_apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$_win_apt_dir/lists" -o Dir::Cache="$_win_apt_dir/cache" \
    -o APT::Sandbox::User=root "$@"
}
win_apt_cache() {
  apt-cache -o Dir::Etc::SourceList="$_win_apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$_win_apt_dir/lists" -o Dir::Cache="$_win_apt_dir/cache" "$@"
}

# The mirrors and suites of the system's own Debian sources (deb822 or one-line form).
_win_system_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS="";FS="\n"}
      { uri=""; suites=""; comps=""; types=""; key="";
        for (i=1;i<=NF;i++) {
          if ($i ~ /^Types:/) types=$i; else if ($i ~ /^URIs:/) uri=$i;
          else if ($i ~ /^Suites:/) suites=$i; else if ($i ~ /^Signed-By:/) key=$i }
        if (types !~ /deb/ || key !~ /debian-archive-keyring/) next
        sub(/^URIs: */,"",uri); sub(/^Suites: */,"",suites)
        n=split(suites, s, " "); for (j=1;j<=n;j++) print uri, s[j] }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n -E 's/^deb +(\[[^]]*\] +)?([^ ]*debian[^ ]*) +([^ ]+) .*/\2 \3/p' /etc/apt/sources.list
  fi
}

win_apt_setup() {
  mkdir -p "$_win_apt_dir/lists/partial" "$_win_apt_dir/cache/archives/partial" "$WIN_CACHE/dl"
  local list="$_win_apt_dir/sources.list.new"
  : > "$list"
  _win_system_sources | sort -u | while read -r uri suite; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" >> "$list"
  done
  if [ ! -s "$list" ]; then
    echo "windows: no Debian mirror found in the system's apt sources" >&2
    return 1
  fi
  mv "$list" "$_win_apt_dir/sources.list"
  win_apt -qq update
}

# win_src_fetch NAME: downloads Debian's source package NAME into the cache (once) and prints its
# version. The newest version first; a mirror that lacks a file of it (security updates reach
# mirrors late) falls back to the next one.
win_src_fetch() {
  local name=$1 v
  for v in $(win_apt_cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if [ -f "$WIN_CACHE/dl/${name}_${v#*:}.dsc" ] && [ -f "$WIN_CACHE/dl/${name}_${v#*:}.ok" ]; then
      echo "$v"; return 0
    fi
    if (cd "$WIN_CACHE/dl" && win_apt -qq source --download-only "$name=$v" >/dev/null 2>&1); then
      touch "$WIN_CACHE/dl/${name}_${v#*:}.ok"
      echo "$v"; return 0
    fi
  done
  echo "windows: no version of the source package $name could be downloaded" >&2
  return 1
}

# win_src_unpack NAME VERSION DIR: the source tree with Debian's patches applied, in DIR (made anew).
win_src_unpack() {
  local name=$1 v=${2#*:} dir=$3
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  # The files' hashes were checked by apt against Debian's signed index; dpkg-source checks them
  # again (the uploader's own signature needs a keyring this machine need not have).
  dpkg-source -x "$WIN_CACHE/dl/${name}_${v}.dsc" "$dir" >"$dir.unpack.log" 2>&1 \
    || { cat "$dir.unpack.log" >&2; return 1; }
}
