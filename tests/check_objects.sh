#!/usr/bin/env bash
# The deliverable objects are relocatable ELF objects that define the classes
# of their modules: User for client.o, Server for server.o.
set -euo pipefail
dir=$1
check() {
  local obj=$1 class=$2
  [ "$(od -An -tx1 -j16 -N2 "$obj" | tr -d ' \n')" = 0100 ] ||
    { echo "FAIL: $obj is not a relocatable object (ELF type ET_REL)"; exit 1; }
  local symbols
  symbols=$(nm -C --defined-only "$obj")
  grep -q " T ${class}::" <<<"$symbols" ||
    { echo "FAIL: $obj defines no member function of $class"; exit 1; }
  echo "ok: $obj is relocatable and defines $class"
}
check "$dir/client.o" User
check "$dir/server.o" Server
