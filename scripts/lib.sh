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

orva_configure() {
  # Configured once; later runs leave the build files to the build, which reconfigures
  # by itself when a CMakeLists.txt changed.
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
}
orva_build() {
  orva_configure
  cmake --build "$BUILD" -j"$(nproc)"
}
# Only the programs of the program folder (build/stage), as the demo runs them.
orva_build_demo() {
  orva_configure
  cmake --build "$BUILD" --target demo_programs -j"$(nproc)"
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

# The pids of the processes that run a program of the folder $1 (every program of it,
# or only the one named $2), one a line, as the system names their programs: a program
# replaced while it runs reads " (deleted)" after its path. One find over all of /proc:
# a process started per entry took tens of seconds on a busy machine.
orva_folder_pids() {
  local real line exe
  real="$(cd "$1" && pwd -P)" || return 0
  while IFS=$'\t' read -r line exe; do
    exe="${exe%" (deleted)"}"
    if [ -n "${2:-}" ]; then
      [ "$exe" = "$real/$2" ] || continue
    else
      case "$exe" in "$real"/*) ;; *) continue ;; esac
    fi
    echo "${line#/proc/}"
  done < <(find /proc/[0-9]*/exe -maxdepth 0 -printf '%h\t%l\n' 2>/dev/null || true)
}

