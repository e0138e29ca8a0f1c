#!/usr/bin/env bash
# Tries the project as a newcomer would: on a minimal Debian 12 root made with
# debootstrap it runs the README's two commands, builds the packages there, then
# installs the server package into a second, untouched copy of that root and starts
# kavolind the way its system unit does (its user, environment, capability) and asks
# it for /api/info. Reports the time of each step. Needs root and Debian's mirror;
# slow (a build from nothing and the whole test suite), so not part of CI.
#
#   scripts/check-fresh-machine.sh [--work DIR] [--mirror URL] [--host-ccache] [--keep]
#
# --host-ccache  lets the roots read this machine's compiler cache (read-only): the
#                builds are then no longer from nothing, and the times say so.
# --keep         leaves the roots in DIR (default /var/tmp/kavolin-fresh) for a look.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work=/var/tmp/kavolin-fresh
mirror=http://deb.debian.org/debian
host_ccache=0 keep=0
while (($#)); do
  case "$1" in
    --work) work="$2"; shift ;;
    --mirror) mirror="$2"; shift ;;
    --host-ccache) host_ccache=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--work DIR] [--mirror URL] [--host-ccache] [--keep]" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "check-fresh-machine.sh needs root (debootstrap, chroot, mounts)" >&2; exit 1; }

"$repo/scripts/install-deps.sh" --fresh-machine
base="$work/root"        # the README's commands and the package build run here
clean="$work/clean"      # the same fresh root, untouched until the package goes in
logs="$work/logs"
src=/work/kavolin        # the repository inside the root
mounts=()
server_pid=""

unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" 2>/dev/null || true
  done
  mounts=()
}
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM -- "-$server_pid" 2>/dev/null || true; fi
  unmount_all
  if ((keep == 0)) && [ -d "$work" ]; then rm -rf --one-file-system "$base" "$clean"; fi
}
trap 'exit 130' INT TERM

# API filesystems for a chroot; undone by unmount_all, also on failure.
mount_api() {
  local r="$1"
  # The root as a mount point of its own: network namespaces (ip netns) and
  # unshare --mount make "/" a slave mount, which fails on a plain folder.
  mount --bind "$r" "$r" && mount --make-private "$r" && mounts+=("$r")
  mount -t proc proc "$r/proc" && mounts+=("$r/proc")
  mount --rbind /sys "$r/sys" && mount --make-rslave "$r/sys" && mounts+=("$r/sys")
  mount --rbind /dev "$r/dev" && mount --make-rslave "$r/dev" && mounts+=("$r/dev")
  cp -L /etc/resolv.conf "$r/etc/resolv.conf"
}

declare -a step_names=() step_secs=() step_results=()
step() {  # step NAME COMMAND...: runs and times one step; its output goes to the log
  local name="$1" start rc=0
  shift
  echo "== $name" >&2
  start=$(date +%s)
  "$@" || rc=$?
  step_names+=("$name")
  step_secs+=($(($(date +%s) - start)))
  step_results+=("$([ $rc = 0 ] && echo ok || echo "failed ($rc)")")
  echo "   $(step_report_line $((${#step_names[@]} - 1)))" >&2
  return $rc
}
step_report_line() { printf '%-44s %6ss  %s' "${step_names[$1]}" "${step_secs[$1]}" "${step_results[$1]}"; }
report() {
  echo
  echo "Fresh Debian 12 root$( ((host_ccache)) && echo ', with the host compiler cache (read-only)'):"
  local i
  for i in "${!step_names[@]}"; do step_report_line "$i"; echo; done
  echo "Logs: $logs"
}
trap 'report; cleanup' EXIT

