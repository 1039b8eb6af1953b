#!/usr/bin/env bash
# Builds the Debian package of one configure preset, runs lintian on it
# (any error or warning fails), unpacks it into a throwaway root and checks
# what a user gets: the installed tool runs, the manual page and the
# completions are where man, bash-completion, Debian's zsh and fish look,
# and they load. For the native preset also `cmake --install` into a prefix.
#
#   scripts/package.sh [release|arm64|armhf]     default release
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-release}
case "$preset" in
  release) pack=deb arch=$(dpkg --print-architecture) run=() ;;
  arm64) pack=deb-arm64 arch=arm64 run=(qemu-aarch64 -L /usr/aarch64-linux-gnu) ;;
  armhf) pack=deb-armhf arch=armhf run=(qemu-arm -L /usr/arm-linux-gnueabihf) ;;
  *) echo "package.sh: no package preset for $preset" >&2; exit 2 ;;
esac
build=build/$preset

groups=(package)
[ "$preset" = release ] || groups+=("$preset")
bash scripts/setup.sh "${groups[@]}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target ambrel >/dev/null
rm -rf "$build/packages"
log=$(cpack --preset "$pack" 2>&1) || { echo "$log"; exit 1; }
debs=("$build"/packages/ambrel_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package.sh: no single .deb in $build/packages" >&2; exit 1; }
deb=${debs[0]}
echo "package: $deb"

fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

# ---- lintian -------------------------------------------------------------------------
echo "=== lintian $(basename "$deb")"
# Every tag down to pedantic, overridden ones too (with their reason); an
# error or a warning fails. (--fail-on cannot be used with --show-overrides:
# lintian then fails on the overridden tags.)
lintian_out=$(lintian --display-level '>=pedantic' --show-overrides "$deb" 2>&1) ||
  bad "lintian did not run"
grep -v 'running with root privileges' <<<"$lintian_out" || true
grep -q '^[EW]: ' <<<"$lintian_out" && bad "lintian reports errors or warnings"

# ---- metadata ------------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
version=$(field Version)
[ "$(field Package)" = ambrel ] || bad "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture), want $arch"
[ "$(field Section)" = net ] || bad "Section: $(field Section)"
[[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || bad "Depends: '$(field Depends)'"
[ "$(field Description | wc -l)" -gt 3 ] || bad "no long description"

# ---- the package unpacked --------------------------------------------------------------
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
usr=$root/usr

tool=$usr/bin/ambrel
[ -x "$tool" ] || bad "no usr/bin/ambrel"
file -b "$tool" | grep -q ', stripped' || bad "binary is not stripped: $(file -b "$tool")"
help=$("${run[@]}" "$tool" -h)
version_out=$("${run[@]}" "$tool" -v)
# The same text the build's own binary gives (the e2e suites check that text).
[ "$help" = "$("${run[@]}" "$build/ambrel" -h)" ] || bad "installed ambrel -h differs from the build's"
[ "$version_out" = "$("${run[@]}" "$build/ambrel" -v)" ] || bad "installed ambrel -v differs from the build's"
[ "$(sed -n 2p <<<"$help")" = "Usage: ambrel [options]" ] || bad "ambrel -h: $(sed -n 2p <<<"$help")"
[ "$(sed -n 3p <<<"$version_out")" = "Target OS: Linux" ] || bad "ambrel -v: $version_out"

man=$usr/share/man/man1/ambrel.1.gz
if gzip -t "$man" 2>/dev/null; then
  [ -z "$(zcat "$man" | groff -ww -man -z 2>&1)" ] || bad "groff warnings in the installed page"
  # Read whole first: grep -q quits at the first match, and the writer's
  # SIGPIPE would fail the pipeline (pipefail) once the page outgrows a pipe.
  page=$(zcat "$man")
  grep -q "\"ambrel ${version%-*}\"" <<<"$page" || bad "manual page footer without ${version%-*}"
  shown=$(MANWIDTH=80 man -l "$man" 2>/dev/null)
  grep -q '^NAME' <<<"$shown" || bad "man -l cannot show the page"
else
  bad "no gzipped manual page at usr/share/man/man1/ambrel.1.gz"
fi

doc=$usr/share/doc/ambrel
[ -f "$doc/copyright" ] || bad "no copyright file"
changelog_version=$(zcat "$doc/changelog.Debian.gz" 2>/dev/null | sed -n '1s/^ambrel (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || bad "changelog.Debian.gz is at '$changelog_version', the package at $version"

# bash-completion loads a command's completion on demand from
# <data dir>/bash-completion/completions: point it at the unpacked tree.
loaded=$(XDG_DATA_DIRS=$usr/share bash --norc --noprofile -c '
  . /usr/share/bash-completion/bash_completion
  __load_completion ambrel && complete -p ambrel' 2>&1) || true
[[ $loaded == *"-F _ambrel ambrel"* ]] || bad "bash-completion does not load the installed completion: $loaded"

zsh_file=$usr/share/zsh/vendor-completions/_ambrel
[ -f "$zsh_file" ] || bad "no zsh completion at usr/share/zsh/vendor-completions/_ambrel"
# That directory must be one that Debian's zsh searches.
zsh -f -c 'print -l $fpath' | grep -qx /usr/share/zsh/vendor-completions ||
  bad "Debian's zsh does not search /usr/share/zsh/vendor-completions"
registered=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D
                        print -r -- ${_comps[ambrel]}' _ "$(dirname "$zsh_file")" 2>&1)
[ "$registered" = _ambrel ] || bad "zsh does not register the installed completion: $registered"

# fish loads a command's completion from <data dir>/fish/vendor_completions.d
# when the command is on PATH: point it at the unpacked tree.
[ -f "$usr/share/fish/vendor_completions.d/ambrel.fish" ] ||
  bad "no fish completion at usr/share/fish/vendor_completions.d/ambrel.fish"
fish_got=$(PATH=$usr/bin:$PATH XDG_DATA_DIRS=$usr/share fish -c 'complete -C "ambrel --po"' 2>&1 | cut -f 1)
[ "$fish_got" = "--port=" ] || bad "fish does not load the installed completion: $fish_got"

# ---- cmake --install into a prefix (native builds) --------------------------------------
if [ "$preset" = release ]; then
  prefix=$root/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for f in bin/ambrel share/man/man1/ambrel.1 share/bash-completion/completions/ambrel \
           share/zsh/site-functions/_ambrel share/fish/vendor_completions.d/ambrel.fish; do
    [ -f "$prefix/$f" ] || bad "cmake --install: no $f"
  done
  [ "$("$prefix/bin/ambrel" -v)" = "$version_out" ] || bad "cmake --install: ambrel -v differs"
fi

if [ "$fail" -ne 0 ]; then
  echo "package: $deb has the faults above"
  exit 1
fi
echo "package: $(basename "$deb") passed lintian and the install checks"
