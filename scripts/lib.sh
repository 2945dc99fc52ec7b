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

# The fuzz harnesses and the libraries they link, built by gcc with ASan and UBSan in a
# build folder of their own inside the main one, for scripts/test to replay the seeds
# and saved crash inputs there. -O1 with line tables only: a build of about half the
# compile time of -O2 -g, whose reports still name the line.
SAN_BUILD="${ORVA_SAN_BUILD_DIR:-$BUILD/san}"
orva_build_sanitized() {
  cmake -S "$ROOT" -B "$SAN_BUILD" -G Ninja -DORVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
  cmake --build "$SAN_BUILD" -j"$(nproc)" --target fuzz_all orva_test_leftovers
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

# The value of a key in a section of a profile (names compared without case, blanks
# and CR trimmed); $4 when the key is missing or empty.
orva_profile_get() {
  local v
  v="$(awk -v s="[$2]" -v k="$3" '
    /^[ \t]*\[/ { line = $0; gsub(/[ \t\r]/, "", line); ins = (tolower(line) == tolower(s)); next }
    ins {
      i = index($0, "=")
      if (i > 0) {
        name = substr($0, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", name)
        if (tolower(name) == tolower(k)) { v = substr($0, i + 1); gsub(/^[ \t]+|[ \t\r]+$/, "", v); print v; exit }
      }
    }' "$1" 2>/dev/null || true)"
  echo "${v:-$4}"
}

# The pid of a program of the folder $1 named $2 (orva by default) that runs now (the
# test -ef of bash follows /proc/PID/exe without a process per entry).
orva_folder_pid() {
  local prog exe
  prog="$1/${2:-orva}"
  [ -e "$prog" ] || return 1
  for exe in /proc/[0-9]*/exe; do
    if [ "$exe" -ef "$prog" ]; then
      exe="${exe#/proc/}"
      echo "${exe%/exe}"
      return 0
    fi
  done
  return 1
}

# Whether the process $1 holds a listening IPv4 TCP socket on port $2, as the system's
# socket table and the process's descriptors show it.
orva_listens() {
  local hex want fds i
  hex="$(printf '%04X' "$2")"
  want="$(awk -v p="$hex" 'NR > 1 && $4 == "0A" { n = split($2, a, ":"); if (a[n] == p) print "socket:[" $10 "]" }' \
    /proc/net/tcp 2>/dev/null || true)"
  [ -n "$want" ] || return 1
  fds="$(ls -l "/proc/$1/fd" 2>/dev/null || true)"
  for i in $want; do
    case "$fds" in *" $i"*) return 0 ;; esac
  done
  return 1
}

# The banner lines of the network services, printed once the server of the folder $1
# has started (its log $2 from byte $3 on says so): a line "PORT|text" is printed only
# when the server itself listens on that port at 127.0.0.1, where the text sends a
# client; for any other port it names the port and the log that says why.
orva_banner_services() {
  local demo="$1" log="$2" from="$3" text pid entry port line
  shift 3
  for _ in $(seq 1200); do
    # A log zipped away at the start begins anew.
    [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -lt "$((from - 1))" ] && from=1
    text="$(tail -c "+$from" "$log" 2>/dev/null || true)"
    case "$text" in
      *"dialog module started"* | *"dialog error"* | *"no dialog rules defined"* | \
        *"can't start dialogs"* | *"-- ORVA server stopped"*) break ;;
    esac
    sleep 0.1
  done
  pid="$(orva_folder_pid "$demo")" || return 0
  for entry in "$@"; do
    port="${entry%%|*}"
    line="${entry#*|}"
    if orva_listens "$pid" "$port"; then
      echo "$line"
    else
      echo "not listening:  ${line%%:*} (port $port), see $log"
    fi
  done
}
