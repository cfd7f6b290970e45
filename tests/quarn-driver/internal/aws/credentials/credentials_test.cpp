// The credential cache with providers of the test's own: cached until expired, one retrieval shared by the
// callers that find it expired, a caller that gives up leaving the retrieval to fill the cache; and the texts
// of the cloud error family.
#include "quarn-driver/internal/aws/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "quarn-driver/internal/aws/awserr/awserr.h"

namespace quarn::internal::aws::credentials {
namespace {

// Numbers each retrieval and puts the number in the key, so "AKID2" proves that a value came from
// the second call. The counters and flags that a test touches while a retrieval may run on another
// thread are atomic; block is plain and has to be set before the first call.
class FakeProvider final : public Provider {
 public:
  bool IsExpired() override { return expired.load(); }
  base::Result<Value> Retrieve() override {
    // Counted before the failure check, so a failed call uses up a number too.
    int n = ++calls;
    // Fired before the wait on the gate: a test that has waited for entered knows the retrieval is
    // under way and not yet finished.
    entered.Fire();
    if (block) (void)gate.Wait(base::Context::Background());
    if (fail.load()) return base::NewError("provider down");
    // Reached only on success, so a failed retrieval leaves the provider expired.
    expired = false;
    return Value{"AKID" + std::to_string(n), "secret", "", "Fake"};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> expired{true};
  std::atomic<bool> fail{false};
  bool block = false;
  base::Signal entered;
  base::Signal gate;
};

TEST(Credentials, CachedUntilTheProviderSaysExpired) {
  auto p = std::make_shared<FakeProvider>();
  Credentials c(p);
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(c.GetWithContext(bg)->AccessKeyID, "AKID1");
  EXPECT_EQ(c.GetWithContext(bg)->AccessKeyID, "AKID1");
  EXPECT_EQ(p->calls, 1);

  p->expired = true;
  EXPECT_EQ(c.GetWithContext(bg)->AccessKeyID, "AKID2");
  EXPECT_EQ(p->calls, 2);

  // A failed refresh is returned; the cache is still expired, so the next call tries again.
  p->expired = true;
  p->fail = true;
  base::Result<Value> failed = c.GetWithContext(bg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "provider down");
  p->fail = false;
  // Call 3 was the failed one, so the next good key is AKID4, not AKID3.
  EXPECT_EQ(c.GetWithContext(bg)->AccessKeyID, "AKID4");
  EXPECT_EQ(p->calls, 4);
}

TEST(Credentials, CallersThatFindItExpiredShareOneRetrieval) {
  auto p = std::make_shared<FakeProvider>();
  p->block = true;
  Credentials c(p);
  // Each thread writes its own slot and the slots are read after the joins, so the vector needs no
  // lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = c.GetWithContext(base::Context::Background())->AccessKeyID; });
  (void)p->entered.Wait(base::Context::Background());
  // The retrieval is held: everyone who comes now finds the cache expired and waits for it.
  for (size_t i = 1; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = c.GetWithContext(base::Context::Background())->AccessKeyID; });
  }
  EXPECT_EQ(p->calls, 1);
  // Has to come before the joins: the callers wait with a context that never ends, so they would
  // hang while the gate is closed.
  p->gate.Fire();
  for (auto& t : callers) t.join();
  // Holds however late a thread got going: one that arrives after the gate opens finds the cache
  // filled and gets AKID1 as well.
  EXPECT_EQ(p->calls, 1);
  for (const std::string& g : got) EXPECT_EQ(g, "AKID1");
}

TEST(Credentials, ACallerThatGivesUpLeavesTheRetrievalRunning) {
  auto p = std::make_shared<FakeProvider>();
  p->block = true;
  Credentials c(p);
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  // Starts as a success, so the failure checked below can only have been written by the caller's
  // thread.
  base::Result<Value> first = Value{};
  std::thread caller([&] { first = c.GetWithContext(ctx.ctx); });
  (void)p->entered.Wait(base::Context::Background());
  ctx.cancel();
  // The gate is still closed here, so the join returns only because cancelling released the caller
  // without its retrieval.
  caller.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "RequestCanceled: request context canceled\ncaused by: context canceled");
  EXPECT_TRUE(base::Is(first.error(), base::ContextCanceled()));

