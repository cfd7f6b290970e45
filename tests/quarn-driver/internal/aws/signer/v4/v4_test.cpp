/*
 * Signs requests with fixed keys at a fixed time and compares each stage of AWS Signature Version
 * 4: the canonical request, the string to sign, and the headers written back to the request. A
 * static credential source feeds the signer, and small readers stand in for bodies that can seek,
 * cannot seek, know their length or fail. Most tests build a request, sign it through one helper
 * and then read both the result and the changed request, since signing rewrites its headers, host,
 * query and body. The later tests cover body digests and lengths, credential failures and signing
 * a request twice.
 */
#include "quarn-driver/internal/aws/signer/v4/v4.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quarn::internal::aws::signer::v4 {
namespace {

using credentials::Value;

// Gives the signer the same stored result on every call, keys or an error, so a test chooses
// between a signature and a credentials failure by what it passes in.
class StaticSource final : public credentials::ValueSource {
 public:
  explicit StaticSource(base::Result<Value> v) : v_(std::move(v)) {}
  base::Result<Value> GetWithContext(const base::Context&) override { return v_; }

 private:
  base::Result<Value> v_;
};

// The expected signatures depend on these keys together with signingTime(), so changing either
// breaks the published cases. The session token is empty; a case that needs one sets it on a copy.
const Value kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "StaticProvider"};

// 2015-08-30T12:36:00Z
Time signingTime() { return std::chrono::system_clock::from_time_t(1440938160); }

Signer signerWith(Value v) { return Signer(std::make_shared<StaticSource>(std::move(v))); }

// An in-memory body whose seek to one position can be made to fail.
class MemBody : public StringReadSeeker {
 public:
  using StringReadSeeker::StringReadSeeker;
  // Fails only for an absolute seek to exactly failSeekTo. Relative seeks still work, so reading
  // the current position succeeds and the failure hits the return to it. The default of -1 turns
  // this off.
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (failSeekTo >= 0 && whence == SEEK_SET && offset == failSeekTo) return base::NewError("seek failed");
    return StringReadSeeker::Seek(offset, whence);
  }
  int64_t failSeekTo = -1;
};

// Ends at once and offers neither a seek nor a length, the least a body can offer.
class PlainReader final : public base::Reader {
 public:
  base::IOResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
};

// Holds no bytes yet reports 42, so a 42 in a test can only have come from Len() and not from
// reading or seeking.
class LenReader final : public base::Reader, public Lener {
 public:
  base::IOResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
  int64_t Len() const override { return 42; }
};

