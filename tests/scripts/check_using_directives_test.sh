#!/usr/bin/env bash
# The using-directive check on small trees: directives in function bodies, lambdas and a file's own namespace,
# and prose that only looks like one, pass; each directive at a namespace scope that other files share fails
# with a line that names the file, the line and the scope.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-using-directives"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/lib" "$work/t/tests/lib" "$work/t/src/quarn-driver/bsoncore"
  # Opened by two files: a shared namespace.
  printf 'namespace lib {\nint g();\n}  // namespace lib\n' > "$work/t/src/lib/lib.h"
  cat > "$work/t/tests/lib/good_test.cpp" <<'CPP'
#include <chrono>
#define BRACE {
namespace lib {
namespace {
// using namespace std; in a comment, and /* { */ an unbalanced brace in another
const char* text = "using namespace std; }";
const char* raw = R"x(} using namespace std; {)x";
const char quote = '}';
const long big = 1'000'000;
void f() {
  using namespace std::chrono_literals;
  auto later = [] {
    using namespace std::chrono;
    return seconds(1);
  };
}
auto lambda = [] { using namespace std::chrono; return hours(1); };
struct S {
  void g() { using namespace std; }
};
}  // namespace
}  // namespace lib

namespace lib::good_test {
namespace {
using namespace std::chrono_literals;
}  // namespace
}  // namespace lib::good_test
CPP
  # Headers are not held to it.
  printf 'namespace lib {\nusing namespace std;\n}  // namespace lib\n' > "$work/t/src/lib/util.h"
}

make_tree
if ! out=$("$check" "$work/t"); then echo "FAIL: a tree without shared using-directives was refused: $out"; exit 1; fi

# $1: the body of tests/lib/added.cpp, $2: text the report must contain.
expect_refused() {
  make_tree
  printf '%s\n' "$1" > "$work/t/tests/lib/added.cpp"
  if out=$("$check" "$work/t"); then echo "FAIL: '$1' passed"; exit 1; fi
  if ! grep -qF "$2" <<<"$out"; then echo "FAIL: report for '$1' lacks '$2': $out"; exit 1; fi
}

expect_refused 'using namespace std;' "tests/lib/added.cpp:1: using namespace std at namespace scope (the global namespace)"
expect_refused $'namespace {\nusing namespace std::chrono_literals;\n}' "added.cpp:2: using namespace std::chrono_literals at namespace scope (the global namespace)"
expect_refused $'namespace lib {\nnamespace {\nusing namespace std;\n}\n}' "added.cpp:3: using namespace std at namespace scope (lib)"
expect_refused $'namespace lib { using namespace std; }' "using namespace std at namespace scope (lib)"
expect_refused $'namespace lib {\nvoid f() { const char* s = R"(})"; }\nusing namespace std;\n}' "added.cpp:3: using namespace std at namespace scope (lib)"
expect_refused $'namespace lib::good_test {\nusing namespace std;\n}' "using namespace std at namespace scope (lib::good_test)"
expect_refused $'extern "C" {\nusing namespace std;\n}' "using namespace std at namespace scope (the global namespace)"
expect_refused $'int n = 0x1\'0;\nchar c = \'{\';\nusing namespace std;' "added.cpp:3: using namespace std at namespace scope"
expect_refused $'namespace lib {\ninline namespace v1 {\nusing  namespace\n  std::chrono;\n}\n}' "added.cpp:3: using namespace std::chrono at namespace scope (lib)"
# No folder is exempt: library sources are held to it like tests.
make_tree
printf 'using namespace std;\n' > "$work/t/src/quarn-driver/bsoncore/bsoncore.cpp"
if out=$("$check" "$work/t"); then echo "FAIL: a using-directive in a library source passed"; exit 1; fi
if ! grep -qF "src/quarn-driver/bsoncore/bsoncore.cpp:1: using namespace std" <<<"$out"; then
  echo "FAIL: report for the library source lacks its place: $out"; exit 1
fi

echo "check-using-directives: all cases behave"
