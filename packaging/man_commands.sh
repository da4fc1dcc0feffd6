#!/usr/bin/env bash
# Writes a help2man include file whose COMMANDS section holds each command's --help, so
# that the manual page lists every command's options, not only the global ones.
# Usage: man_commands.sh <varnholt program> <output file>
set -euo pipefail
program=$1
output=$2
{
  echo "[COMMANDS]"
  for command in init-db sync export reauth "manage check" "manage list" "manage ping"; do
    echo ".SS \"varnholt $command\""
    echo ".nf"
    # Backslashes printed as \e and every line started with \& so that no text acts as a request.
    # shellcheck disable=SC2086  # the command's words are separate arguments
    "$program" $command --help | sed -e 's/\\/\\e/g' -e 's/^/\\\&/'
    echo ".fi"
  done
} >"$output"
