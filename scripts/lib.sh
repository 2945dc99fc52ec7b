# Shared by scripts/run and scripts/test: install what is missing, configure, build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVA_BUILD_DIR:-$ROOT/build}"

orva_install_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    pkg="${pkg%%#*}"; pkg="$(echo "$pkg" | xargs)"
    [ -z "$pkg" ] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < "$ROOT/scripts/packages.txt"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    case " ${missing[*]} " in *" slapd "*) orva_slapd_quiet "$sudo" ;; esac
    local rc=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
    case " ${missing[*]} " in *" slapd "*) orva_slapd_disable "$sudo" ;; esac
    return $rc
  fi
}

# slapd is a test peer only: the tests run their own instance on loopback. Installed
# from here it gets no directory of its own (no database, no admin password), is not
# started by the package, and is not started at boot.
orva_slapd_quiet() {
  echo "slapd slapd/no_configuration boolean true" | $1 debconf-set-selections
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\n# orvabox: set while installing slapd\n[ "$1" = slapd ] && exit 101\nexit 0\n' |
      $1 tee /usr/sbin/policy-rc.d >/dev/null
    $1 chmod 755 /usr/sbin/policy-rc.d
    ORVA_POLICY_RC=1
  fi
}
orva_slapd_disable() {
  if [ "${ORVA_POLICY_RC:-0}" = 1 ]; then $1 rm -f /usr/sbin/policy-rc.d; fi
  $1 update-rc.d slapd disable >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then $1 systemctl disable --now slapd >/dev/null 2>&1 || true; fi
}

orva_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"$(nproc)"
}

# A live program of the demo folder (its server above all) has the demo's files open
# and mapped, and the demo's ports: nothing may replace them or start beside it. Asks
# the system which processes run a program from the folder, not a file that could be
# stale. $1: the demo folder; $2: what to do once it is stopped.
orva_refuse_while_demo_runs() {
  [ -d "$1" ] || return 0
  local real proc exe
  real="$(cd "$1" && pwd -P)"
  for proc in /proc/[0-9]*; do
    exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
    case "$exe" in
      "$real"/*)
        echo "error: ${exe%" (deleted)"} runs from the demo folder (pid ${proc#/proc/})." >&2
        echo "       Stop it first (Ctrl-C in its terminal, or: kill -TERM ${proc#/proc/}), then $2." >&2
        exit 1 ;;
    esac
  done
}
