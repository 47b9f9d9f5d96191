#!/usr/bin/env bash
# Fails when an #include "..." under src/ crosses the allowed directions between the layers:
#
#   core  <-  db, clients/httpclient  <-  http, platform, clients/*  <-  services  <-  app
#
# A folder may include its own files and those of the layers to its left, with these limits:
# a client (other than httpclient) knows no other client and no database; a slice of services/
# reaches another slice only through that slice's headers other than *_store.h and *_handlers.h.
set -euo pipefail
set -f  # the rules below are patterns, not file names
cd "$(dirname "$0")/.."

# The folders a folder may include from (besides its own).
allowed() {
  case $1 in
    core) echo "" ;;
    db) echo "core" ;;
    clients/httpclient) echo "core" ;;
    http) echo "core db clients/httpclient" ;;
    platform) echo "core db clients/httpclient" ;;
    clients/*) echo "core clients/httpclient" ;;
    services/*) echo "core db clients/* http platform services/*" ;;
    app) echo "*" ;;
    *) echo "?" ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(dirname "${file#src/}")
  rules=$(allowed "$from")
  if [ "$rules" = "?" ]; then
    echo "$file: folder $from has no layer in scripts/check-layers.sh"
    status=1
    continue
  fi
  while IFS=: read -r line include; do
    [ -n "$include" ] || continue
    to=$(dirname "$include")
    [ "$to" = "$from" ] && continue
    ok=0
    for rule in $rules; do
      # shellcheck disable=SC2053
      if [[ $to == $rule ]]; then ok=1; break; fi
    done
    why="$from may not depend on $to"
    if [ $ok = 1 ] && [[ $from == services/* && $to == services/* ]]; then
      case $include in
        *_store.h | *_handlers.h) ok=0 why="another slice's store and handlers are its own" ;;
      esac
    fi
    if [ $ok = 0 ]; then
      echo "$file:$line: includes \"$include\" ($why)"
      status=1
    fi
  done < <(grep -n -o -E '^#include "[^"]+"' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)"$/\1:\2/')
done < <(find src -name '*.h' -o -name '*.cpp' | sort)

if [ $status != 0 ]; then
  echo "include layering violated (see scripts/check-layers.sh)" >&2
fi
exit $status
