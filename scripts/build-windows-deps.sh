#!/usr/bin/env bash
# Builds the libraries that the Windows program needs and Debian does not ship
# for MinGW-w64: libcurl (Schannel, HTTP and HTTPS only), ICU (the common
# library and the few data items Marendo uses), pugixml, SQLite, GoogleTest and qtbase
# (Core, Gui, Widgets, Test, the windows and offscreen platforms, the
# windowsvista style and the ico image plug-in). Everything comes from
# Debian's own source packages, fetched with apt-get source through deb-src
# entries that mirror the machine's Debian deb entries.
#
# The result is a prefix in a cache folder outside the checkout, named by the
# versions of the sources and of the compiler, and reused when it is complete:
#   ${MARENDO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marendo}/win64-<key>/
# The prefix's path is printed on the last line (and written to the file named
# by --print-prefix-to, if given). With --no-qt the Qt part is left out: the
# exporter and the core's tests need none of it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

with_qt=1
prefix_file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-qt) with_qt=0 ;;
    --print-prefix-to) prefix_file="$2"; shift ;;
    *) echo "usage: $0 [--no-qt] [--print-prefix-to FILE]" >&2; exit 2 ;;
  esac
  shift
done

log() { echo "build-windows-deps: $*" >&2; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

bash "$here/scripts/install-deps.sh" windows-deps

# --- Source packages -----------------------------------------------------------
# deb-src entries for exactly the archives, suites and components the machine
# already takes its Debian binary packages from (deb822 .sources files and the
# one-line sources.list form), nothing else.
srcs_file=/etc/apt/sources.list.d/marendo-deb-src.sources
wanted="$(python3 - <<'PY'
import glob, re
out = []
def debian(uri):
    return re.search(r'//[^/]*debian\.org/|/debian(-security)?/?$', uri) is not None
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    if path.endswith('marendo-deb-src.sources'):
        continue
    for stanza in re.split(r'\n\s*\n', open(path).read()):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith('#') or not line.strip():
                continue
            if line[0] in ' \t' and key:
                fields[key] += ' ' + line.strip()
                continue
            key, _, value = line.partition(':')
            key = key.strip().lower()
            fields[key] = value.strip()
        if 'deb' not in fields.get('types', '').split():
            continue
        if fields.get('enabled', 'yes').lower() == 'no':
            continue
        uris = [u for u in fields.get('uris', '').split() if debian(u)]
        if not uris:
            continue
        lines = ['Types: deb-src', 'URIs: ' + ' '.join(uris),
                 'Suites: ' + fields.get('suites', ''),
                 'Components: ' + fields.get('components', '')]
        if 'signed-by' in fields:
            lines.append('Signed-By: ' + fields['signed-by'])
        out.append('\n'.join(lines))
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try:
        text = open(path).read()
    except OSError:
        continue
    for line in text.splitlines():
        m = re.match(r'\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$', line)
        if not m or not debian(m.group(2)):
            continue
        opts = m.group(1) or ''
        signed = re.search(r'signed-by=(\S+?)[\s\]]', opts)
        lines = ['Types: deb-src', 'URIs: ' + m.group(2), 'Suites: ' + m.group(3),
                 'Components: ' + m.group(4).strip()]
        if signed:
            lines.append('Signed-By: ' + signed.group(1))
        out.append('\n'.join(lines))
print('\n\n'.join(out))
PY
)"
if [ -z "$wanted" ]; then
  log "no Debian deb entries found in /etc/apt to mirror as deb-src"
  exit 1
fi
if [ ! -f "$srcs_file" ] || [ "$(cat "$srcs_file")" != "$wanted" ]; then
  log "adding deb-src entries that mirror the Debian deb entries ($srcs_file)"
  printf '%s\n' "$wanted" | $SUDO tee "$srcs_file" >/dev/null
  $SUDO apt-get update -q >&2
fi

source_version() {
  local v
  v="$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)"
  if [ -z "$v" ]; then
    $SUDO apt-get update -q >&2
    v="$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)"
  fi
  [ -n "$v" ] || { log "no source package $1"; exit 1; }
  echo "$v"
}

curl_v="$(source_version curl)"
icu_v="$(source_version icu)"
pugixml_v="$(source_version pugixml)"
qt_v="$(source_version qt6-base)"
gtest_v="$(dpkg-query -W -f='${Version}' googletest)"
cxx=x86_64-w64-mingw32-g++-posix
cc=x86_64-w64-mingw32-gcc-posix
compiler_v="$($cxx -dumpfullversion)-$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
# The native ICU tools must be of the same version as the sources.
icu_tools_v="$(dpkg-query -W -f='${Version}' icu-devtools)"
if [ "${icu_tools_v%%-*}" != "${icu_v%%-*}" ]; then
  log "icu-devtools $icu_tools_v does not match the icu source $icu_v"
  exit 1
