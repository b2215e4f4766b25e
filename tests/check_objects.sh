#!/usr/bin/env bash
# The deliverable objects are relocatable ELF objects that define the classes
# of their modules: User for client.o, Server for server.o. server.o is
# combined from the server subsystem's modules, so it must also define a
# function of each of the others: the administrators' commands, the program
# entry, the login checks and the core's side of the front ends.
set -euo pipefail
dir=$1
check() {
  local obj=$1 class=$2
  shift 2
  [ "$(od -An -tx1 -j16 -N2 "$obj" | tr -d ' \n')" = 0100 ] ||
    { echo "FAIL: $obj is not a relocatable object (ELF type ET_REL)"; exit 1; }
  local symbols
  symbols=$(nm -C --defined-only "$obj")
  grep -q " T ${class}::" <<<"$symbols" ||
    { echo "FAIL: $obj defines no member function of $class"; exit 1; }
  local fn
  for fn in "$@"; do
    grep -qF " T ${fn}(" <<<"$symbols" || { echo "FAIL: $obj does not define $fn"; exit 1; }
  done
  echo "ok: $obj is relocatable and defines $class${*:+ and $*}"
}
check "$dir/client.o" User
check "$dir/server.o" Server run_admin_command server_main login::check_login Fronts::take
