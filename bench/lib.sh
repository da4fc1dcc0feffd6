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
BENCH_PROXY_PID=""
# Ends the background process whose id is $1 (a child of this shell), if it still runs.
bench_stop_process() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
bench_stop_service() {
  bench_stop_proxy
  bench_stop_process "$BENCH_SERVICE_PID"
  BENCH_SERVICE_PID=""
}
bench_stop_proxy() {
  bench_stop_process "$BENCH_PROXY_PID"
  BENCH_PROXY_PID=""
}
bench_cleanup() {
  bench_stop_service
  rm -rf "$BENCH_WORK"
}
trap bench_cleanup EXIT

# Waits up to 30 s for a server started in the background to write its port into file $1;
# ends the benchmark with the server's log $2 when it does not.
bench_wait_for_port_file() {
  for _ in $(seq 1 300); do
    [ -s "$1" ] && return
    sleep 0.1
  done
  cat "$2" >&2
  exit 1
}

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
  bench_wait_for_port_file "$BENCH_WORK/port" "$BENCH_WORK/service.log"
  BENCH_SERVICE_URL="$scheme://127.0.0.1:$(cat "$BENCH_WORK/port")"
  export VARNHOLT_SERVICE_URL=$BENCH_SERVICE_URL
}

# A control call to the running service: bench_control METHOD PATH [JSON]; prints the answer.
bench_control() {
  python3 - "$BENCH_SERVICE_URL" "$1" "$2" "${3:-}" "${VARNHOLT_CA_BUNDLE:-}" <<'PY'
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

# The CPU seconds process $1 has used so far.
bench_process_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / hz }' "/proc/$1/stat"
}

# The CPU seconds the running service has used so far (it shares this machine's cores).
bench_service_cpu() {
  bench_process_cpu "$BENCH_SERVICE_PID"
}

# Starts bench/varnholt_bench_latency_proxy in front of the running service with a
# round-trip time of $1 ms; sets BENCH_PROXY_URL, the service's URL through it.
bench_start_proxy() {
  bench_stop_proxy
  rm -f "$BENCH_WORK/proxy-port"
  "$BUILD/bench/varnholt_bench_latency_proxy" "${BENCH_SERVICE_URL##*:}" "$1" "$BENCH_WORK/proxy-port" \
    >"$BENCH_WORK/proxy.log" 2>&1 &
  BENCH_PROXY_PID=$!
  bench_wait_for_port_file "$BENCH_WORK/proxy-port" "$BENCH_WORK/proxy.log"
  BENCH_PROXY_URL="${BENCH_SERVICE_URL%:*}:$(cat "$BENCH_WORK/proxy-port")"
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
