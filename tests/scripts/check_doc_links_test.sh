#!/usr/bin/env bash
# The documentation-link check on small trees: pages and sections named by code and by pages pass when they
# exist; a missing page or a missing section, named from code, a page or the README, fails with a line that
# names the file, the line and the name.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-doc-links"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/lib" "$work/t/cmd" "$work/t/docs"
  printf '# Running it\n\n## Live upgrade\n\n```sh\n# not a heading\n```\n' > "$work/t/docs/running.md"
  printf '# History\nSee [running](running.md#live-upgrade) and [this](#history).\n' > "$work/t/docs/history.md"
  printf 'See `docs/running.md`.\n' > "$work/t/README.md"
  cat > "$work/t/src/lib/a.cpp" <<'CPP'
// Explained in docs/history.md.
constexpr const char* kDocs = "docs/running.md#live-upgrade";
CPP
}

make_tree
if ! out=$("$check" "$work/t"); then echo "FAIL: a tree with every page was refused: $out"; exit 1; fi

# $1: file, $2: the line added to it, $3: text the report must contain.
expect_refused() {
  make_tree
  mkdir -p "$(dirname "$work/t/$1")"
  printf '%s\n' "$2" >> "$work/t/$1"
  if out=$("$check" "$work/t"); then echo "FAIL: $1: '$2' passed"; exit 1; fi
  if ! grep -qF "$3" <<<"$out"; then echo "FAIL: report for '$2' lacks '$3': $out"; exit 1; fi
}

expect_refused src/lib/a.cpp 'const char* k = "docs/missing.md";' "src/lib/a.cpp:3: docs/missing.md names a page that does not exist"
expect_refused cmd/main.cpp 'auto d = "docs/running.md#downgrading";' "cmd/main.cpp:1: docs/running.md#downgrading names a section that docs/running.md does not have"
expect_refused docs/history.md 'And [gone](gone.md).' "docs/history.md:3: docs/gone.md names a page that does not exist"
expect_refused docs/running.md 'See [x](history.md#not-there).' "docs/running.md:8: docs/history.md#not-there names a section"
expect_refused README.md 'Read `docs/absent.md`.' "README.md:2: docs/absent.md names a page that does not exist"
expect_refused docs/history.md 'A heading in a fence is none: [x](running.md#not-a-heading).' "names a section"
echo "check-doc-links: all cases behave"