fi

# Bump when this script builds something differently, so old prefixes are not reused.
recipe=3
key="$(printf '%s\n' "recipe=$recipe" "curl=$curl_v" "icu=$icu_v" "pugixml=$pugixml_v" \
  "qt=$qt_v" "googletest=$gtest_v" "compiler=$compiler_v" | sha256sum | cut -c1-12)"
cache_root="${MARENDO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marendo}"
prefix="$cache_root/win64-$key"
work="$cache_root/work-$key"
mkdir -p "$prefix" "$work"
jobs="$(nproc)"
toolchain="$here/cmake/mingw-w64-x86_64.cmake"

finish() {
  [ -z "$prefix_file" ] || echo "$prefix" >"$prefix_file"
  echo "$prefix"
}

# Each part records its completion in the prefix; a part that was interrupted
# is built again from a clean tree.
done_mark() { echo "$prefix/.done-$1"; }
have() { [ -f "$(done_mark "$1")" ]; }
mark() {
  printf '%s\n' "$2" >"$(done_mark "$1")"
}

fetch_source() { # package version -> prints the unpacked source folder
  local pkg="$1" ver="$2" upstream dir
  upstream="${ver#*:}"
  upstream="${upstream%-*}"
  dir="$work/src-$pkg"
  if [ ! -f "$dir/.fetched" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    log "fetching the source package $pkg $ver"
    (cd "$dir" && apt-get source -q "$pkg=$ver" >&2)
    touch "$dir/.fetched"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d -name "*-${upstream%%+*}*" | head -n 1
}

start=$SECONDS
log "prefix $prefix"
cat >"$prefix/VERSIONS" <<EOF
curl $curl_v
icu $icu_v
pugixml $pugixml_v
qt6-base $qt_v
googletest $gtest_v
compiler $compiler_v
EOF

# --- pugixml -------------------------------------------------------------------
if ! have pugixml; then
  src="$(fetch_source pugixml "$pugixml_v")"
  rm -rf "$work/build-pugixml"
  cmake -S "$src" -B "$work/build-pugixml" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DPUGIXML_BUILD_TESTS=OFF >&2
  cmake --build "$work/build-pugixml" --parallel "$jobs" >&2
  cmake --install "$work/build-pugixml" >&2
  mark pugixml "$pugixml_v"
  log "pugixml built after $((SECONDS - start))s"
fi

# --- GoogleTest (Debian ships its sources) -------------------------------------
if ! have googletest; then
  rm -rf "$work/build-googletest"
  cmake -S /usr/src/googletest -B "$work/build-googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >&2
  cmake --build "$work/build-googletest" --parallel "$jobs" >&2
  cmake --install "$work/build-googletest" >&2
  mark googletest "$gtest_v"
  log "googletest built after $((SECONDS - start))s"
fi

# --- libcurl: Schannel, HTTP and HTTPS only, static ------------------------------
if ! have curl; then
  src="$(fetch_source curl "$curl_v")"
  rm -rf "$work/build-curl"
  cmake -S "$src" -B "$work/build-curl" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >&2
  cmake --build "$work/build-curl" --parallel "$jobs" >&2
  cmake --install "$work/build-curl" >&2
  mark curl "$curl_v"
  log "curl built after $((SECONDS - start))s"
fi

# --- ICU: the common library, and a data library of the items Marendo opens -------
if ! have icu; then
  src="$(fetch_source icu "$icu_v")"
  icu_src="$src/source"
  native="$work/build-icu-native"
  cross="$work/build-icu-cross"
  rm -rf "$native" "$cross"
  mkdir -p "$native" "$cross"
  # The cross build reads icucross.mk and the tools' locations from a configured
  # native tree; the tools themselves (icupkg, genccode) are Debian's icu-devtools.
  (cd "$native" && "$icu_src/configure" --disable-tests --disable-samples >&2 &&
    make config/icucross.mk config/icucross.inc >&2)
  (cd "$cross" && CC="$cc" CXX="$cxx" "$icu_src/configure" \
    --host=x86_64-w64-mingw32 --with-cross-build="$native" --prefix="$prefix" \
    --enable-static --disable-shared --disable-tools --disable-tests --disable-samples \
    --disable-extras --disable-icuio --disable-layoutex --with-data-packaging=static \
    CXXFLAGS="-O2 -std=c++17" CFLAGS="-O2" CPPFLAGS="-DU_USING_ICU_NAMESPACE=0" >&2)
  # The common library only: Marendo uses nothing of i18n (formatting,
  # collation), which would more than double the compile time.
  # The top-level make would make the library folder; only common is built here.
  mkdir -p "$cross/lib" "$cross/bin"
  make -C "$cross/common" -j"$jobs" >&2
  # Data: the converter aliases and the converters Marendo's encodings open.
  # Everything else (character properties, case mapping) is compiled into
  # the common library itself.
  datadir="$work/icu-data"
  rm -rf "$datadir"
  mkdir -p "$datadir/items"
  # The library looks for its data under the entry point icudt<major>_dat,
  # genccode names it after the file (icudt<major>l_dat).
  dat="$(ls "$icu_src"/data/in/icudt*l.dat | head -n 1)"
  base="$(basename "$dat" .dat)"
  items=(cnvalias.icu)
  for name in windows-874 windows-1252; do
    canonical="$(python3 - "$name" <<'PY'
import ctypes, ctypes.util, sys, glob
lib = None
for path in sorted(glob.glob('/usr/lib/x86_64-linux-gnu/libicuuc.so.*')):
    lib = ctypes.CDLL(path)
    break
ver = path.rsplit('.so.', 1)[1].split('.')[0]
open_ = getattr(lib, 'ucnv_open_' + ver)
open_.restype = ctypes.c_void_p
get_name = getattr(lib, 'ucnv_getName_' + ver)
get_name.restype = ctypes.c_char_p
get_name.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
err = ctypes.c_int(0)
cnv = open_(sys.argv[1].encode(), ctypes.byref(err))
if not cnv or err.value > 0:
    sys.exit('cannot open ' + sys.argv[1])
print(get_name(cnv, ctypes.byref(err)).decode())
PY
)"
    items+=("$canonical.cnv")
  done
  printf '%s\n' "${items[@]}" >"$datadir/list.txt"
  log "ICU data items: ${items[*]}"
  icupkg -d "$datadir/items" -x "$datadir/list.txt" "$dat" >&2
  (cd "$datadir" && icupkg -tl -a list.txt -s items new "$base.dat" >&2 &&
    genccode -f "${base}_dat" "$base.dat" >&2 &&
    sed -i "s/\b${base}_dat\b/${base%l}_dat/" "${base}_dat.c")
  "$cc" -O2 -I"$icu_src/common" -c "$datadir/${base}_dat.c" -o "$datadir/${base}_dat.o"
  x86_64-w64-mingw32-ar rcs "$cross/lib/libsicudt.a" "$datadir/${base}_dat.o"
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$cross"/lib/libsicuuc.a "$cross"/lib/libsicudt.a "$prefix/lib/"
  cp -r "$icu_src/common/unicode" "$prefix/include/"
  mark icu "$icu_v ${items[*]}"
  log "ICU built after $((SECONDS - start))s"
