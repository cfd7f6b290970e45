#!/usr/bin/env bash
# The layer check on small trees: a tree that keeps the order passes, and each kind of wrong include fails
# with a line that names it. Run by ctest; the check on the real tree is its own ctest entry.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-layers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  local f dirs=() files=()
  rm -rf "$work/t"
  mkdir -p "$work/t/docs"
  cp "$repo/docs/architecture.md" "$work/t/docs/"
  for f in src/base/low.h src/kelvane/log/logger/logger.h src/quarn-driver/driver/op.h \
           src/quarn-driver/driver/wiremessage/wire.h testing/support/helper.h testing/quarnsim/server.h \
           src/quarn-driver/quarn/errors.h src/kelvane/log/labelederror/labelederror.h \
           src/kelvane/core/drivererror/driver_error.cpp src/kelvane/core/errors/classify.h \
           src/kelvane/access/handles.h src/kelvane/state/resume.h src/kelvane/prep/catalog.h \
           src/kelvane/copy/copier.h src/kelvane/replay/applier.h src/kelvane/rollover/cycle.h \
           src/kelvane/coordinator/phases.h \
           src/kelvane/api/server.h src/verifier/hasher.h; do
    dirs+=("$work/t/${f%/*}")
    files+=("$work/t/$f")
  done
  # One mkdir for all of them: the test makes this tree some thirty times, and a process per folder was most of
  # its run time.
  mkdir -p "${dirs[@]}"
  for f in "${files[@]}"; do : > "$f"; done
  echo '#include "base/low.h"' > "$work/t/src/kelvane/log/logger/logger.h"
  # The driver side of the core group may include the driver and the logger.
  printf '#include "quarn-driver/quarn/errors.h"\n#include "kelvane/log/logger/logger.h"\n' \
    > "$work/t/src/kelvane/core/errors/classify.h"
  echo '#include "quarn-driver/quarn/errors.h"' > "$work/t/src/kelvane/core/drivererror/driver_error.cpp"
  # The sync: each layer on the one below; copy and replay beside each other on preparation, the rollover cycle
  # on both; the coordinator wires the verifier, which stands on the access layer.
  echo '#include "kelvane/log/logger/logger.h"' > "$work/t/src/kelvane/access/handles.h"
  echo '#include "kelvane/access/handles.h"' > "$work/t/src/kelvane/state/resume.h"
  echo '#include "kelvane/state/resume.h"' > "$work/t/src/kelvane/prep/catalog.h"
  printf '#include "kelvane/state/resume.h"\n#include "kelvane/prep/catalog.h"\n' > "$work/t/src/kelvane/copy/copier.h"
  printf '#include "kelvane/state/resume.h"\n#include "kelvane/prep/catalog.h"\n' > "$work/t/src/kelvane/replay/applier.h"
  printf '#include "kelvane/copy/copier.h"\n#include "kelvane/replay/applier.h"\n' > "$work/t/src/kelvane/rollover/cycle.h"
  printf '#include "kelvane/rollover/cycle.h"\n#include "verifier/hasher.h"\n' > "$work/t/src/kelvane/coordinator/phases.h"
  echo '#include "kelvane/coordinator/phases.h"' > "$work/t/src/kelvane/api/server.h"
  echo '#include "kelvane/access/handles.h"' > "$work/t/src/verifier/hasher.h"
  # A library graph in order: the log library below the driver-side one, which links the driver.
  printf '%s\n' \
    "kelvane_base	src/base	src/base/low.cpp	" \
    "quarn_driver	src/quarn-driver/driver	src/quarn-driver/driver/op.cpp	kelvane_base" \
    "quarn_quarn	src/quarn-driver/quarn	src/quarn-driver/quarn/client.cpp	quarn_driver" \
    "quarnlib_uuid	src/quarnlib/uuid	src/quarnlib/uuid/uuid.cpp	kelvane_base" \
    "quarnlib_quarn	src/quarnlib/quarn	src/quarnlib/quarn/balancer.cpp	quarn_quarn" \
    "kelvane_log	src/kelvane/log	src/kelvane/log/logger/logger.cpp;src/kelvane/log/labelederror/labelederror.cpp	quarnlib_uuid;fmt::fmt" \
    "kelvane_core	src/kelvane/core	src/kelvane/core/errors/classify.cpp;src/kelvane/core/drivererror/driver_error.cpp	kelvane_log;quarnlib_quarn" \
    "kelvane_access	src/kelvane/access	src/kelvane/access/handles.cpp	kelvane_core" \
    "kelvane_state	src/kelvane/state	src/kelvane/state/resume.cpp	kelvane_access" \
    "kelvane_prep	src/kelvane/prep	src/kelvane/prep/catalog.cpp	kelvane_state" \
    "kelvane_copy	src/kelvane/copy	src/kelvane/copy/copier.cpp	kelvane_state;kelvane_prep" \
    "kelvane_replay	src/kelvane/replay	src/kelvane/replay/applier.cpp	kelvane_state;kelvane_prep" \
    "kelvane_rollover	src/kelvane/rollover	src/kelvane/rollover/cycle.cpp	kelvane_copy;kelvane_replay" \
    "verifier	src/verifier	src/verifier/hasher.cpp	kelvane_access" \
    "kelvane_coord	src/kelvane/coordinator	src/kelvane/coordinator/phases.cpp	kelvane_rollover;verifier" \
    "kelvane_api	src/kelvane/api	src/kelvane/api/server.cpp	kelvane_coord" \
    > "$work/t/graph.txt"
  echo '#include "quarn-driver/driver/wiremessage/wire.h"' > "$work/t/testing/quarnsim/server.h"
  echo '#include "kelvane/log/logger/logger.h"' > "$work/t/testing/support/helper.h"
}

