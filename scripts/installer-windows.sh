#!/usr/bin/env bash
# The Windows installer: built by cpack (preset installer-win64, makensis
# from Debian's nsis) from the win64 build, then tried under Wine, in a
# scratch Wine prefix of its own: a silent install (/S) into a folder with a
# space in its name, the uninstaller registered, `ambrel -v` found on the
# PATH of a new Wine process, then a silent uninstall that leaves no file,
# no registry key and the user's PATH as it was. Three times: with no PATH
# of the user's own, with one that has entries of its own, and with one too
# long for the installer to change.
# Installs what it needs when missing.
#
#   bash scripts/installer-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh windows installer
cmake --preset win64 >/dev/null
cmake --build --preset win64
rm -f build/win64/packages/*.exe
log=$(cpack --preset installer-win64 2>&1) || { echo "$log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win64/CMakeCache.txt)
installer=build/win64/packages/ambrel-$version-win64.exe
[ -f "$installer" ] || { echo "FAIL: no $installer"; exit 1; }
echo "installer: $installer ($(stat -c %s "$installer") bytes)"

scratch=$(mktemp -d "$root/build/installer-test.XXXXXX")
export WINEPREFIX=$scratch/prefix
trap 'bash "$root/scripts/wine.sh" stop; rm -rf "$scratch"' EXIT
bash scripts/wine.sh setup
win() { bash "$root/scripts/wine.sh" run "$@" | tr -d '\r'; }

fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

drive_c=$WINEPREFIX/drive_c
cp "$installer" "$drive_c/ambrel-setup.exe"
cp build/win64/ambrel.exe "$drive_c/ambrel-build.exe"
want_version=$(win 'C:\ambrel-build.exe' -v)
grep -qx 'Target OS: Win32' <<<"$want_version" || bad "ambrel.exe -v of the build: $want_version"

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ambrel'
dir_win='C:\Ambrel Test'
dir=$drive_c/Ambrel\ Test
# The user's PATH value (REG_EXPAND_SZ or REG_SZ), or nothing.
user_path() {
  win reg query 'HKCU\Environment' /v Path 2>/dev/null |
    sed -n 's/^ *Path *REG_\(EXPAND_\)\{0,1\}SZ *//p' || true
}

# A PATH longer than NSIS can hold in a string (1024 characters): left as
# it is, by the installer and by the uninstaller.
long=$(for ((i = 0; i < 60; i++)); do printf 'C:\\Long Path Entry %02d;' "$i"; done)
long=${long%;}
for before in '' 'C:\Tools;C:\Other Tools' "$long"; do
  echo "--- user PATH before: '$(cut -c 1-60 <<<"${before:-(none)}")' (${#before} characters)"
  if [ -n "$before" ]; then
    win reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$before" /f >/dev/null
  else
    win reg delete 'HKCU\Environment' /v Path /f >/dev/null 2>&1 || true
  fi

  found=$(win cmd /c ambrel -v 2>&1) && bad "ambrel found on the PATH before the install: $found"

  # ---- silent install --------------------------------------------------------------
  # /D= takes the rest of the command line, unquoted: through cmd, which
  # hands its line on as it is (Wine would quote an argument with a space)
  # and waits for the installer.
  win cmd /c "C:\ambrel-setup.exe /S /D=$dir_win" || bad "the installer exited with $?"
  for f in ambrel.exe ambrel.html README.txt ambrel-completion.ps1 Uninstall.exe; do
    [ -f "$dir/$f" ] || bad "not installed: $dir_win\\$f"
  done
  uninstall=$(win reg query "$key" /v UninstallString 2>/dev/null |
    sed -n 's/^ *UninstallString *REG_SZ *//p') || true
  [ "$uninstall" = "\"$dir_win\\Uninstall.exe\"" ] || bad "UninstallString: '$uninstall'"
  got=$(user_path)
  if [ "$before" = "$long" ]; then
    [ "$got" = "$before" ] || bad "a long user PATH changed by the install: '$got'"
    found=$(win cmd /c ambrel -v 2>&1) && bad "ambrel found on a PATH the installer could not change: $found"
  else
    want="${before:+$before;}$dir_win"
    [ "$got" = "$want" ] || bad "user PATH after the install: '$got', want '$want'"
    # A new process finds ambrel on its PATH (the installed one: there is
    # no other in this prefix).
    got=$(win cmd /c ambrel -v 2>&1) || true
    [ "$got" = "$want_version" ] || bad "ambrel -v on the PATH of a new process: '$got'"
    [ "$fail" -eq 0 ] && echo "installed into $dir_win; a new process runs: ambrel -v"
  fi

  # ---- silent uninstall --------------------------------------------------------------
  # The uninstaller runs a copy of itself from the temporary folder and
  # returns at once: wait (at most 60 s) for that copy to finish.
  win "$dir_win\\Uninstall.exe" /S || bad "the uninstaller exited with $?"
  for ((i = 0; i < 600; i++)); do
    [ -e "$dir" ] || break
    sleep 0.1
  done
  for ((i = 0; i < 100; i++)); do
    win reg query "$key" >/dev/null 2>&1 || break
    sleep 0.1
  done
  [ ! -e "$dir" ] || bad "left after the uninstall: $(find "$dir" | head -n 5 | paste -sd ' ')"
  win reg query "$key" >/dev/null 2>&1 && bad "the uninstall key is still there"
  got=$(user_path)
  [ "$got" = "$before" ] || bad "user PATH after the uninstall: '$got', want '$before'"
  found=$(win cmd /c ambrel -v 2>&1) && bad "ambrel still found on the PATH: $found"
done

if [ "$fail" -ne 0 ]; then
  echo "installer-windows: $installer has the faults above"
  exit 1
fi
echo "installer-windows: $(basename "$installer") installs, runs from the PATH and uninstalls cleanly"
