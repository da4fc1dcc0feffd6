# Shell shared by the benchmarks; source it after setting BUILD (an absolute build dir).
# A benchmark measures the build it is given: it never configures or builds it.

# Exits with a hint unless every named binary (relative to $BUILD) is there.
bench_require() {
  local missing=()
  local binary
  for binary in "$@"; do
    [ -x "$BUILD/$binary" ] || missing+=("$binary")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing in $BUILD: ${missing[*]}" >&2
    echo "build them first, for example: cmake --build $BUILD -j2 --target varnholt varnholt_fake_service ..." >&2
    exit 2
  fi
}

# "<build dir> (<build type>), <cores> cores, load average <1, 5, 15 minutes>"
bench_describe() {
  local type
  type=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2)
  echo "Build: $BUILD (${type:-unknown}), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

BENCH_WORK=$(mktemp -d)
BENCH_SERVICE_PID=""
bench_stop_service() {
  if [ -n "$BENCH_SERVICE_PID" ] && kill -0 "$BENCH_SERVICE_PID" 2>/dev/null; then
    kill "$BENCH_SERVICE_PID" 2>/dev/null || true
    wait "$BENCH_SERVICE_PID" 2>/dev/null || true
  fi
  BENCH_SERVICE_PID=""
}
bench_cleanup() {
  bench_stop_service
  rm -rf "$BENCH_WORK"
}
trap bench_cleanup EXIT

# Starts the fake service with the given options (after --tls: over HTTPS with fresh test
# certificates, the program trusting their CA alone) and exports VARNHOLT_SERVICE_URL.
bench_start_service() {
  bench_stop_service
  local tls=0
  if [ "${1:-}" = --tls ]; then
    tls=1
    shift
  fi
  local service="$BUILD/tests/fake_service/varnholt-fake-service"
  local scheme=http
  local args=(--host 127.0.0.1 --port 0 --port-file "$BENCH_WORK/port")
  unset VARNHOLT_CA_BUNDLE
  if [ "$tls" = 1 ]; then
    mkdir -p "$BENCH_WORK/certs"
    "$service" --make-test-certs "$BENCH_WORK/certs"
    args+=(--tls-cert "$BENCH_WORK/certs/server.pem" --tls-key "$BENCH_WORK/certs/server.key")
    export VARNHOLT_CA_BUNDLE="$BENCH_WORK/certs/ca.pem"
    scheme=https
  fi
  rm -f "$BENCH_WORK/port"
  "$service" "${args[@]}" "$@" >"$BENCH_WORK/service.log" 2>&1 &
  BENCH_SERVICE_PID=$!
  for _ in $(seq 1 300); do
    [ -s "$BENCH_WORK/port" ] && break
    sleep 0.1
  done
  [ -s "$BENCH_WORK/port" ] || { cat "$BENCH_WORK/service.log" >&2; exit 1; }
  export VARNHOLT_SERVICE_URL="$scheme://127.0.0.1:$(cat "$BENCH_WORK/port")"
}

# A control call to the running service: bench_control METHOD PATH [JSON]; prints the answer.
bench_control() {
  python3 - "$VARNHOLT_SERVICE_URL" "$1" "$2" "${3:-}" "${VARNHOLT_CA_BUNDLE:-}" <<'PY'
import ssl, sys, urllib.request
url, method, path, body, ca = sys.argv[1:6]
context = ssl.create_default_context(cafile=ca) if ca else None
request = urllib.request.Request(url + path, data=body.encode() if body else None,
                                 headers={"Content-Type": "application/json"}, method=method)
print(urllib.request.urlopen(request, context=context).read().decode())
PY
}

# A fresh token of the service's main user.
bench_token() {
  bench_control POST /__control/token '{}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}

# Creates the database `$1` for the service's main user.
bench_new_database() {
  rm -f "$1"
  "$BUILD/varnholt" -q init-db --database "$1" --token "$(bench_token)"
}

# The CPU seconds the running service has used so far (it shares this machine's cores).
bench_service_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / hz }' "/proc/$BENCH_SERVICE_PID/stat"
}

# Runs a command under /usr/bin/time -v; prints "<wall seconds> <CPU seconds> <peak KB> <exit status>".
# With BENCH_MAY_FAIL unset, a failing command ends the benchmark with its output.
bench_measure() {
  local status=0
  /usr/bin/time -v -o "$BENCH_WORK/time.txt" "$@" >"$BENCH_WORK/output.txt" 2>&1 || status=$?
  if [ "$status" != 0 ] && [ -z "${BENCH_MAY_FAIL:-}" ]; then
    echo "command failed ($status): $*" >&2
    tail -5 "$BENCH_WORK/output.txt" >&2
    exit 1
  fi
  awk -v status="$status" -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, part, ":"); wall = n == 3 ? part[1] * 3600 + part[2] * 60 + part[3] : part[1] * 60 + part[2] }
    /User time|System time/ { cpu += $2 }
    /Maximum resident set size/ { peak = $2 }
    END { printf "%.2f %.2f %d %d\n", wall, cpu, peak, status }' "$BENCH_WORK/time.txt"
}
