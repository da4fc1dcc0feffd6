#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: when everything is installed it only checks and returns.
set -euo pipefail

PACKAGES=(
  cmake g++ make ninja-build pkg-config ccache
  thrift-compiler libthrift-dev libboost-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates curl
  libsqlite3-dev sqlite3 liblzma-dev xz-utils
  libcli11-dev nlohmann-json3-dev libpcre2-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  media-types libxml2-utils tinyproxy python3 time tzdata
  chromium nodejs
  zlib1g-dev libjpeg62-turbo-dev cmark-gfm python3-yaml
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth
  help2man lintian desktop-file-utils appstream dpkg-dev file man-db bash-completion
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# The browser tests install playwright-core with npm; some nodejs builds ship npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