# Node trusts only its own bundled certificates unless told to read the system's too.
in_root() { chroot "$base" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

make_root() {
  rm -rf --one-file-system "$base" "$clean"
  mkdir -p "$work" "$logs"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$logs/debootstrap.log" 2>&1
  # Throw-away roots: dpkg need not sync every file it unpacks (on a busy disk
  # that alone took half an hour for the build packages).
  echo force-unsafe-io >"$base/etc/dpkg/dpkg.cfg.d/unsafe-io"
  # A machine behind an inspecting proxy trusts the proxy's certificate locally;
  # the roots need that trust too, or npm cannot reach its registry. The
  # ca-certificates package merges these when the README's command installs it.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$base/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$base/usr/local/share/ca-certificates/"
  fi
  cp -a "$base" "$clean"
}

copy_repo() {
  mkdir -p "$base$src"
  git -C "$repo" archive --format=tar HEAD | tar -x -C "$base$src"
  mount_api "$base"
  if ((host_ccache)); then
    local cache
    cache="$(ccache -k cache_dir)"
    mkdir -p "$base/root/.cache/ccache" "$base/root/.config/ccache"
    mount --bind -o ro "$cache" "$base/root/.cache/ccache" && mounts+=("$base/root/.cache/ccache")
    # Read-only to ccache, which still writes its temporary files: those go to the root's /tmp.
    printf 'base_dir = /work\nread_only = true\ntemporary_dir = /tmp/ccache-tmp\n' >"$base/root/.config/ccache/ccache.conf"
  fi
}

# The README's first command, until the server's ready line; then SIGTERM. Standard
# output must carry the ready line alone, and the build no warning.
readme_run() {
  local out="$logs/run.stdout" err="$logs/run.stderr" i
  setsid chroot "$base" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "cd $src && exec ./scripts/run.sh -port 18790 -data /tmp/kavolin-try" >"$out" 2>"$err" &
  server_pid=$!
  for ((i = 0; i < 7200; i++)); do
    grep -q '^KVL_READY ' "$out" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 1
  done
  kill -TERM -- "-$server_pid" 2>/dev/null || true
  wait "$server_pid" || true
  server_pid=""
  grep -q '^KVL_READY ' "$out" || { echo "no ready line; see $err" >&2; return 1; }
  if grep -v '^KVL_READY ' "$out" | grep -q .; then
    echo "standard output carries more than the ready line:" >&2
    grep -v '^KVL_READY ' "$out" | head -5 >&2
    return 1
  fi
  if grep -q 'warning:' "$err"; then
    echo "the build warns:" >&2
    grep 'warning:' "$err" | head -5 >&2
    return 1
  fi
}

readme_test() { in_root sh -c "cd $src && ./scripts/test.sh" >"$logs/test.log" 2>&1; }

build_packages() {
  in_root sh -c "cd $src && ./scripts/package.sh" >"$logs/package.stdout" 2>"$logs/package.stderr"
  mkdir -p "$clean/tmp/debs"
  cp "$base$src"/build/release/packages/*.deb "$clean/tmp/debs/"
}

install_package() {
  mount_api "$clean"
  chroot "$clean" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/debs/kavolin_*.deb' \
    >"$logs/install.log" 2>&1
}

# What the system unit would start, started by hand: systemd does not run in a
# chroot. Its own network namespace keeps the ports apart from this machine's,
# and port 80 there is free but needs the unit's capability.
run_service() {
  local unit="$clean/lib/systemd/system/kavolind.service" user exec envs=() home
  user="$(sed -n 's/^User=//p' "$unit")"
  exec="$(sed -n 's/^ExecStart=//p' "$unit")"
  mapfile -t envs < <(sed -n 's/^Environment=//p' "$unit")
  grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' "$unit" || { echo "unit lacks the port 80 capability" >&2; return 1; }
  home="$(chroot "$clean" getent passwd "$user" | cut -d: -f6)"
  local out="$logs/service.stdout" err="$logs/service.stderr"
  # shellcheck disable=SC2086  # ExecStart is a command line
  setsid unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
    chroot "$clean" setpriv --reuid="$user" --regid="$user" --init-groups \
    --inh-caps=+net_bind_service --ambient-caps=+net_bind_service --no-new-privs \
    /usr/bin/env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/usr/sbin/nologin \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin "${envs[@]}" $exec >"$out" 2>"$err" &
  server_pid=$!
  local i
  for ((i = 0; i < 60; i++)); do
    grep -q '^KVL_READY ' "$out" && break
    sleep 1
  done
  local ready info rc=0
  ready="$(head -1 "$out")"
  [ "$ready" = "KVL_READY http://kavolin.local" ] || { echo "ready line: \"$ready\" (port 80 not served?)" >&2; rc=1; }
  # curl from this machine inside the server's network namespace: the clean root has none.
  info="$(nsenter --net="/proc/$server_pid/ns/net" curl -sf --max-time 10 http://127.0.0.1/api/info)" || {
    echo "GET /api/info failed" >&2; rc=1; }
  echo "/api/info: $info" >&2
  grep -q '"version":"0.5"' <<<"$info" || rc=1
  # The data folder is the service user's, and the recordings default to Aufnahmen in it.
  # Owner by the root's own user table: its numbers mean other names on this machine.
  [ "$(chroot "$clean" stat -c %U /var/lib/kavolin/data.json 2>/dev/null)" = "$user" ] || { echo "data.json missing or not $user's" >&2; rc=1; }
  grep -Eq '"recordDir": ?"/var/lib/kavolin/Aufnahmen"' "$clean/var/lib/kavolin/data.json" || { echo "recordDir not /var/lib/kavolin/Aufnahmen" >&2; rc=1; }
  kill -TERM -- "-$server_pid" 2>/dev/null || true
  wait "$server_pid" || true
  server_pid=""
  grep -q 'Server beendet' "$err" || { echo "no orderly stop; see $err" >&2; rc=1; }
  return $rc
}

step "debootstrap a minimal Debian 12 root" make_root
step "copy the repository in (git archive HEAD)" copy_repo
step "./scripts/run.sh until KVL_READY" readme_run
# The package before the long test run, so its result comes early.
step "./scripts/package.sh" build_packages
step "apt-get install the .deb (clean root)" install_package
step "start kavolind as the unit does, /api/info" run_service || true
step "./scripts/test.sh" readme_test || true
for r in "${step_results[@]}"; do [ "$r" = ok ] || exit 1; done