fi

# --- SQLite: the export ledger's database, static --------------------------------
# Its own step and version line, outside the prefix's key: a prefix built
# before the ledger existed gains it without rebuilding anything else. The
# amalgamation (sqlite3.c, sqlite3.h) is generated natively from Debian's
# source tree (its generators are Tcl scripts), then cross-compiled.
sqlite_v="$(source_version sqlite3)"
if ! have sqlite; then
  src="$(fetch_source sqlite3 "$sqlite_v")"
  native="$work/build-sqlite-native"
  rm -rf "$native"
  mkdir -p "$native"
  (cd "$native" && "$src/configure" --disable-tcl --disable-readline >&2 &&
    make sqlite3.c sqlite3.h >&2)
  # Threads through Windows' own locks; no loadable extensions (nothing to load,
  # and no DLL search a planted file could answer); double-quoted strings are
  # an error, as in SQLite's recommended options.
  "$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 -DSQLITE_DQS=0 \
    -c "$native/sqlite3.c" -o "$native/sqlite3.o"
  mkdir -p "$prefix/lib" "$prefix/include"
  rm -f "$prefix/lib/libsqlite3.a"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$native/sqlite3.o"
  cp "$native/sqlite3.h" "$prefix/include/"
  mark sqlite "$sqlite_v"
  log "SQLite built after $((SECONDS - start))s"
fi
grep -q '^sqlite3 ' "$prefix/VERSIONS" 2>/dev/null || echo "sqlite3 $sqlite_v" >>"$prefix/VERSIONS"

if [ "$with_qt" -eq 0 ]; then
  log "done without Qt after $((SECONDS - start))s"
  finish
  exit 0
fi

