#!/usr/bin/env bash
# The raw-thread check on small trees: base may hold the one raw thread, and thread ids, this_thread and prose
# pass; each way of starting a thread elsewhere fails with a line that names the file, the line and the call.
# Likewise for raw locks (base and the test servers may hold them) and for clock reads in the sync and the
# verifier (the logger may read the wall clock).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-raw-threads"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/base" "$work/t/src/lib" "$work/t/testing/server" "$work/t/tests/lib"
  printf '#include <thread>\nclass Thread { std::thread t_; };\n' > "$work/t/src/base/thread.h"
  printf 'class Mutex { std::mutex mu_; };\nclass CondVar { std::condition_variable cv_; };\n' > "$work/t/src/base/mutex.h"
  mkdir -p "$work/t/src/kelvane/log/logger" "$work/t/src/kelvane/copy" "$work/t/src/driver"
  printf 'auto now = std::chrono::system_clock::now();\n' > "$work/t/src/kelvane/log/logger/logger.cpp"
  printf 'std::mutex stubMu;\n' > "$work/t/testing/server/stub.cpp"
  # Outside the sync and the verifier a clock read is not this check's business; a duration type is nobody's.
  printf 'auto t0 = std::chrono::steady_clock::now();\n' > "$work/t/src/driver/timer.cpp"
  cat > "$work/t/src/kelvane/copy/good.cpp" <<'CPP'
base::Mutex mu_;
std::chrono::steady_clock::time_point due;  // std::chrono::steady_clock::now() in a comment
base::TimePoint now = ctx.GetClock().Now();
auto stamp = entry.time(nullptr_t{});
CPP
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
expect_refused src/lib/queue.h '  std::mutex mu_;' "src/lib/queue.h:2: raw std::mutex; locks are base::Mutex"
expect_refused src/driver/q.h 'std::condition_variable cv;' "src/driver/q.h:2: raw std::condition_variable;"
expect_refused src/lib/r.h 'std::condition_variable_any cv;' "src/lib/r.h:2: raw std::condition_variable_any;"
expect_refused src/lib/s.h 'std::shared_mutex rw;' "src/lib/s.h:2: raw std::shared_mutex;"
expect_refused cmd/main.cpp 'static std::recursive_mutex m;' "cmd/main.cpp:2: raw std::recursive_mutex;"
expect_refused src/lib/t.h 'std::timed_mutex m;' "src/lib/t.h:2: raw std::timed_mutex;"
expect_refused src/kelvane/copy/p.cpp 'auto t = std::chrono::steady_clock::now();' "src/kelvane/copy/p.cpp:2: steady_clock::now uses the process clock"
expect_refused src/verifier/v.cpp 'const auto at = system_clock::now();' "src/verifier/v.cpp:2: system_clock::now uses the process clock"
expect_refused src/kelvane/api/w.cpp 'std::this_thread::sleep_for(backoff);' "src/kelvane/api/w.cpp:2: std::this_thread::sleep_for uses"
expect_refused src/kelvane/api/x.cpp 'time_t now = time(nullptr);' "src/kelvane/api/x.cpp:2: time() uses"
expect_refused src/verifier/y.cpp '  usleep(1000);' "src/verifier/y.cpp:2: usleep() uses"
echo "check-raw-threads: all cases behave"
