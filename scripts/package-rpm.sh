#!/usr/bin/env bash
# The RPMs: x86_64 from the release build, aarch64 from the arm64 build,
# made by cpack's RPM generator (rpmbuild) from the same install rules as
# the Debian packages. Each is checked by rpmlint with the project's
# settings (packaging/rpm/rpmlint.toml, every filter with its reason; an
# error or a warning fails), installed with rpm into a scratch root, its
# installed binary run (-v and -h, the aarch64 one under qemu-user) and
# erased again.
#
#   bash scripts/package-rpm.sh [release|arm64]...     default both
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release arm64)

fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Debian's rpm warns on every install and erase that it is not Debian's
# package manager: that warning goes.
quiet() { "$@" 2> >(grep -v -e 'use Alien instead' -e 'know what you are doing' >&2); }

for preset in "${presets[@]}"; do
  case "$preset" in
    release) pack=rpm arch=$(uname -m) run=() groups=(rpm) ;;
    arm64) pack=rpm-arm64 arch=aarch64 run=(qemu-aarch64 -L /usr/aarch64-linux-gnu) groups=(rpm arm64) ;;
    *) echo "package-rpm.sh: no RPM preset for $preset" >&2; exit 2 ;;
  esac
  build=build/$preset
  bash scripts/setup.sh "${groups[@]}"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target ambrel >/dev/null
  rm -f "$build"/packages/*.rpm
  log=$(cpack --preset "$pack" 2>&1) || { echo "$log"; exit 1; }
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  rpm=$build/packages/ambrel-$version-1.$arch.rpm
  [ -f "$rpm" ] || { echo "package-rpm.sh: no $rpm" >&2; exit 1; }
  echo "=== rpmlint $(basename "$rpm")"
  lint=$(rpmlint -c packaging/rpm/rpmlint.toml "$rpm" 2>&1) || true
  grep -E ': [EW]: |packages and' <<<"$lint" || bad "rpmlint did not run: $lint"
  grep -qE ': [EW]: ' <<<"$lint" && bad "rpmlint reports errors or warnings"

  # ---- the header ---------------------------------------------------------------
  q() { rpm -qp --qf "$1" "$rpm"; }
  [ "$(q '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}')" = "ambrel $version-1 $arch" ] ||
    bad "name, version or architecture: $(q '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}')"
  [ "$(q '%{DESCRIPTION}' | wc -l)" -gt 3 ] || bad "no long description"
  rpm -qp --changelog "$rpm" | head -n 1 | grep -q -- "- $version-1\$" ||
    bad "the changelog does not start at $version-1: $(rpm -qp --changelog "$rpm" | head -n 1)"
  # The C library and its loader only: the C++ runtime is linked in.
  others=$(rpm -qp --requires "$rpm" | grep -vE '^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]|rtld\(|rpmlib\()' || true)
  [ -z "$others" ] || bad "requires more than the C library: $others"
  [ "$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" | grep -c '^l.* /usr/share/licenses/ambrel/copyright$')" = 1 ] ||
    bad "the licence is not marked %license"

  # ---- installed into a scratch root ------------------------------------------------
  # No C library package in that root, and the aarch64 package on this
  # machine: --nodeps, --ignorearch.
  root=$scratch/$preset
  mkdir -p "$root"
  rpm --root "$root" --initdb
  quiet rpm --root "$root" -i --nodeps --ignorearch "$rpm" || bad "rpm -i failed"
  rpm --root "$root" -V --nodeps ambrel || bad "rpm -V: installed files differ from the package"
  for f in usr/bin/ambrel usr/share/man/man1/ambrel.1.gz usr/share/bash-completion/completions/ambrel \
           usr/share/zsh/site-functions/_ambrel usr/share/fish/vendor_completions.d/ambrel.fish \
           usr/share/licenses/ambrel/copyright; do
    [ -f "$root/$f" ] || bad "not installed: /$f"
  done
  tool=$root/usr/bin/ambrel
  if [ -x "$tool" ]; then
    echo "--- installed $(basename "$rpm"): ${run[*]} /usr/bin/ambrel -v"
    "${run[@]}" "$tool" -v | tee "$scratch/v"
    "${run[@]}" "$tool" -h >"$scratch/h"
    # The same text the build's own binary gives (the e2e suites check that text).
    cmp -s "$scratch/v" <("${run[@]}" "$build/ambrel" -v) || bad "installed ambrel -v differs from the build's"
    cmp -s "$scratch/h" <("${run[@]}" "$build/ambrel" -h) || bad "installed ambrel -h differs from the build's"
    grep -qx 'Usage: ambrel \[options\]' "$scratch/h" || bad "installed ambrel -h: no usage line"
  fi
  # Read whole first: grep -q would quit early and fail the pipeline.
  page=$(zcat "$root/usr/share/man/man1/ambrel.1.gz")
  grep -q "\"ambrel $version\"" <<<"$page" || bad "manual page footer without $version"
  quiet rpm --root "$root" -e --nodeps ambrel || bad "rpm -e failed"
  left=$(find "$root/usr" -type f 2>/dev/null)
  [ -z "$left" ] || bad "rpm -e left files: $left"
done

if [ "$fail" -ne 0 ]; then
  echo "package-rpm: the faults above"
  exit 1
fi
echo "package-rpm: ${presets[*]}: rpmlint clean, installed, run and erased"