# --- qtbase: Core, Gui, Widgets, Test; shared, as Qt's plug-ins need -------------
# The host tools (moc, uic, rcc) are Debian's qt6-base-dev-tools of the same version.
# Without OpenGL: the windows platform plug-in of Qt 6.4 only builds with dynamic
# OpenGL switched off as well.
# Beyond the modules, the features no Marendo window uses are left out; the
# largest is the Direct2D platform plug-in, a second copy of the windows
# platform plug-in. Qt builds its DirectWrite font database only along with
# Direct2D, so DirectWrite 3 goes too (the windows platform then uses GDI's
# font database, its default anyway). Accessibility stays (screen readers on the office PC), and
# so do the Fusion style (the offscreen platform's default), the date/time
# editors with the calendar they need, and the file dialogs' models.
qt_options=(
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DBUILD_WITH_PCH=OFF -DQT_GENERATE_SBOM=OFF
  -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF
  -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_opengl_dynamic=OFF
  -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF
  -DFEATURE_testlib=ON -DFEATURE_widgets=ON -DFEATURE_gui=ON
  -DFEATURE_gif=OFF -DFEATURE_jpeg=OFF -DFEATURE_ico=ON -DFEATURE_png=ON
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF -DFEATURE_freetype=OFF
  -DFEATURE_fontconfig=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF
  -DFEATURE_sql_sqlite=OFF -DFEATURE_system_doubleconversion=OFF
  -DFEATURE_direct2d=OFF -DFEATURE_direct2d1_1=OFF -DFEATURE_directwrite3=OFF
  -DFEATURE_pdf=OFF -DFEATURE_textodfwriter=OFF -DFEATURE_textmarkdownreader=OFF
  -DFEATURE_textmarkdownwriter=OFF -DFEATURE_movie=OFF -DFEATURE_sessionmanager=OFF
  -DFEATURE_undocommand=OFF -DFEATURE_undostack=OFF -DFEATURE_undogroup=OFF
  -DFEATURE_undoview=OFF -DFEATURE_sharedmemory=OFF -DFEATURE_systemsemaphore=OFF
  -DFEATURE_mdiarea=OFF -DFEATURE_dial=OFF -DFEATURE_lcdnumber=OFF
  -DFEATURE_fontcombobox=OFF -DFEATURE_fontdialog=OFF -DFEATURE_colordialog=OFF
  -DFEATURE_wizard=OFF -DFEATURE_systemtrayicon=OFF -DFEATURE_keysequenceedit=OFF
)
# Qt's own done-mark carries its options, so a changed line rebuilds Qt (and
# what is built against it) without touching the other libraries.
qt_id="$qt_v options-$(printf '%s\n' "${qt_options[@]}" | sha256sum | cut -c1-12)"
have_qt() { [ "$(cat "$(done_mark "$1")" 2>/dev/null)" = "$qt_id" ]; }
if ! have_qt qtbase; then
  src="$(fetch_source qt6-base "$qt_v")"
  rm -rf "$prefix/qt" "$(done_mark qoffscreen)"
  # Qt takes the better part of an hour on two cores: a build that was cut
  # short (a CI time limit, a machine stopped) goes on where it stopped when
  # it was configured the same way, and starts afresh otherwise.
  configured="$work/build-qtbase/marendo-configured"
  if [ "$(cat "$configured" 2>/dev/null)" != "$qt_id" ]; then
    rm -rf "$work/build-qtbase"
    step=$SECONDS
    cmake -S "$src" -B "$work/build-qtbase" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix/qt" \
      -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
      "${qt_options[@]}" >&2
    printf '%s\n' "$qt_id" >"$configured"
    log "qtbase configured in $((SECONDS - step))s"
  else
    log "qtbase: going on with the build begun earlier"
  fi
  step=$SECONDS
  cmake --build "$work/build-qtbase" --parallel "$jobs" >&2
  log "qtbase compiled in $((SECONDS - step))s"
  cmake --install "$work/build-qtbase" >&2
  mark qtbase "$qt_id"
  log "qtbase built after $((SECONDS - start))s"
fi

# --- Qt's offscreen platform, for the window's tests under Wine ---------------
# Qt builds it only with FreeType, which this Qt leaves out; built here from the
# same sources with Windows' own font database (cmake/qt-offscreen). The
# compiler's runtime goes beside Qt's libraries, which were linked with it, so
# that the folder of Qt's libraries is all a Windows program needs on its path.
if ! have_qt qoffscreen; then
  src="$(fetch_source qt6-base "$qt_v")"
  rm -rf "$work/build-qoffscreen"
  cmake -S "$here/cmake/qt-offscreen" -B "$work/build-qoffscreen" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DMARENDO_QT_PREFIX="$prefix/qt" -DQT_OFFSCREEN_SOURCE="$src/src/plugins/platforms/offscreen" >&2
  cmake --build "$work/build-qoffscreen" --parallel "$jobs" >&2
  cp "$work/build-qoffscreen/qoffscreen.dll" "$prefix/qt/plugins/platforms/"
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$($cxx -print-file-name="$dll")" "$prefix/qt/bin/"
  done
  mark qoffscreen "$qt_id"
  log "Qt's offscreen platform built after $((SECONDS - start))s"
fi

log "done after $((SECONDS - start))s"
finish
