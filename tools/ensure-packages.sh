#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages named on the command line that are missing:
# all of them in one apt-get run, saying which, through sudo when not run as
# root, with apt-get's and dpkg's own output kept back (shown only when the
# install fails). When it cannot install (no apt-get, not root and no sudo,
# or sudo refuses) it says so once, prints the whole command to run as
# root, and fails.
#
#   tools/ensure-packages.sh PACKAGE...
set -uo pipefail

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

command_line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
cannot() {
  echo "vaivel: cannot install the missing Debian packages ($1); run as root:" >&2
  echo "  $command_line" >&2
  exit 1
}

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  cannot "no apt-get here: not a Debian system?"
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || cannot "not root, and no sudo"
  sudo=(sudo)
fi

if [ ${#sudo[@]} -ne 0 ] && ! sudo -v; then
  cannot "not root, and sudo refused"
fi
log=$(mktemp "${TMPDIR:-/tmp}/vaivel-apt.XXXXXX") || cannot "no room for a log file"
trap 'rm -f "$log"' EXIT
echo "vaivel: installing missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -qq >"$log" 2>&1 ||
   ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  tail -n 20 "$log" >&2
  cannot "apt-get failed, its last lines above"
fi
