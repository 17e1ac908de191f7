#!/bin/sh
# Programs and debugs the LPC1769 board through a CMSIS-DAP probe with
# OpenOCD (make flash, make debug).
#
#   tools/board.sh flash [--dry-run] [--image FILE]
#       writes the checksummed flash image (default build/lpc1769/vaivel.bin)
#       from address 0, verifies it against the file, and resets the board.
#   tools/board.sh debug [--dry-run] [--elf FILE] [--port N]
#       starts OpenOCD as a GDB server on port N (default 3333) and
#       gdb-multiarch on the linked image (default build/lpc1769/vaivel.elf),
#       attached and halted at reset; OpenOCD ends with the debugger.
#
# --dry-run prints the commands, one a line, and runs nothing. The image's
# path reaches OpenOCD inside a Tcl command, braced so that nothing in it
# is substituted; a path holding a brace, a backslash or a control
# character is refused.
set -u
program=board.sh
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
usage: board.sh flash [--dry-run] [--image FILE]
       board.sh debug [--dry-run] [--elf FILE] [--port N]

Programs or debugs the LPC1769 board through a CMSIS-DAP probe with OpenOCD
(interface/cmsis-dap.cfg, target/lpc17xx.cfg).

  flash           write the checksummed image from address 0, verify it,
                  reset the board
  debug           OpenOCD as a GDB server and gdb-multiarch on the ELF,
                  halted at reset; OpenOCD ends with the debugger

options:
      --dry-run     print the commands, run nothing
      --image FILE  the image to program (default build/lpc1769/vaivel.bin)
      --elf FILE    the image to debug (default build/lpc1769/vaivel.elf)
      --port N      the GDB server's port (default 3333)
  -h, --help        this text
      --version     the program's version (project version and commit)

exit status: 0 done; 1 OpenOCD or the debugger failed, or the image is
not there (make firmware builds it); 2 bad arguments.
USAGE
}

fail() {
  echo "$program: $1" >&2
  echo "($program --help shows the options)" >&2
  exit 2
}

# One word of a command as a shell would need it written.
quote() {
  case $1 in
    *[!A-Za-z0-9_./:=+-]*|'') printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
    *) printf '%s' "$1" ;;
  esac
}

show() {
  first=1
  for word in "$@"; do
    [ $first -eq 1 ] || printf ' '
    quote "$word"
    first=0
  done
  printf '\n'
}

action=""
dry_run=0
image=build/lpc1769/vaivel.bin
elf=build/lpc1769/vaivel.elf
port=3333
while [ $# -gt 0 ]; do
  arg=$1
  shift
  joined=0
  case $arg in
    --*=*) value=${arg#*=}; arg=${arg%%=*}; joined=1 ;;
  esac
  case $arg in
    -h|--help|--version|--dry-run)
      [ $joined -eq 0 ] || fail "$arg takes no value ('$arg=$value')" ;;
    --image|--elf|--port)
      if [ $joined -eq 0 ]; then
        [ $# -ge 1 ] || fail "$arg needs a value"
        value=$1
        shift
      fi
      [ -n "$value" ] || fail "$arg needs a value" ;;
  esac
  case $arg in
    -h|--help) usage; exit 0 ;;
    --version)
      version=$(sed -n 's/^project(vaivel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
      commit=$(git -C "$root" describe --tags --always --dirty --abbrev=10 2>/dev/null || echo unknown)
      echo "$program (vaivel) ${version:-unknown}, commit $commit"; exit 0 ;;
    --dry-run) dry_run=1 ;;
    --image) image=$value ;;
    --elf) elf=$value ;;
    --port) port=$value ;;
    -?*) fail "unknown option '$arg'" ;;
    *)
      [ -z "$action" ] || fail "one action only ('$action' and '$arg')"
      case $arg in
        flash|debug) action=$arg ;;
        *) fail "unknown action '$arg' (flash or debug)" ;;
      esac ;;
  esac
done
[ -n "$action" ] || fail "needs the action: flash or debug"
case $port in
  ''|*[!0-9]*) fail "--port: '$port' is not a port number from 1 to 65535" ;;
esac
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] 2>/dev/null || fail "--port: '$port' is not a port number from 1 to 65535"

probe="-f interface/cmsis-dap.cfg -f target/lpc17xx.cfg"

if [ "$action" = flash ]; then
  case $image in
    *[{}\\]*|*[[:cntrl:]]*) fail "--image: '$image' holds a brace, a backslash or a control character" ;;
  esac
  if [ $dry_run -eq 0 ] && [ ! -f "$image" ]; then
    echo "$program: there is no image $image (make firmware builds it)" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  set -- openocd $probe -c "program {$image} 0x00000000 verify reset exit"
  if [ $dry_run -eq 1 ]; then
    show "$@"
    exit 0
  fi
  "$@" || { echo "$program: programming failed (OpenOCD status $?)" >&2; exit 1; }
  exit 0
fi

if [ $dry_run -eq 0 ] && [ ! -f "$elf" ]; then
  echo "$program: there is no image $elf (make firmware builds it)" >&2
  exit 1
fi
# shellcheck disable=SC2086
set -- openocd $probe -c "gdb_port $port" -c "telnet_port disabled" -c "tcl_port disabled"
if [ $dry_run -eq 1 ]; then
  show "$@"
  show gdb-multiarch -q "$elf" -ex "target extended-remote localhost:$port" -ex "monitor reset halt"
  exit 0
fi
"$@" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT INT TERM
# The server listens once OpenOCD has found the probe; a debugger started
# earlier would find nobody there.
sleep 1
if ! kill -0 $server 2>/dev/null; then
  echo "$program: OpenOCD ended before the debugger could attach (is the probe connected?)" >&2
  exit 1
fi
gdb-multiarch -q "$elf" -ex "target extended-remote localhost:$port" -ex "monitor reset halt"