// Without a newline rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
// For a canonical request the last line is the payload digest.
std::string lastLine(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

// Expected values from the published Signature Version 4 test suite (Apache License 2.0): the cases for
// plain GET and POST requests, queries, header names and values, session tokens and form bodies.
TEST(SignatureV4, PublishedTestCases) {
  const std::string token =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8"
      "YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE"
      "8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQw"
      "j2ICCR/oLxBA==";
  const std::string shortToken = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";
  // SHA-256 of no bytes, the payload line of each case that has no body.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // SHA-256 of "Param1=value1", the 13 bytes that the form cases send and announce in
  // Content-Length.
  const std::string form = "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e";
  // canonical is the whole canonical request, while stringToSignHash is just the last line of the
  // string to sign; the loop puts the fixed lines before it.
  struct Case {
    std::string name, method, rawQuery;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sessionToken;
    std::string canonical, stringToSignHash, signature;
  } cases[] = {
      {"get-vanilla",
       "GET",
       "",
       {},
       "",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key",
       "GET",
       "Param1=value1",
       {},
       "",
       "GET\n/\nParam1=value1\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       "1e24db194ed7d0eec2de28d7369675a243488e08526e8c1c73571282f7c517ab",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "Param2=value2&Param1=value1",
       {},
       "",
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\n" +
           empty,
       "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       "",
       "GET\n/\n-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           empty,
       "c30d4703d9f799439be92736156d47ccfb2d879ddf56f5befa6d1d6aab979177",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       "GET",
       "\xe1\x88\xb4=bar",
       {},
       "",
       "GET\n/\n%E1%88%B4=bar\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       "eb30c5bed55734080471a834cc727ae56beb50e5f39d1bff6d0d38cb192a7073",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-vanilla-with-session-token",
       "GET",
       "",
       {},
       shortToken,
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\nx-amz-security-token:" + shortToken +
           "\n\nhost;x-amz-date;x-amz-security-token\n" + empty,
       "067b36aa60031588cea4a4cde1f21215227a047690c72247f1d70b32fbbfad2b",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
      {"post-vanilla",
       "POST",
       "",
       {},
       "",
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query",
       "POST",
       "Param1=value1",
       {},
       "",
       "POST\n/\nParam1=value1\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       "9d659678c1756bb3113e2ce898845a0a79dbbc57b740555917687f1b3340fbbd",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort",
       "POST",
       "",
       {{"My-Header1", "value1"}},
       "",
       "POST\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nx-amz-date:20150830T123600Z\n\n"
       "host;my-header1;x-amz-date\n" +
           empty,
       "9368318c2967cf6de74404b30c65a91e8f6253e0a8659d6d5319f1a812f87d65",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case",
       "POST",
       "",
       {{"My-Header1", "VALUE1"}},
       "",
       "POST\n/\n\nhost:example.amazonaws.com\nmy-header1:VALUE1\nx-amz-date:20150830T123600Z\n\n"
       "host;my-header1;x-amz-date\n" +
           empty,
       "d51ced243e649e3de6ef63afbbdcbca03131a21a7103a1583706a64618606a93",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-sts-header-before",
       "POST",
       "",
       {},
       token,
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\nx-amz-security-token:" + token +
           "\n\nhost;x-amz-date;x-amz-security-token\n" + empty,
       "c237e1b440d4c63c32ca95b5b99481081cb7b13c7e40434868e71567c1a882f6",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {"post-x-www-form-urlencoded",
       "POST",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", "13"},
        {"X-Amz-Content-Sha256", form}},
       "",
       "POST\n/\n\ncontent-length:13\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
       "x-amz-content-sha256:" +
           form +
           "\nx-amz-date:20150830T123600Z\n\n"
           "content-length;content-type;host;x-amz-content-sha256;x-amz-date\n" +
           form,
       "b1edd1d03544c25390e32085d55b57acc9a3961bb59415ff86c45c3d89d16cfb",
       "d3875051da38690788ef43de4db0d8f280229d82040bfac253562e56c3f20e0b"},
      {"post-x-www-form-urlencoded-parameters",
       "POST",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"Content-Length", "13"},
        {"X-Amz-Content-Sha256", form}},
       "",
       "POST\n/\n\ncontent-length:13\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\n"
       "host:example.amazonaws.com\nx-amz-content-sha256:" +
           form +
           "\nx-amz-date:20150830T123600Z\n\n"
           "content-length;content-type;host;x-amz-content-sha256;x-amz-date\n" +
           form,
       "a89f1a5b53e37702ee6363ce1da3ce8f54386f3c8f352ae652153c2982a0bc4d",
       "328d1b9eaadca9f5818ef05e8392801e091653bafec24fcab71e7344e7f51422"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value keys = kKeys;
    keys.SessionToken = c.sessionToken;
    Request r;
    r.Method = c.method;
    r.Url = URL{"https", "", "example.amazonaws.com", "/", c.rawQuery};
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    std::shared_ptr<ReadSeeker> body;
    // Only the form cases carry a digest header, and only they get a body. The others sign a null
    // body, which yields the empty digest.
    if (r.Header.Has("X-Amz-Content-Sha256")) body = std::make_shared<MemBody>("Param1=value1");
    auto res = signerWith(keys).signWithBody(r, body, "service", "us-east-1", signingTime());
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->CanonicalString, c.canonical);
    // The scope line is made of the signing date, the region and the service passed above, closed
    // by aws4_request.
    EXPECT_EQ(res->StringToSign,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n" + c.stringToSignHash);
    // The signed header names are the line before the digest, so the digest line is cut off first
    // and the last line of the rest is taken. For get-vanilla that leaves "host;x-amz-date".
    std::string signedHeaders = lastLine(c.canonical.substr(0, c.canonical.rfind('\n')));
    EXPECT_EQ(r.Header.Get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" +
                  signedHeaders + ", Signature=" + c.signature);
    EXPECT_EQ(r.Header.Get("X-Amz-Date"), "20150830T123600Z");
    // A header that is absent reads as empty, so this also checks that a case without a token gets
    // no token value.
    EXPECT_EQ(r.Header.Get("X-Amz-Security-Token"), c.sessionToken);
    EXPECT_EQ(r.Body, body);
  }
}

// Fixes the keys, service, region and time so that tests differ only in the request. The request
// is taken by reference because the tests go on to inspect what signing wrote to it.
base::Result<SigningResult> signSimple(Request& r, std::shared_ptr<ReadSeeker> body = nullptr) {
  return signerWith(kKeys).signWithBody(r, std::move(body), "sts", "us-east-1", signingTime());
}

// A POST to "/" with no query, headers or body; each test adds just the part it is about.
Request newRequest(std::string scheme = "https", std::string host = "sts.example.com") {
  Request r;
  r.Method = "POST";
  r.Url = URL{std::move(scheme), "", std::move(host), "/", ""};
  return r;
}

TEST(SignatureV4, SignedHeadersAndTheirValues) {
  Request r = newRequest();
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.Header.Set("Content-Length", "43");
  // A date already on the request is replaced by the signing time, as the canonical text below
  // shows.
  r.Header.Set("X-Amz-Date", "old");
  // The keys have no session token, so this header is kept as it stands and signed like the
  // others.
  r.Header.Set("X-Amz-Security-Token", "tok");
  r.Header.Set("User-Agent", "agent");
  // Neither this header nor User-Agent may be signed. The expected text below is one unbroken run,
  // and this name would sort between x-amz-security-token and x-custom, so signing it would break
  // the match.
  r.Header.Set("X-Amzn-Trace-Id", "trace");
  // Outer blanks are trimmed and inner runs shrink to one space, giving "a b"; the second value
  // becomes "c", and the two are joined as "a b,c".
  r.Header.Set("x-custom", "  a   b  ");
  r.Header.Add("X-Custom", " c\t");
  auto res = signSimple(r);
  ASSERT_TRUE(res.ok());
  EXPECT_NE(res->CanonicalString.find("\ncontent-length:43\ncontent-type:application/x-www-form-urlencoded\n"
                                      "host:sts.example.com\nx-amz-date:20150830T123600Z\nx-amz-security-token:tok\n"
                                      "x-custom:a b,c\n\n"
                                      "content-length;content-type;host;x-amz-date;x-amz-security-token;x-custom\n"),
            std::string::npos)
      << res->CanonicalString;
  // Host is part of the signature but is not reported among the signed header values.
  EXPECT_EQ(res->SignedHeaderVals.count("host"), 0u);
  EXPECT_EQ(res->SignedHeaderVals.count("user-agent"), 0u);
  // The reported values are the raw ones, with their blanks; only the canonical text is trimmed.
  EXPECT_EQ(res->SignedHeaderVals.at("x-custom"), (std::vector<std::string>{"  a   b  ", " c\t"}));
  EXPECT_EQ(res->SignedHeaderVals.at("x-amz-date"), std::vector<std::string>{"20150830T123600Z"});

  // Two stored names that lower-case alike are one signed header with both values.
  Request dup = newRequest();
  // Written straight into the entries because Add would file both values under one canonical name,
  // and the merge during signing would not be tested.
  dup.Header.mutableEntries().push_back({"My-Header1", {"value1"}});
  dup.Header.mutableEntries().push_back({"my-header1", {"value2"}});
  auto d = signSimple(dup);
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->CanonicalString.find("\nmy-header1:value1,value2\n"), std::string::npos) << d->CanonicalString;
}