expect_pass() {
  if ! out=$("$check" "$work/t" --links "$work/t/graph.txt"); then echo "FAIL: a tree in order was refused: $out"; exit 1; fi
}

# $1: library, $2: the link to add to it, $3: text the report must contain.
expect_link_refused() {
  make_tree
  sed -i "s/^\($1	.*\)\$/\1;$2/" "$work/t/graph.txt"
  if out=$("$check" "$work/t" --links "$work/t/graph.txt"); then echo "FAIL: $1 linking $2 passed"; exit 1; fi
  if ! grep -qF "$3" <<<"$out"; then echo "FAIL: report for $1 -> $2 lacks '$3': $out"; exit 1; fi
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
expect_refused src/base/low.h kelvane/log/logger/logger.h "src/base/low.h: base may not include kelvane/log/logger/logger.h"
expect_refused src/kelvane/log/logger/logger.h testing/support/helper.h "may not include testing/support/helper.h"
expect_refused testing/quarnsim/server.h quarn-driver/driver/op.h "quarnsim may not include quarn-driver/driver/op.h"
expect_refused src/kelvane/log/logger/logger.h quarn-driver/driver/op.h "src/kelvane/log/logger/logger.h: kelvane-log may not include quarn-driver/driver/op.h (fenced off from driver)"
expect_refused src/kelvane/log/labelederror/labelederror.h quarn-driver/quarn/errors.h "kelvane-log may not include quarn-driver/quarn/errors.h (fenced off from client-api)"
expect_refused src/kelvane/log/logger/logger.h kelvane/core/errors/classify.h "kelvane-log may not include kelvane/core/errors/classify.h (kelvane-core)"
# The log library may reach the driver through no chain of links; the shortest chain is named.
expect_link_refused kelvane_log quarnlib_quarn "library kelvane_log: kelvane-log may not link quarn_driver (fenced off from driver; linked through kelvane_log -> quarnlib_quarn -> quarn_quarn -> quarn_driver)"
expect_link_refused kelvane_log kelvane_core "kelvane-log may not link quarn_quarn (fenced off from client-api"
expect_link_refused quarnlib_uuid quarn_driver "library kelvane_log: kelvane-log may not link quarn_driver (fenced off from driver; linked through kelvane_log -> quarnlib_uuid -> quarn_driver)"
# A file named in the layer table is refused: a layer is made of folders.
make_tree
sed -i 's#^kelvane-core: src/kelvane/core$#kelvane-core: src/kelvane/core src/kelvane/log/logger/logger.h#' "$work/t/docs/architecture.md"
if out=$("$check" "$work/t"); then echo "FAIL: a file in the layer table passed"; exit 1; fi
if ! grep -qF "docs/architecture.md: layer kelvane-core names the file src/kelvane/log/logger/logger.h; a layer is made of folders" <<<"$out"; then
  echo "FAIL: report for a file in the layer table: $out"; exit 1
fi

# The sync's order on includes.
expect_refused src/verifier/hasher.h kelvane/state/resume.h "src/verifier/hasher.h: verifier may not include kelvane/state/resume.h (kelvane-state)"
expect_refused src/kelvane/copy/copier.h kelvane/coordinator/phases.h "kelvane-copy-replay may not include kelvane/coordinator/phases.h (kelvane-coordinator)"
# Copy and replay never include each other; preparation stands below both; the rollover cycle above both.
expect_refused src/kelvane/copy/copier.h kelvane/replay/applier.h "src/kelvane/copy/copier.h: src/kelvane/copy may not include kelvane/replay/applier.h (fenced off from src/kelvane/replay)"
expect_refused src/kelvane/replay/applier.h kelvane/copy/copier.h "src/kelvane/replay/applier.h: src/kelvane/replay may not include kelvane/copy/copier.h (fenced off from src/kelvane/copy)"
expect_refused src/kelvane/prep/catalog.h kelvane/replay/applier.h "src/kelvane/prep/catalog.h: kelvane-prep may not include kelvane/replay/applier.h (kelvane-copy-replay)"
expect_refused src/kelvane/prep/catalog.h kelvane/copy/copier.h "src/kelvane/prep/catalog.h: kelvane-prep may not include kelvane/copy/copier.h (kelvane-copy-replay)"
expect_refused src/kelvane/replay/applier.h kelvane/rollover/cycle.h "src/kelvane/replay/applier.h: kelvane-copy-replay may not include kelvane/rollover/cycle.h (kelvane-rollover)"
expect_refused src/kelvane/rollover/cycle.h kelvane/coordinator/phases.h "src/kelvane/rollover/cycle.h: kelvane-rollover may not include kelvane/coordinator/phases.h (kelvane-coordinator)"
expect_refused src/kelvane/access/handles.h kelvane/state/resume.h "kelvane-access may not include kelvane/state/resume.h (kelvane-state)"
# The sync's fences on links: copy and replay reach neither the coordinator nor the API, the verifier nothing of
# the sync above the access layer.
expect_link_refused kelvane_copy kelvane_coord "library kelvane_copy: src/kelvane/copy may not link kelvane_coord (fenced off from kelvane-coordinator; linked through kelvane_copy -> kelvane_coord)"
expect_link_refused kelvane_copy kelvane_api "library kelvane_copy: src/kelvane/copy may not link kelvane_api (fenced off from kelvane-api; linked through kelvane_copy -> kelvane_api)"
expect_link_refused kelvane_replay kelvane_coord "library kelvane_replay: src/kelvane/replay may not link kelvane_coord (fenced off from kelvane-coordinator; linked through kelvane_replay -> kelvane_coord)"
expect_link_refused kelvane_replay kelvane_api "library kelvane_replay: src/kelvane/replay may not link kelvane_api (fenced off from kelvane-api; linked through kelvane_replay -> kelvane_api)"
expect_link_refused verifier kelvane_state "library verifier: verifier may not link kelvane_state (fenced off from kelvane-state; linked through verifier -> kelvane_state)"
expect_link_refused verifier kelvane_prep "library verifier: verifier may not link kelvane_prep (fenced off from kelvane-prep; linked through verifier -> kelvane_prep)"
# Nor on links: copy and replay link neither each other nor the rollover cycle; preparation links neither.
expect_link_refused kelvane_copy kelvane_replay "library kelvane_copy: src/kelvane/copy may not link kelvane_replay (fenced off from src/kelvane/replay; linked through kelvane_copy -> kelvane_replay)"
expect_link_refused kelvane_replay kelvane_copy "library kelvane_replay: src/kelvane/replay may not link kelvane_copy (fenced off from src/kelvane/copy; linked through kelvane_replay -> kelvane_copy)"
expect_link_refused kelvane_prep kelvane_replay "library kelvane_prep: kelvane-prep may not link kelvane_replay (fenced off from kelvane-copy-replay; linked through kelvane_prep -> kelvane_replay)"
expect_link_refused kelvane_copy kelvane_rollover "library kelvane_copy: src/kelvane/copy may not link kelvane_rollover (fenced off from kelvane-rollover; linked through kelvane_copy -> kelvane_rollover)"
expect_link_refused verifier kelvane_coord "library verifier: verifier may not link kelvane_coord (fenced off from kelvane-coordinator; linked through verifier -> kelvane_coord)"
expect_link_refused verifier kelvane_api "library verifier: verifier may not link kelvane_api (fenced off from kelvane-api; linked through verifier -> kelvane_api)"
echo "check-layers: all cases behave"
