#include "kelvane/log/util/disclaimer/disclaimer.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>
#include <thread>

#include <cstdint>
#include <cstdio>

namespace kelvane::util::disclaimer {
namespace {

TEST(ParseInput, AnswersInAnyCaseWithBlanks) {
  const std::pair<const char*, bool> answers[] = {{"y", true},  {"YES", true},    {"  Yes \t", true}, {"y\r", true},
                                                  {"n", false}, {"No   ", false}, {"NO", false}};
  for (const auto& [line, want] : answers) {
    auto r = parseInput(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(*r, want) << line;
  }
  for (const char* bad : {"yep", "", "nope", "y y", "1"}) {
    auto r = parseInput(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "Invalid input. Please enter 'y' or 'n': ");
  }
}

// A prompt over a pipe (the operator's input) and a temporary file (what the operator sees).
class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (in_[0] >= 0) ::close(in_[0]);
    if (in_[1] >= 0) ::close(in_[1]);
    std::fclose(out_);
  }
  void Type(const std::string& s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    ::close(in_[1]);
    in_[1] = -1;
  }
  std::string Shown() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  base::Result<bool> Ask(int stopFd = -1) { return PromptUser("Continue? (y/n): ", PromptIO{in_[0], out_, stopFd}); }

  int in_[2] = {-1, -1};
  std::FILE* out_ = nullptr;
};

TEST_F(Prompt, FirstValidAnswerWinsAfterInvalidOnes) {
  Type("yep\n\nYES\nn\n");
  auto r = Ask();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Shown(),
            "Continue? (y/n): Invalid input. Please enter 'y' or 'n': Invalid input. Please enter 'y' or 'n': ");
}

TEST_F(Prompt, NoIsNotAccepted) {
  Type("no\n");
  auto r = Ask();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(Prompt, EndOfInputIsAnErrorEvenAfterAnUnterminatedYes) {
  Type("maybe\ny");
  CloseInput();
  auto r = Ask();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrEOF());
  EXPECT_EQ(r.error().Message(), "EOF");
}

TEST_F(Prompt, LinesAreCappedAtOneMebibyte) {
  const size_t cap = size_t{1} << 20;
  const struct {
    std::string input;
    bool want;
  } cases[] = {
      // A "y" padded to exactly the cap is still an answer.
      {"y" + std::string(cap - 1, ' ') + "\nn\n", true},
      // A longer line is dropped unread once it outgrows the cap (reads come in pieces, so the exact point
      // varies): its "y" never counts, and the "n" after it answers.
      {"y" + std::string(2 * cap, ' ') + "\nn\n", false},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // The pipe holds far less than a mebibyte: write while the prompt reads.
    std::thread writer([&] { Type(c.input); });
    auto r = Ask();
    writer.join();
    ASSERT_TRUE(r.ok()) << c.input.size();
    EXPECT_EQ(*r, c.want) << c.input.size();
  }
}

TEST_F(Prompt, AStopSignalEndsTheWaitUnaccepted) {
  int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), 8);
  auto r = Ask(stop);
  ::close(stop);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace kelvane::util::disclaimer