TEST(SignatureV4, DefaultPortsLeaveTheSignedHost) {
  // A port is dropped only when it is the default of the scheme, whatever the scheme's case; with
  // no scheme nothing is dropped. Dropping it from "[::1]:443" also takes the brackets, while
  // "[::1]" without a port keeps them, and a bare trailing colon stays.
  struct Case {
    std::string scheme, host, signedHost;
  } cases[] = {
      {"https", "sts.example.com:443", "sts.example.com"},
      {"HTTPS", "sts.example.com:443", "sts.example.com"},
      {"http", "sts.example.com:80", "sts.example.com"},
      {"", "sts.example.com:443", "sts.example.com:443"},
      {"https", "sts.example.com:8443", "sts.example.com:8443"},
      {"http", "sts.example.com:443", "sts.example.com:443"},
      {"https", "[::1]:443", "::1"},
      {"https", "[::1]", "[::1]"},
      {"https", "sts.example.com:", "sts.example.com:"},
  };
  for (const auto& c : cases) {
    Request r = newRequest(c.scheme, c.host);
    auto res = signSimple(r);
    ASSERT_TRUE(res.ok());
    // The newline on each side makes this an exact match of the host line, so a port left behind
    // would fail it.
    EXPECT_NE(res->CanonicalString.find("\nhost:" + c.signedHost + "\n"), std::string::npos)
        << c.scheme << " " << c.host << "\n"
        << res->CanonicalString;
  }
  // The request's own host is used before the URL's.
  Request own = newRequest("https", "url.example.com");
  own.Host = "own.example.com:443";
  auto res = signSimple(own);
  ASSERT_TRUE(res.ok());
  // The shortened host is stored in the request as well, so the host it carries is the one that
  // was signed.
  EXPECT_EQ(own.Host, "own.example.com");
}

