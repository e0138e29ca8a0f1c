#!/usr/bin/env bash
# Checks the system and the user unit of kavolind with `systemd-analyze verify`
# against a folder that holds them installed (dpkg-deb -x of the package, or
# cmake --install with DESTDIR), so the programs they start are checked as well.
# Exits 77 when systemd-analyze is missing.
set -euo pipefail
stage="$1"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing" >&2; exit 77; }
system_unit="$stage/lib/systemd/system/kavolind.service"
user_unit="$stage/usr/lib/systemd/user/kavolind.service"
[ -f "$system_unit" ] && [ -f "$user_unit" ] || { echo "units missing under $stage" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The system unit in a root of its own that also has the targets it is ordered
# against; the packaged files win over the machine's.
mkdir -p "$work/root"
cp -a "$stage/." "$work/root/"
cp -rn /lib/systemd/system/. "$work/root/lib/systemd/system/"
verify() {
  # systemd only warns about a value it cannot use and goes on without it; so does
  # this check not: any message fails.
  local said
  said="$("$@" 2>&1)" || { echo "$said" >&2; return 1; }
  if [ -n "$said" ]; then echo "$said" >&2; return 1; fi
}
verify systemd-analyze verify --root="$work/root" kavolind.service

# The user manager takes no --root: the user unit is checked with its program
# path pointing into the folder.
mkdir -p "$work/run" "$work/user"
sed "s|^ExecStart=/|ExecStart=$stage/|" "$user_unit" >"$work/user/kavolind.service"
XDG_RUNTIME_DIR="$work/run" verify systemd-analyze --user verify "$work/user/kavolind.service"
echo "units verified" >&2
