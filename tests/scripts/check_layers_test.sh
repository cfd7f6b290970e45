#!/usr/bin/env bash
# The layer check on small trees: a tree that keeps the order passes, and each kind of wrong include fails
# with a line that names it. Run by ctest; the check on the real tree is its own ctest entry.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-layers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/docs"
  cp "$repo/docs/architecture.md" "$work/t/docs/"
  for f in src/base/low.h src/kelvane/core/logger/logger.h src/quarn-driver/driver/op.h \
           src/quarn-driver/driver/wiremessage/wire.h testing/support/helper.h testing/quarnsim/server.h; do
    mkdir -p "$work/t/$(dirname "$f")"
    : > "$work/t/$f"
  done
  echo '#include "base/low.h"' > "$work/t/src/kelvane/core/logger/logger.h"
  echo '#include "quarn-driver/driver/wiremessage/wire.h"' > "$work/t/testing/quarnsim/server.h"
  echo '#include "kelvane/core/logger/logger.h"' > "$work/t/testing/support/helper.h"
}

expect_pass() {
  if ! out=$("$check" "$work/t"); then echo "FAIL: a tree in order was refused: $out"; exit 1; fi
}

# $1: file, $2: include to add, $3: text the report must contain.
expect_refused() {
  make_tree
  echo "#include \"$2\"" >> "$work/t/$1"
  if out=$("$check" "$work/t"); then echo "FAIL: $1 including $2 passed"; exit 1; fi
  if ! grep -qF "$3" <<<"$out"; then echo "FAIL: report for $1 -> $2 lacks '$3': $out"; exit 1; fi
}

make_tree
expect_pass
expect_refused src/base/low.h kelvane/core/logger/logger.h "src/base/low.h: base may not include kelvane/core/logger/logger.h"
expect_refused src/kelvane/core/logger/logger.h testing/support/helper.h "may not include testing/support/helper.h"
expect_refused testing/quarnsim/server.h quarn-driver/driver/op.h "quarnsim may not include quarn-driver/driver/op.h"
expect_refused src/kelvane/core/logger/logger.h quarn-driver/driver/op.h "src/kelvane/core/logger may not include quarn-driver/driver/op.h (fenced off from src/quarn-driver/driver)"
echo "check-layers: all cases behave"