  p->gate.Fire();
  // Whether this call joins the running retrieval or finds it finished, the key is from call 1. A
  // second retrieval would give AKID2.
  EXPECT_EQ(c.GetWithContext(base::Context::Background())->AccessKeyID, "AKID1");
  EXPECT_EQ(p->calls, 1) << "the abandoned retrieval filled the cache";
}

TEST(Credentials, AnAlreadyCancelledCallerAsksNoProvider) {
  auto p = std::make_shared<FakeProvider>();
  Credentials c(p);
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  base::Result<Value> v = c.GetWithContext(ctx.ctx);
  ASSERT_FALSE(v.ok());
  const auto* e = base::As<awserr::baseError>(v.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "RequestCanceled");
  // The provider would have answered at once, so zero calls shows that the context is checked
  // before the provider is asked.
  EXPECT_EQ(p->calls, 0);
}

// Always expired and always failing with the given text. The count is a plain int because the
// chain test runs on one thread.
class Failing final : public Provider {
 public:
  explicit Failing(std::string why) : why_(std::move(why)) {}
  bool IsExpired() override { return true; }
  base::Result<Value> Retrieve() override {
    ++calls;
    return base::NewError(why_);
  }
  int calls = 0;

 private:
  std::string why_;
};

TEST(ChainProvider, FirstSuccessWinsAndAllFailuresAreListed) {
  auto a = std::make_shared<Failing>("a failed");
  auto b = std::make_shared<FakeProvider>();
  auto z = std::make_shared<Failing>("never asked");
  ChainProvider chain({a, b, z});
  // No provider has answered yet, and a chain in that state counts as expired.
  EXPECT_TRUE(chain.IsExpired());
  EXPECT_EQ(chain.Retrieve()->ProviderName, "Fake");
  EXPECT_EQ(z->calls, 0);
  EXPECT_FALSE(chain.IsExpired()) << "follows the provider that answered";
  b->expired = true;
  EXPECT_TRUE(chain.IsExpired());

  ChainProvider none({a, std::make_shared<Failing>("b failed")});
  base::Result<Value> v = none.Retrieve();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "NoCredentialProviders: no valid providers in chain\ncaused by: a failed\nb failed");
  EXPECT_TRUE(none.IsExpired());
}

TEST(AWSError, TextsAndOrigErr) {
  // The extra text gets a tab-indented line and the cause a "caused by" line; an empty extra or a
  // null cause drops its line.
  EXPECT_EQ(awserr::SprintError("C", "m", "", nullptr), "C: m");
  EXPECT_EQ(awserr::SprintError("C", "m", "extra", nullptr), "C: m\n\textra");
  EXPECT_EQ(awserr::SprintError("C", "m", "extra", base::NewError("x")), "C: m\n\textra\ncaused by: x");
  EXPECT_EQ(awserr::errorList({}).Message(), "");

  const base::Error x = base::NewError("x"), y = base::NewError("y");
  // Dereferences the cast unchecked, so pass it only errors of the awserr family.
  const auto orig = [](const base::Error& e) { return base::As<awserr::baseError>(e)->OrigErr(); };
  EXPECT_FALSE(orig(awserr::New("C", "m", nullptr)));
  EXPECT_EQ(orig(awserr::New("C", "m", x)), x);
  const base::Error batched = orig(awserr::NewBatchError("C", "m", {x, y}));
  const auto* b = base::As<awserr::baseError>(batched);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code(), "BatchedErrors");
  EXPECT_EQ(b->OwnMessage(), "multiple errors occurred");
  EXPECT_EQ(b->OrigErrs().size(), 2u);
  // A first cause of the family lends its code and message to the rest.
  base::Error inner = awserr::New("Inner", "first", nullptr);
  // Three causes go in and two remain listed: the first becomes the code and message of the
  // wrapper, and x and y stay beneath it.
  const base::Error lentErr = orig(awserr::NewBatchError("C", "m", {inner, x, y}));
  const auto* lent = base::As<awserr::baseError>(lentErr);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent->Code(), "Inner");
  EXPECT_EQ(lent->OwnMessage(), "first");
  EXPECT_EQ(lent->OrigErrs().size(), 2u);
}

}  // namespace
}  // namespace quarn::internal::aws::credentials