TEST(SignatureV4, QueryAndPathEncoding) {
  Request r = newRequest();
  // Covers repeated keys, a plus sign read as a space, an escaped plus, a key without "=", a
  // non-ASCII key, a bad escape and a semicolon. The last two pairs are the ones dropped.
  r.Url.RawQuery = "b=2&a=z&a=y+x&a=%2B&c&%E1%88%B4=u&Z=1&bad=%zz&semi;colon=1";
  r.Url.Path = "/a%2Fb/c d";
  auto res = signSimple(r);
  ASSERT_TRUE(res.ok());
  // Keys sort by their decoded bytes; pairs that do not decode are left out.
  const std::string query = "Z=1&a=%2B&a=y%20x&a=z&b=2&c=&%E1%88%B4=u";
  // The normalised query is written back to the URL, so the query in the request is the one that
  // was signed.
  EXPECT_EQ(r.Url.RawQuery, query);
  // The percent sign of the path is escaped again, turning %2F into %252F, while the slashes stay
  // as separators.
  EXPECT_EQ(res->CanonicalString.substr(0, res->CanonicalString.find("\nhost:")), "POST\n/a%252Fb/c%20d\n" + query);

  Request opaque = newRequest();
  // With an opaque URL the path is what follows the host, here "/x/y z", and it is escaped like
  // any other.
  opaque.Url.Opaque = "//sts.example.com/x/y z";
  auto o = signSimple(opaque);
  ASSERT_TRUE(o.ok());
  // The 17 characters take in the method, the path and the empty query line, and stop two letters
  // into the host line.
  EXPECT_EQ(o->CanonicalString.substr(0, 17), "POST\n/x/y%20z\n\nho");
  Request shortOpaque = newRequest();
  // Too short to hold a host and a path, so the path falls back to "/".
  shortOpaque.Url.Opaque = "x";
  auto s = signSimple(shortOpaque);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->CanonicalString.substr(0, 8), "POST\n/\n\n");

  struct PathCase {
    std::string in;
    // Says whether "/" is escaped too: "/a/b" stays as it is when false and becomes "%2Fa%2Fb"
    // when true.
    bool encodeSep;
    std::string want;
  } paths[] = {
      {"/a-b_c.d~e/", false, "/a-b_c.d~e/"},
      {"/a b", false, "/a%20b"},
      {"/a/b", true, "%2Fa%2Fb"},
      {"%41", false, "%2541"},
      {"\xe1\x88\xb4", false, "%E1%88%B4"},
      {"+&=", false, "%2B%26%3D"},
  };
  for (const auto& p : paths) EXPECT_EQ(EscapePath(p.in, p.encodeSep), p.want) << p.in;
}