# A live program of the demo folder (its server above all) has the demo's files open
# and mapped, and the demo's ports: nothing may replace them or start beside it. Asks
# the system which processes run a program from the folder, not a file that could be
# stale. $1: the demo folder; $2: what to do once it is stopped.
orva_refuse_while_demo_runs() {
  [ -d "$1" ] || return 0
  local real pid exe
  real="$(cd "$1" && pwd -P)"
  for pid in $(orva_folder_pids "$real"); do
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || continue
    echo "error: ${exe%" (deleted)"} runs from the demo folder (pid $pid)." >&2
    echo "       Stop it first (Ctrl-C in its terminal, or: kill -TERM $pid), then $2." >&2
    exit 1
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

# The pid of a program of the folder $1 named $2 (orva by default) that runs now.
orva_folder_pid() {
  local pid
  pid="$(orva_folder_pids "$1" "${2:-orva}" | head -n 1)"
  [ -n "$pid" ] && echo "$pid"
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
        *"can't start dialogs"* | *"-- ORVA server stopped"* | *"runs with the same shared objects"* | \
        *"server instance already running"* | *"can't initialize process info slot"*) break ;;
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

# The demo's ports, written into its profile when the profile is first made (README,
# "Ports"); a variable set in the environment chooses another port.
orva_demo_ports() {
  : "${ORVA_PORT_HTTP:=8080}" "${ORVA_PORT_HTTP2:=8090}" "${ORVA_PORT_MWTP:=7667}"
  : "${ORVA_PORT_MWTP2:=8668}" "${ORVA_PORT_MWTP2S:=8669}" "${ORVA_PORT_WEBRTC:=8888}"
  : "${ORVA_PORT_SMTPD:=2525}" "${ORVA_PORT_SINK:=2587}"
}

# Copies the staged program folder $2 into the demo folder $1. Every file is written
# beside its target and renamed over it, so a program never sees a half-written file and
# one that still has the old file open keeps it whole.
orva_demo_install() {
  local demo="$1" stage="$2" rel src dst tmp
  mkdir -p "$demo"
  while IFS= read -r -d '' rel; do
    rel="${rel#./}"
    src="$stage/$rel"
    dst="$demo/$rel"
    if [ -d "$src" ] && [ ! -L "$src" ]; then
      mkdir -p "$dst"
      continue
    fi
    tmp="$(dirname "$dst")/.$(basename "$dst").new.$$"
    if ! cp -a "$src" "$tmp" || ! mv -fT "$tmp" "$dst"; then
      rm -f "$tmp"
      echo "error: can't install $dst" >&2
      return 1
    fi
  done < <(cd "$stage" && find . -mindepth 1 -print0)
}

# The demo's rules: each plug-in's own flag word with the rule switched on, as the console
# keeps them (it takes each rule's flags from its plug-in). Tried in this order: a voice
# call to the fax number 2299 reaches Erika Muster's mailbox 2201, a fax call to 2299 the
# fax reception copyin.obd; calls to 22* the voice mailbox answer.obd; a fax tone in a
# mailbox call (the local number is 2201 by then, as for calls to 2201) moves the call to
# copyin.obd for 2299; calls to 2300 reach the call-through ringstop.obd; MWTP jobs reach
# the call-back redial.obd and the fax sending copyout.obd by name, and the fax queue
# outtray.obd runs once a minute.
orva_demo_rule_at() {
  printf '\n[script%02d]\nname=%s\nsource=\ntarget=%s\nflags=%d\n' "$1" "$2" "$3" "$4"
  printf 'startTime=0\nendTime=1440\nweekDayMask=127\nrepeat=0\nnextStart=0\nfOnce=no\ndelay=0\n'
}
orva_demo_rules() {
  local on=0x100 voicemail=0x0002421A faxin=0x00084252
  orva_demo_rule_at 0 "ORVABOX Voicemail" "2299=2201" $((voicemail | on))
  orva_demo_rule_at 1 "ORVABOX Faxempfang" 2299 $((faxin | on))
  orva_demo_rule_at 2 "ORVABOX Voicemail" "22*" $((voicemail | on))
  orva_demo_rule_at 3 "ORVABOX Faxempfang" "2201=2299" $((faxin | on))
  orva_demo_rule_at 4 "ORVABOX Ringstop" 2300 $((0x0002061B | on))
  orva_demo_rule_at 5 "ORVABOX Redial" "" $((0x0010061B | on))
  orva_demo_rule_at 6 "ORVABOX Faxversand" "" $((0x00304612 | on))
  # Written here as the console writes the rule of a system plug-in.
  printf '\n[script07]\nname=ORVABOX Faxwarteschlange\nsource=\ntarget=\nflags=%d\n' $((0x00002810 | on))
  printf 'startTime=0\nendTime=1440\nweekDayMask=127\nrepeat=1\nnextStart=0\nfOnce=yes\ndelay=0\n'
}

# The web servers: the demo's web space on $ORVA_PORT_HTTP (all addresses; peers outside
# the local networks get 403), and the same through the request layer (serverType 1)
# on $ORVA_PORT_HTTP2, where without a keytab in [http] no caller is asked to log in.
orva_demo_http() {
  printf '[http]\nonline=yes\nphp-cgi=%s\ncgi-bin=%s\n\n' "$(command -v php-cgi || echo /usr/bin/php-cgi)" "$1/cgi-bin"
  printf '[http00]\ndocroot=%s\nport=%s\n' "$1/htdocs/" "$ORVA_PORT_HTTP"
  orva_demo_httpsys "$1"
}
orva_demo_httpsys() {
  printf '\n[http01]\ndocroot=%s\nport=%s\nserverType=1\nrequLogin=0\n' "$1/htdocs/" "$ORVA_PORT_HTTP2"
}

# Whether the profile $1 has the key $3 in the section $2 (names without case).
orva_profile_has() {
  awk -v s="[$2]" -v k="$3" '
    /^[ \t]*\[/ { line = $0; gsub(/[ \t\r]/, "", line); ins = (tolower(line) == tolower(s)); next }
    ins { i = index($0, "="); if (i > 0) { n = substr($0, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", n)
          if (tolower(n) == tolower(k)) { found = 1; exit } } }
    END { exit !found }' "$1" 2>/dev/null
}

# Makes the demo folder $1 ready to run (its programs already installed): folders,
# profile (written once, then kept; sections added to an older one), web space, start-up
# batch and data source. Exports the demo's environment. Says what is wrong with the
# profile that the server would find only later.
orva_demo_prepare() {
  local DEMO="$1" umask_before
  orva_demo_ports
  # Prompt folders: recorded and static prompts, and the text-to-speech cache.
  mkdir -p "$DEMO/pcm/static" "$DEMO/pcm/record" "$DEMO/pcm/dynamic"
  # Notification mails are spooled here and handed to the demo's mail sink.
  mkdir -p "$DEMO/mail.out"
  # Received and sent faxes, and a page to fax.
  mkdir -p "$DEMO/fax.in" "$DEMO/fax.out"
  [ -f "$DEMO/demo-page.tif" ] || python3 "$ROOT/scripts/demo-fax.py" page "$DEMO/demo-page.tif"

  # The profile holds the scrambled password: only its owner may read it.
  if [ ! -f "$DEMO/orva.obp" ]; then
    umask_before="$(umask)"
    umask 077
    {
      printf '[main]\nname=ORVA Demo\n\n[audio]\ndll=isdnvoice.oba\n\n'
      # No temporary protocol log: traces are asked for with debug=1 (README).
      printf '[isdnvoice.oba]\ncapi_library=%s\ntmplog_days=0\n\n' "$DEMO/libcapisim.so"
      printf '[odbc]\ndsn=orva\n\n'
      printf '[smtp]\nonline=yes\noutpath=%s\nmailer=127.0.0.1:%s\n\n' "$DEMO/mail.out" "$ORVA_PORT_SINK"
      orva_demo_http "$DEMO"
      printf '\n[spool]\nfax.in=%s\nfax.out=%s\n\n' "$DEMO/fax.in" "$DEMO/fax.out"
      printf '[mwtp]\nport=%s\n\n' "$ORVA_PORT_MWTP"
      printf '[mwtp2]\nport=%s\nsslport=%s\n\n' "$ORVA_PORT_MWTP2" "$ORVA_PORT_MWTP2S"
      printf '[tts]\npcm_static=%s\npcm_record=%s\npcm_dynamic=%s\ndll=%s\n' \
        "$DEMO/pcm/static" "$DEMO/pcm/record" "$DEMO/pcm/dynamic" "$DEMO/espeak.oba"
      orva_demo_rules
    } > "$DEMO/orva.obp"
    umask "$umask_before"
  fi
  chmod go-rwx "$DEMO/orva.obp"
  # A demo folder made before the web server existed gets its sections once.
  grep -q '^\[http00\]' "$DEMO/orva.obp" || { echo; orva_demo_http "$DEMO"; } >> "$DEMO/orva.obp"
  grep -q '^\[http01\]' "$DEMO/orva.obp" || orva_demo_httpsys "$DEMO" >> "$DEMO/orva.obp"
  # Rules written by an earlier scripts/run took voice calls to 2299 with flags of their
  # own, which the console put back to the plug-in's (then every call to 2299 was taken
  # as a fax): they are written anew.
  if grep -q '^name=ORVABOX Faxempfang' "$DEMO/orva.obp" && ! grep -q '^target=2299=2201' "$DEMO/orva.obp"; then
    awk '/^[ \t]*\[/ { skip = (tolower($0) ~ /^[ \t]*\[script[0-9][0-9]\]/) } !skip' "$DEMO/orva.obp" > "$DEMO/orva.obp.new"
    orva_demo_rules >> "$DEMO/orva.obp.new"
    chmod go-rwx "$DEMO/orva.obp.new"
    mv -f "$DEMO/orva.obp.new" "$DEMO/orva.obp"
    echo "note: the dialog rules of $DEMO/orva.obp were written anew (voice calls to 2299 reach mailbox 2201)" >&2
  fi

  # No temporary protocol log of the ISDN adapter: nobody reads it, and each server
  # start began another. A profile of an older run holds the adapter's default 3;
  # with 0 the adapter also deletes the old files when it opens.
  if [ "$(orva_profile_get "$DEMO/orva.obp" isdnvoice.oba tmplog_days "")" = 3 ]; then
    sed -i '/^\[isdnvoice\.oba\]/,/^\[/ s/^tmplog_days=3$/tmplog_days=0/' "$DEMO/orva.obp"
  fi

  # The web space: a first page, kept once there.
  mkdir -p "$DEMO/htdocs" "$DEMO/cgi-bin"
  if [ ! -f "$DEMO/htdocs/index.html" ]; then
    cat > "$DEMO/htdocs/index.html" <<'EOT'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ORVA Demo</title></head>
<body><h1>ORVA Demo</h1><p>The web server of the demo answers.</p></body></html>
EOT
  fi
  # The database page of the README's example.
  [ -f "$DEMO/htdocs/calls.dbhtml" ] || cp "$ROOT/scripts/demo-calls.dbhtml" "$DEMO/htdocs/calls.dbhtml"
  # The import page: documents to fax pages, texts and WAV files to prompts, through the
  # programs of cgi-bin/ (pagein.exe, promptload.exe, soundload.exe). promptload speaks
  # with the adapter [tts] dll, added to a demo profile written before it was used; a
  # dll the profile names is kept (a wrong one is named below).
  cp "$ROOT/scripts/demo-import.php" "$DEMO/htdocs/import.php"
  if ! orva_profile_has "$DEMO/orva.obp" tts dll; then
    sed -i "/^\[tts\]/a dll=$DEMO/espeak.oba" "$DEMO/orva.obp"
  fi
  # Uploads are kept in the server's private temporary folder, where the import
  # programs take them from.
  export TMPDIR="$DEMO/tmp"
  mkdir -p -m 700 "$TMPDIR"
  # The WebRTC signalling server and the SSDP announcement; added to a demo profile
  # written before they existed.
  grep -qi '^\[webrtc\]' "$DEMO/orva.obp" || printf '\n[webrtc]\nonline=yes\nport=%s\n' "$ORVA_PORT_WEBRTC" >> "$DEMO/orva.obp"
  grep -qi '^\[ssdp\]' "$DEMO/orva.obp" || printf '\n[ssdp]\ndisable=no\n' >> "$DEMO/orva.obp"
  # SSDP multicasts to 239.255.255.250 port 1900 from every interface; the demo keeps
  # it on loopback (ORVA_SSDP_LOOPBACK=0 announces on the machine's networks too).
  export ORVA_SSDP_LOOPBACK="${ORVA_SSDP_LOOPBACK:-1}"
  # Mail to fax: the SMTP server on an unprivileged loopback-reachable port (also added
  # to a demo profile written before it existed).
  grep -qi '^\[smtpd\]' "$DEMO/orva.obp" || printf '\n[smtpd]\nonline=yes\nport=%s\n' "$ORVA_PORT_SMTPD" >> "$DEMO/orva.obp"

  if [ ! -f "$DEMO/setup.cmd" ]; then
    cat > "$DEMO/setup.cmd" <<'EOT'
# Start-up batch: each line is "<seconds> <command line>", run before the server
# starts its services; with seconds above 0 the server waits that long for it.
EOT
  fi

  # The line is the ISDN adapter on the CAPI simulator, which orva loads as its CAPI
  # driver; the simulator's control socket in the demo folder lets capisimctl place calls.
  export CAPISIM_SOCKET="$DEMO/capisim.sock"
  if [ ${#CAPISIM_SOCKET} -ge 108 ]; then
    echo "warning: $CAPISIM_SOCKET is too long for a socket path; capisimctl cannot reach the line" >&2
  fi

  # The demo keeps its data (logs, event records, rule store) beside its programs.
  export ORVA_APPDATA="${ORVA_APPDATA:-$DEMO/data}"
  mkdir -p "$ORVA_APPDATA"

  # The dialogs' data source: a SQLite file made from the schema once (an existing
  # database is kept), registered in the demo's own ODBC files.
  export ODBCSYSINI="${ODBCSYSINI:-$ORVA_APPDATA/odbc}"
  export ODBCINI="${ODBCINI:-$ODBCSYSINI/odbc.ini}"
  mkdir -p "$ODBCSYSINI"
  [ -f "$ODBCSYSINI/odbcinst.ini" ] || : > "$ODBCSYSINI/odbcinst.ini"
  "$DEMO/schema/orva-dbsetup" sqlite --database "$ORVA_APPDATA/orva.db" \
    --odbcini "$ODBCSYSINI/odbc.ini" --dsn orva
  sqlite3 "$ORVA_APPDATA/orva.db" < "$ROOT/scripts/demo-data.sql"
  orva_demo_check "$DEMO"
}

# The text-to-speech adapters the server of the program folder $1 speaks with, one
# path a line: as its module scan finds them, whatever [tts] dll says (that one is
# promptload's). Every ".oba" of the folder and its subfolders (not those whose name
# begins with ".", not htdocs and not the data folder; nothing that others may write)
# whose GetInfo reports kind 3.
orva_tts_adapters() {
  /usr/bin/python3 - "$1" <<'EOT' 2>/dev/null || true
import ctypes, os, stat, sys
data = os.environ.get("ORVA_APPDATA")
own = {os.path.realpath(data), os.path.realpath(os.path.join(data, "log"))} if data else set()
def others(st):
    return st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
def scan(folder, depth):
    if depth > 16:
        return
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for n in names:
        full = os.path.join(folder, n)
        try:
            lst = os.lstat(full)
        except OSError:
            continue
        if stat.S_ISDIR(lst.st_mode):
            if not (n.startswith(".") or n.lower() == "htdocs" or os.path.realpath(full) in own or others(lst)):
                scan(full, depth + 1)
            continue
        if "." not in n or n.rsplit(".", 1)[1].lower() != "oba":
            continue
        try:
            st = os.stat(full)
            if not stat.S_ISREG(st.st_mode) or others(st) or (stat.S_ISLNK(lst.st_mode) and others(lst)):
                continue
            info = ctypes.CDLL(full, mode=os.RTLD_NOW | os.RTLD_LOCAL).GetInfo
        except (OSError, AttributeError):
            continue
        info.restype = ctypes.c_char_p
        info.argtypes = [ctypes.POINTER(ctypes.c_int32)]
        kind = ctypes.c_int32(-1)
        info(ctypes.byref(kind))
        if kind.value == 3:
            print(full)
scan(sys.argv[1], 0)
EOT
}

# What the server would find only when a call, a fax or a page needs it.
orva_demo_check() {
  local profile="$1/orva.obp" sec root dll faxin tts a
  for sec in $(grep -io '^\[http[0-9][0-9]\]' "$profile" | tr -d '[]'); do
    root="$(orva_profile_get "$profile" "$sec" docroot "")"
    if [ -n "$root" ] && [ ! -d "$root" ]; then
      echo "warning: [$sec] docroot $root does not exist; its web server answers every page with 404" >&2
    fi
  done
  dll="$(orva_profile_get "$profile" tts dll "")"
  case "$dll" in "" | /*) ;; *) dll="$1/$dll" ;; esac
  # The server speaks with the adapters of its folder; only promptload uses [tts] dll.
  tts=""
  while IFS= read -r a; do
    case "$a" in "$1"/*) tts="${tts:+$tts }${a#"$1"/}" ;; esac
  done < <(orva_tts_adapters "$1")
  if [ -z "$tts" ]; then
    echo "warning: no text-to-speech adapter in $1; texts are not spoken" >&2
  fi
  if [ -n "$dll" ] && [ ! -f "$dll" ]; then
    echo "warning: [tts] dll $dll does not exist; promptload makes no prompts${tts:+ (the server speaks texts with $tts of its folder)}" >&2
  fi
  faxin="$(orva_profile_get "$profile" spool fax.in "")"
  if [ -n "$faxin" ] && { [ ! -d "$faxin" ] || [ ! -w "$faxin" ] || [ ! -x "$faxin" ]; }; then
    echo "warning: [spool] fax.in $faxin is not a folder this user can write; received faxes would be lost" >&2
  fi
}
