#!/usr/bin/env bash
# The cost of the note history: a sync in which every one of 2,000 notes changed (each
# with one attachment, kept once and lent from the new record), with the history on and
# off, from the same database. Prints wall and CPU time and how much the database file and
# the pages in use grew; the difference between the two lines is what the history costs.
#   bench/history_bench.sh [build dir]   (needs varnholt and varnholt_fake_service built;
#                                         RelWithDebInfo or Release gives real figures)
# NOTES=<n> changes the note count, ATTACHMENT_BYTES=<n> the size of each attachment.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_require varnholt tests/fake_service/varnholt-fake-service
NOTES=${NOTES:-2000}
ATTACHMENT_BYTES=${ATTACHMENT_BYTES:-20000}

# "<file bytes> <bytes in pages in use>" of database $1.
database_bytes() {
  python3 - "$1" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
pages, free, size = (db.execute(f"PRAGMA {p}").fetchone()[0] for p in ("page_count", "freelist_count", "page_size"))
print(os.path.getsize(sys.argv[1]), (pages - free) * size)
PY
}

bench_describe
bench_start_service --notes "$NOTES" --attachments-per-note 1 --attachment-bytes "$ATTACHMENT_BYTES" \
  --linked-notebooks 0 --trash 0 --tasks 0
base="$BENCH_WORK/base.db"
bench_new_database "$base"
"$BUILD/varnholt" -q sync --database "$base"

# Every note of the account gets new text (its attachment stays).
python3 - "$BENCH_SERVICE_URL" <<'PY'
import json, sys, urllib.request
url = sys.argv[1]
def call(method, path, body=None):
    request = urllib.request.Request(url + path, data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"}, method=method)
    return json.load(urllib.request.urlopen(request))
for note in call("GET", "/__control/account?content=0")["notes"]:
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM " \
           "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note><div>changed " + note["guid"] + "</div></en-note>"
    call("POST", "/__control/notes/" + note["guid"], {"content": text})
PY

echo "$NOTES notes of about $((ATTACHMENT_BYTES / 1000)) kB changed, one sync:"
printf '%-8s %9s %9s %16s %16s %10s\n' history "wall (s)" "CPU (s)" "file growth (MB)" "in use (MB)" "versions"
for state in off on; do
  db="$BENCH_WORK/$state.db"
  cp "$base" "$db"
  "$BUILD/varnholt" -q manage history "--$state" --database "$db"
  read -r file_before used_before < <(database_bytes "$db")
  read -r wall cpu _ _ < <(bench_measure "$BUILD/varnholt" -q sync --database "$db")
  read -r file_after used_after < <(database_bytes "$db")
  versions=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM note_history").fetchone()[0])' "$db")
  awk -v s="$state" -v w="$wall" -v c="$cpu" -v fb="$file_before" -v fa="$file_after" -v ub="$used_before" \
    -v ua="$used_after" -v v="$versions" 'BEGIN {
    printf "%-8s %9.2f %9.2f %16.2f %16.2f %10d\n", s, w, c, (fa - fb) / 1e6, (ua - ub) / 1e6, v
  }'
done