TEST(SignatureV4, BodyDigest) {
  const std::string formDigest = "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e";
  auto body = std::make_shared<MemBody>("Param1=value1");
  Request r = newRequest();
  auto res = signSimple(r, body);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(lastLine(res->CanonicalString), formDigest);
  // Hashing reads the body to its end, so it has to be put back, or sending the request afterwards
  // would send nothing.
  EXPECT_EQ(body->pos(), 0u);
  EXPECT_FALSE(r.Header.Has("X-Amz-Content-Sha256"));  // the digest is not added as a header
  EXPECT_EQ(r.Body, body);

  // From the current position, which is kept.
  auto half = std::make_shared<MemBody>("xxxxParam1=value1");
  // Skips the four x bytes. What remains is "Param1=value1", so the digest equals that of the
  // first body and the position returns to 4, not 0.
  ASSERT_TRUE(half->Seek(4, SEEK_SET).ok());
  Request h = newRequest();
  auto hr = signSimple(h, half);
  ASSERT_TRUE(hr.ok());
  EXPECT_EQ(lastLine(hr->CanonicalString), formDigest);
  EXPECT_EQ(half->pos(), 4u);

  // A given digest header is used unchecked.
  Request given = newRequest();
  // Set in lower case and still found, because header names are put in canonical form. The text
  // becomes the payload line as it stands, and the body "ignored" does not affect it.
  given.Header.Set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  auto g = signSimple(given, std::make_shared<MemBody>("ignored"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(lastLine(g->CanonicalString), "UNSIGNED-PAYLOAD");

  // A wrapper over a reader that cannot seek is refused; the request has no signature.
  Request u = newRequest();
  auto unseekable = std::make_shared<ReaderSeekerCloser>(std::make_shared<PlainReader>());
  auto ur = signSimple(u, unseekable);
  ASSERT_FALSE(ur.ok());
  // The type name is built from typeid, so the expected text follows the platform's own spelling
  // of it.
  EXPECT_EQ(ur.error().Message(), "cannot use unseekable request body " +
                                      base::DemangledName(typeid(ReaderSeekerCloser)) +
                                      ", for signed request with body");
  EXPECT_FALSE(u.Header.Has("Authorization"));

  // A failed seek back is returned, after the date header was set.
  auto bad = std::make_shared<MemBody>("abc");
  // The body starts at 0, so the seek that restores its position after hashing is the one that
  // fails. The error ends signing between the date header and the Authorization header, which
  // leaves the request partly changed.
  bad->failSeekTo = 0;
  Request b = newRequest();
  auto br = signSimple(b, bad);
  ASSERT_FALSE(br.ok());
  EXPECT_EQ(br.error().Message(), "seek failed");
  EXPECT_TRUE(b.Header.Has("X-Amz-Date"));
  EXPECT_FALSE(b.Header.Has("Authorization"));

  // No body: the request's body becomes none.
  Request nb = newRequest();
  // A body left on the request does not survive signing with a null one: the body argument decides
  // what the request carries.
  nb.Body = std::make_shared<PlainReader>();
  ASSERT_TRUE(signSimple(nb).ok());
  EXPECT_FALSE(nb.Body);
}

TEST(SignatureV4, LengthsOfBodies) {
  MemBody m("0123456789");
  ASSERT_TRUE(m.Seek(3, SEEK_SET).ok());
  auto n = SeekerLen(m);
  ASSERT_TRUE(n.ok());
  // Counts what is left from the current position, 10 - 3 = 7, and leaves the position where it
  // was.
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(m.pos(), 3u);
  ReaderSeekerCloser withLen(std::make_shared<LenReader>());
  EXPECT_EQ(*withLen.GetLen(), 42);
  // The wrapped reader cannot seek, so the length has to come from the wrapper's own GetLen().
  EXPECT_EQ(*SeekerLen(withLen), 42);
  ReaderSeekerCloser plain(std::make_shared<PlainReader>());
  // An unknown length is the value -1 in a successful result, not an error, so callers have to
  // test for it.
  EXPECT_EQ(*plain.GetLen(), -1);
  EXPECT_FALSE(plain.IsSeeker());
  // Seeking over a reader that cannot seek reports position 0 and no error, whatever offset was
  // asked for. Ask IsSeeker() first, since the result of Seek does not tell.
  EXPECT_EQ(*plain.Seek(5, SEEK_SET), 0);
  auto inner = std::make_shared<MemBody>("abcd");
  ReaderSeekerCloser seekable(inner);
  EXPECT_TRUE(seekable.IsSeeker());
  EXPECT_EQ(*seekable.GetLen(), 4);
}

TEST(SignatureV4, CredentialsTimeAndResigning) {
  Request r = newRequest();
  Signer failing(std::make_shared<StaticSource>(base::NewError("no credentials")));
  auto res = failing.signWithBody(r, nullptr, "sts", "us-east-1", signingTime());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "no credentials");
  EXPECT_FALSE(r.Header.Has("Authorization"));
  // Credentials are fetched before the date is written, so a failure there leaves the request
  // without either header.
  EXPECT_FALSE(r.Header.Has("X-Amz-Date"));

  // A signed request is signed again at the current time.
  Signer s = signerWith(kKeys);
  // Replaces the signer's clock with a fixed time that differs from signingTime(), so the date
  // header shows which of the two was used.
  s.Now = [] { return std::chrono::system_clock::from_time_t(1700000000); };  // 2023-11-14T22:13:20Z
  Request again = newRequest();
  ASSERT_TRUE(s.signWithBody(again, nullptr, "sts", "us-east-1", signingTime()).ok());
  EXPECT_EQ(again.Header.Get("X-Amz-Date"), "20150830T123600Z");
  // The same time is passed again, but the request now carries an Authorization header, so the
  // signer takes the time from Now instead.
  ASSERT_TRUE(s.signWithBody(again, nullptr, "sts", "us-east-1", signingTime()).ok());
  EXPECT_EQ(again.Header.Get("X-Amz-Date"), "20231114T221320Z");
  // The new date has to reach the credential scope as well, because the signature covers both.
  EXPECT_NE(again.Header.Get("Authorization").find("Credential=AKIDEXAMPLE/20231114/us-east-1/sts/aws4_request"),
            std::string::npos);

  EXPECT_EQ(CanonicalHeaderKey("x-amz-date"), "X-Amz-Date");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  // A space is not allowed in a header name, so the name is returned unchanged rather than having
  // its letters recased.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace quarn::internal::aws::signer::v4
