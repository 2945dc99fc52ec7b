#!/usr/bin/env bash
# Stages a demo program folder for a benchmark's --real mode and runs its server in it.
#   realstage.sh DEMO STAGE CPUS
# Copies the staged programs STAGE into DEMO and prepares it as scripts/run does (the
# demo's profile, rules, web space and data source; ports from ORVA_PORT_*, data
# folder from ORVA_APPDATA), then replaces itself with the server, pinned with taskset
# to CPUS ("all": not pinned), so the benchmark's child is the server itself.
# BENCH_REAL_SQL, when set, runs on the demo's database first (an account of the
# benchmark's senders, say); BENCH_REAL_NOQUEUE=1 switches the fax queue's rule off,
# so faxes the benchmark queues are not dialled while it measures.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

demo="$1" stage="$2" cpus="$3"
orva_demo_install "$demo" "$stage"
orva_demo_prepare "$demo"
# No mail sink: the spooler stays off, as scripts/run leaves it without one.
sed -i '/^\[smtp\]/,/^\[/ s/^online=.*/online=no/' "$demo/orva.obp"
if [ -n "${BENCH_REAL_SQL:-}" ]; then
  sqlite3 "$ORVA_APPDATA/orva.db" "$BENCH_REAL_SQL"
fi
if [ "${BENCH_REAL_NOQUEUE:-0}" = 1 ]; then
  # The rule named "ORVABOX Faxwarteschlange": its flags without the switched-on bit.
  awk '/^[ \t]*\[/ { rule = 0 } /^name=ORVABOX Faxwarteschlange/ { rule = 1 }
       rule && /^flags=/ { v = substr($0, 7) + 0; if (int(v / 256) % 2) v -= 256; $0 = "flags=" v } { print }' \
    "$demo/orva.obp" > "$demo/orva.obp.new"
  chmod go-rwx "$demo/orva.obp.new"
  mv -f "$demo/orva.obp.new" "$demo/orva.obp"
fi
cd "$demo" || exit 1
if [ "$cpus" = all ]; then
  exec ./orva +r
fi
exec taskset -c "$cpus" ./orva +r
