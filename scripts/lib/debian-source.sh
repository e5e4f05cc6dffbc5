# Libraries built from Debian's source packages into a cached folder, one per library, version and recipe.
# Sourced by scripts/build-windows and scripts/lwip; the caller sets `deps` (where the libraries go),
# `srcdir` (where sources are unpacked) and `jobs`, defines `die`, and a recipe `build_<name>` per library
# (called as build_<name> <source tree> <prefix> <Debian version>). A recipe whose build also reads files
# names them in `recipe_inputs_<name>` (a function printing their contents), so that changing one of them
# changes the folder too.

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Heavy third-party builds yield to everything else on the machine.
nice_run() { nice -n 19 "$@"; }

# Debian source entries: the machine's own deb lines with deb-src added (deb822 and one-line formats).
sources_ready() { apt-cache showsrc openssl 2>/dev/null | grep -c '^Package: openssl' >/dev/null; }
enable_sources() {
  local changed=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^Types: deb$' "$f"; then
      $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"; changed=1
    fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    if grep -q '^deb ' "$f" && ! grep -q '^deb-src ' "$f"; then
      $sudo sed -i -n 'p; s/^deb /deb-src /p' "$f"; changed=1
    fi
  done
  if [ $changed -eq 1 ] || ! sources_ready; then
    $sudo apt-get update -qq || true
  fi
}
require_sources() {
  sources_ready || enable_sources
  sources_ready || die "no Debian source packages available: add deb-src entries to /etc/apt/sources.list.d and run apt-get update"
}

# Versions of a source package, newest first (an index may name a version its mirror no longer holds).
versions_of() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u | sort -r -V
}

# The recipe of each library: changing how it is built changes its folder name, so a stale one is not reused.
recipe_hash() {
  { declare -f "build_$1"; if declare -F "recipe_inputs_$1" >/dev/null; then "recipe_inputs_$1"; fi; } |
    sha256sum | cut -c1-12
}

# Downloads the Debian source of <pkg>=<version> once and unpacks it (orig + Debian patches) afresh into
# $srcdir, so that nothing of an earlier, stopped build is left in the tree; prints the tree's folder.
fetch_source() {
  local pkg=$1 ver=$2 dl=$srcdir/$1-$2 dsc
  if [ ! -f "$dl/.downloaded" ]; then
    rm -rf "$dl"; mkdir -p "$dl"
    (cd "$dl" && apt-get source --download-only "$pkg=$ver" >/dev/null 2>&1) || { rm -rf "$dl"; return 1; }
    touch "$dl/.downloaded"
  fi
  dsc=$(ls "$dl"/*.dsc | head -1)
  rm -rf "$dl/tree"
  (cd "$dl" && dpkg-source -x "$dsc" tree >/dev/null 2>&1) || return 1
  echo "$dl/tree"
}

# Builds (or reuses) one library in $deps/<name>-<version>-<recipe>/; prints that folder. A folder counts
# only once its ".complete" mark exists, so a build that stopped half-way is removed and done again.
dep() { # dep <name> <debian source package>
  local name=$1 pkg=$2 ver dir tree start log me=${0##*/}
  local recipe; recipe=$(recipe_hash "$name")
  for ver in $(versions_of "$pkg"); do
    dir=$deps/$name-${ver//[~:+]/_}-$recipe
    if [ -f "$dir/.complete" ]; then echo "$dir"; return 0; fi
    tree=$(fetch_source "$pkg" "$ver") || continue
    rm -rf "$dir"
    log=$deps/$name.log
    echo "$me: building $name $ver from Debian's source package $pkg (log: $log)" >&2
    start=$(date +%s)
    # In a subshell of its own so that the first failing step stops the recipe.
    set +e; ( set -e; "build_$name" "$tree" "$dir" "$ver" ) >"$log" 2>&1; local rc=$?; set -e
    if [ $rc -ne 0 ]; then rm -rf "$dir"; tail -n 20 "$log" >&2; die "building $name $ver failed: see $log"; fi
    echo "$pkg $ver built in $(( $(date +%s) - start )) s" >"$dir/.complete"
    rm -rf "$tree" # Qt's build tree alone takes gigabytes; the download stays for the next recipe
    # Older builds of this library (another version or recipe) are of no further use.
    for old in "$deps/$name"-*/; do [ "${old%/}" = "$dir" ] || rm -rf "$old"; done
    echo "$me: $name $ver built in $(( $(date +%s) - start )) s" >&2
    echo "$dir"; return 0
  done
  die "Debian source package $pkg could not be downloaded: check the deb-src entries and run apt-get update"
}
