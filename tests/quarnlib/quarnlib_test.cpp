/*
 * Checks the library's small helpers one after another: errors of cancelled contexts, random
 * identifiers, text cutting, optional values, version order, guarded data, background tasks, build
 * tags and copying. The tests share no fixture, and each builds its own input. Many of the inputs
 * sit right at a limit, such as a text one byte too long.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "base/fake_clock.h"
#include "quarnlib/clone/clone.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "quarnlib/option/option.h"
#include "quarnlib/qbuild/qbuild.h"
#include "quarnlib/qsync/data_guard.h"
#include "quarnlib/task/task.h"
#include "quarnlib/truncate/truncate.h"
#include "quarnlib/uuid/uuid.h"
#include "quarnlib/versions/versions.h"

namespace quarnlib {
namespace {

TEST(CtxUtil, ErrCombinesContextErrorAndCause) {
  base::Context root;
  EXPECT_EQ(ctxutil::Err(root), nullptr);

  auto plain = base::WithCancel(root);
  EXPECT_EQ(ctxutil::Err(plain.ctx), nullptr);
  // Cancelled without a cause, the context has nothing to add, so its plain error comes back.
  plain.cancel();
  EXPECT_EQ(ctxutil::Err(plain.ctx), base::ContextCanceled());

  auto withCause = base::WithCancel(root);
  base::Error why = base::NewError("shutting down");
  withCause.cancel(why);
  base::Error err = ctxutil::Err(withCause.ctx);
  EXPECT_EQ(err.Message(), "context canceled: shutting down");
  EXPECT_TRUE(base::Is(err, base::ContextCanceled()));
  EXPECT_TRUE(base::Is(err, why));
  // The context's error comes before the cause, in the list as in the message.
  EXPECT_EQ(err.Unwrap()[0], base::ContextCanceled());

  // A cause that already wraps the context's error is the whole answer.
  auto wrapping = base::WithCancel(root);
  base::Error stop = base::Wrap(base::ContextCanceled(), "stop");
  wrapping.cancel(stop);
  // This is the very error that was passed in; combining the two again would say "context
  // canceled" twice.
  EXPECT_EQ(ctxutil::Err(wrapping.ctx), stop);
}

TEST(UUID, RandomVersion4TextForm) {
  std::set<std::string> seen;
  // The fixed 4 is the version digit. The first digit of the fourth group holds the variant in its
  // top bits, which leaves 8, 9, a and b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 50; ++i) {
    uuid::UUID u = uuid::New();
    EXPECT_FALSE(u.IsEmpty());
    EXPECT_TRUE(std::regex_match(u.String(), form)) << u.String();
    seen.insert(u.String());
  }
  EXPECT_EQ(seen.size(), 50u);
  uuid::UUID fixed;
  EXPECT_TRUE(fixed.IsEmpty());
  // Multiplying by 17 gives 00, 11, 22 up to ff (15 * 17 = 255), so every byte can be recognised
  // in the text.
  for (size_t i = 0; i < 16; ++i) fixed.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(fixed.String(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Truncate, CutsAfterThreshold) {
  EXPECT_EQ(truncate::Truncate(std::string(1024, 'a')), std::string(1024, 'a'));
  // The dots come on top of the limit, so 1025 bytes in give 1027 bytes out.
  EXPECT_EQ(truncate::Truncate(std::string(1025, 'a')), std::string(1024, 'a') + "...");
  // A byte cut: a two-byte character straddling the limit is split.
  std::string s = std::string(1023, 'a') + "\xc3\xa9";
  EXPECT_EQ(truncate::Truncate(s), std::string(1023, 'a') + "\xc3" + "...");
}

TEST(Option, SomeNoneMustGet) {
  option::Option<std::string> none;
  EXPECT_TRUE(none.IsNone());
  EXPECT_THROW(none.MustGet(), base::ProgrammingError);
  try {
    none.MustGet();
  } catch (const base::ProgrammingError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("MustGet() called on empty "));
  }
  auto some = option::Some(std::string("dir"));
  EXPECT_EQ(some.MustGet(), "dir");
  EXPECT_EQ(some.Get(), (std::pair<std::string, bool>("dir", true)));
  EXPECT_EQ(none.OrElse("x"), "x");
  EXPECT_TRUE(some == option::Some(std::string("dir")));
  EXPECT_FALSE(some == none);
}

TEST(Versions, OrderAndText) {
  EXPECT_LT(versions::V44, versions::V50);
  // The major number decides first, so 5.9 is below 6.0 despite its larger minor number.
  EXPECT_LT((versions::ServerVersion{5, 9}), versions::V60);
  EXPECT_GT((versions::ServerVersion{6, 1}), versions::V60);
  EXPECT_EQ(versions::V60.String(), "6.0");
  EXPECT_EQ((versions::ServerVersion{10, 12}).String(), "10.12");
  EXPECT_EQ(versions::Latest, versions::V70);
}

TEST(DataGuard, StoreReplacesAndThrowingStoreKeepsValue) {
  qsync::DataGuard<std::vector<int>> g;
  g.Load([](const std::vector<int>& v) { EXPECT_TRUE(v.empty()); });
  // Store passes the current value to the function and keeps what it returns.
  g.Store([](std::vector<int> v) {
    v.push_back(1);
    return v;
  });
  EXPECT_THROW(g.Store([](std::vector<int> v) -> std::vector<int> {
    v.push_back(2);
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  // The 2 was added to the function's own copy, which was lost with the exception.
  g.Load([](const std::vector<int>& v) { EXPECT_EQ(v, std::vector<int>{1}); });
  auto shared = qsync::NewDataGuard(5);
  shared->Load([](const int& v) { EXPECT_EQ(v, 5); });
}

TEST(Task, LaunchRunsConcurrently) {
  // The task waits for the caller to go on after Launch; a Launch that ran its function before returning
  // would make it wait in vain (bounded, so that such a fault fails the test instead of hanging it).
  std::mutex mu;
  std::condition_variable cv;
  bool launchReturned = false;
  bool sawCallerGoOn = false;
  // The task uses these locals by reference, so JoinAll has to run before they go out of scope.
  task::Launch([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The condition is tested under the lock, so a notification sent before the wait begins is not
    // lost.
    sawCallerGoOn = cv.wait_for(lock, std::chrono::seconds(30), [&] { return launchReturned; });
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    launchReturned = true;
  }
  cv.notify_all();
  // Joining first makes it safe to read sawCallerGoOn below without the lock.
  EXPECT_EQ(task::JoinAll(), nullptr);
  EXPECT_TRUE(sawCallerGoOn);
}

TEST(QBuild, SplitBuildTags) {
  EXPECT_TRUE(qbuild::SplitBuildTags("").empty());
  EXPECT_EQ(qbuild::SplitBuildTags("a,b"), (std::vector<std::string>{"a", "b"}));
  // Empty parts are dropped, both between two commas and after the last one.
  EXPECT_EQ(qbuild::SplitBuildTags("a,,b,"), (std::vector<std::string>{"a", "b"}));
  // The project's build setting (its default in src/quarnlib/qbuild).
  EXPECT_EQ(qbuild::GetBuildTags(), (std::vector<std::string>{"ssl", "sasl", "gssapi", "failpoints"}));
}

TEST(Clone, CopySharesNothing) {
  // Long enough that the texts live outside the strings themselves.
  const std::vector<std::string> a{std::string(64, 'x'), std::string(64, 'y')};
  const std::vector<std::string> b = clone::Clone(a);
  EXPECT_EQ(b, a);  // every element, in order
  EXPECT_NE(b.data(), a.data());
  // A new list could still share its texts, so each buffer is compared too. The double bound keeps
  // a copy that is too short from being read past its end.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) EXPECT_NE(b[i].data(), a[i].data()) << i;
}

}  // namespace
}  // namespace quarnlib
