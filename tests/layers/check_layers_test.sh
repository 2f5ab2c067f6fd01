#!/usr/bin/env bash
# The layering check passes on this tree and fails on a planted upward include.
set -euo pipefail
root="$1"
check="$root/tools/check_layers.py"
python3 "$check" "$root"

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/tools" "$tree/app/storage" "$tree/app/server" "$tree/app/ui" "$tree/host"
cp "$root/tools/layers.txt" "$tree/tools/"
echo '#pragma once' >"$tree/app/ui/screen.h"
echo '#pragma once' >"$tree/app/server/api.h"
echo '#pragma once' >"$tree/host/window.h"
printf '#include "storage/vault.h"\n' >"$tree/app/server/api.cpp"
echo '#pragma once' >"$tree/app/storage/vault.h"

expect() {  # expect <0|1> <what must be printed or empty>
  set +e
  out="$(python3 "$check" "$tree")"
  rc=$?
  set -e
  if [[ $rc != "$1" || ( -n "$2" && "$out" != *"$2"* ) ]]; then
    echo "expected rc $1 and '$2', got rc $rc:"; echo "$out"; exit 1
  fi
}
expect 0 ""                                   # a downward include is fine
printf '#include <vector>\n#include "ui/screen.h"\n' >"$tree/app/storage/vault.cpp"
expect 1 "app/storage/vault.cpp:2: layer storage includes app/ui/screen.h of layer ui"
printf '#include "server/api.h"\n' >"$tree/app/storage/vault.cpp"
expect 1 "layer storage includes app/server/api.h of layer server"
printf '#include "host/window.h"\n' >"$tree/app/storage/vault.cpp"
printf '#include "host/window.h"\n' >"$tree/app/ui/screen.cpp"
expect 1 "app/ui/screen.cpp:1: layer ui includes host/window.h of layer host"
echo "layering check: passes on the tree, fails on planted includes"
