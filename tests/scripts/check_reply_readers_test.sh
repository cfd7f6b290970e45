#!/usr/bin/env bash
# The reply-reader check on small trees: the non-throwing forms, prose and other layers pass; each throwing
# call in a reading folder fails with a line that names the file, the line and the form to use instead.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-reply-readers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

reader=src/quarn-driver/driver/operation/reply.cpp

make_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/$(dirname "$reader")" "$work/t/src/quarn-driver/bsoncore"
  cat > "$work/t/$reader" <<'CPP'
// Reads v.Int32() never: e.Value() would throw.
base::Status read(const bsoncore::Element& e) {
  KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
  std::optional<int32_t> n = v.Int32OK();
  std::string text = "doc.Index(0) in a string";
  auto t = oid.Time();  // not a BSON accessor
  return nullptr;
}
CPP
  # The byte layer defines the accessors and may use them.
  echo 'int32_t f(const Value& v) { return v.Int32(); }' > "$work/t/src/quarn-driver/bsoncore/bsoncore.cpp"
}

make_tree
if ! out=$("$check" "$work/t"); then echo "FAIL: a tree without throwing accessors was refused: $out"; exit 1; fi

# $1: folder of the reading file, $2: the line added to it, $3: text the report must contain.
expect_refused() {
  make_tree
  local file="$work/t/$1/added.cpp"
  mkdir -p "$(dirname "$file")"
  printf '%s\n%s\n' '// a reader' "$2" > "$file"
  if out=$("$check" "$work/t"); then echo "FAIL: $1: '$2' passed"; exit 1; fi
  if ! grep -qF "$3" <<<"$out"; then echo "FAIL: report for '$2' lacks '$3': $out"; exit 1; fi
}

expect_refused src/quarn-driver/driver/topology 'int32_t n = v.Int32();' "src/quarn-driver/driver/topology/added.cpp:2: throwing accessor Int32(); use Int32OK()"
expect_refused src/quarn-driver/description 'auto v = e->Value();' "throwing accessor Value(); use ValueErr()"
expect_refused src/quarnlib/quarn/buildinfo 'auto first = arr.Index(0);' "throwing accessor Index(); use IndexErr()"
expect_refused src/kelvane/core/errors 'std::string k = e.Key(); /* the key */' "throwing accessor Key(); use KeyErr()"
expect_refused testing/quarnsim/commands 'auto d = v . Document ( );' "throwing accessor Document(); use DocumentOK()"
expect_refused src/quarn-driver/driver/auth 'auto s = v.StringValue(); // safe enough' "throwing accessor StringValue()"
expect_refused src/quarn-driver/bsoncore '(void)AppendDocumentEnd(doc, idx);' "src/quarn-driver/bsoncore/added.cpp:2: discarded AppendDocumentEnd; close with CloseDocument()"
expect_refused testing/quarnsim/server '(void) bsoncore::AppendArrayEnd(dst, arr);' "discarded AppendArrayEnd; close with CloseArray()"
echo "check-reply-readers: all cases behave"
