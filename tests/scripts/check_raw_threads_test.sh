#!/usr/bin/env bash
# The raw-thread check on small trees: base may hold the one raw thread, and thread ids, this_thread and prose
# pass; each way of starting a thread elsewhere fails with a line that names the file, the line and the call.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-raw-threads"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/base" "$work/t/src/lib" "$work/t/testing/server" "$work/t/tests/lib"
  printf '#include <thread>\nclass Thread { std::thread t_; };\n' > "$work/t/src/base/thread.h"
  cat > "$work/t/src/lib/good.cpp" <<'CPP'
#include <thread>
// A std::thread in a comment, /* std::jthread */ and "std::async" in a string.
std::thread::id owner = std::this_thread::get_id();
unsigned n = std::thread::hardware_concurrency();
base::Thread worker("lib-worker", [] {});
CPP
  # The suites drive the code under test with threads of their own.
  printf 'std::thread t([] {});\n' > "$work/t/tests/lib/lib_test.cpp"
}

make_tree
if ! out=$("$check" "$work/t"); then echo "FAIL: a tree without raw threads was refused: $out"; exit 1; fi

# $1: file, $2: the line added to it, $3: text the report must contain.
expect_refused() {
  make_tree
  mkdir -p "$(dirname "$work/t/$1")"
  printf '// a file\n%s\n' "$2" >> "$work/t/$1"
  if out=$("$check" "$work/t"); then echo "FAIL: $1: '$2' passed"; exit 1; fi
  if ! grep -qF "$3" <<<"$out"; then echo "FAIL: report for '$2' lacks '$3': $out"; exit 1; fi
}

expect_refused src/lib/pool.h '  std::thread worker_;' "src/lib/pool.h:2: raw std::thread; threads come from base::Thread"
expect_refused src/lib/good.cpp 'std::vector<std::thread> closers;' "src/lib/good.cpp:7: raw std::thread;"
expect_refused src/lib/a.cpp 'std::jthread reporter([] {});' "src/lib/a.cpp:2: raw std::jthread;"
expect_refused cmd/main.cpp 'auto f = std::async(std::launch::async, [] {});' "cmd/main.cpp:2: raw std::async;"
expect_refused testing/server/net.cpp 'pthread_create(&t, nullptr, run, nullptr);' "testing/server/net.cpp:2: raw pthread_create;"
echo "check-raw-threads: all cases behave"
