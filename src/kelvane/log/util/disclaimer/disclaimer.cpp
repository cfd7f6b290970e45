/*
 * Asks a yes/no question on one descriptor and blocks until a line parses as an answer, the input
 * ends or fails, or the stop descriptor turns readable. The poll loop gathers raw bytes in a
 * buffer that outlives a single read, cuts complete lines from it and hands them to parseInput,
 * whose error text doubles as the repeated prompt. The short overload supplies the standard
 * streams and a signal subscription.
 */
#include "kelvane/log/util/disclaimer/disclaimer.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/errno_text.h"
#include "kelvane/log/signals/signals.h"

namespace kelvane::util::disclaimer {

namespace {
constexpr size_t kReadBufferSize = 4096;
constexpr size_t kMaxLineBytes = 1 << 20;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

KL_FIXED_ERROR(ErrEOF, "EOF")

base::Result<bool> parseInput(std::string_view line) {
  std::string lower(TrimSpace(line));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  return base::NewError(std::string(kInvalidInput));
}

base::Result<bool> PromptUser(std::string_view prompt, const PromptIO& io) {
  std::fwrite(prompt.data(), 1, prompt.size(), io.out);
  std::fflush(io.out);
  std::string pending;
  char buf[kReadBufferSize];
  for (;;) {
    pollfd fds[2] = {{io.inFd, POLLIN, 0}, {io.stopFd, POLLIN, 0}};
    int n = ::poll(fds, io.stopFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewError(std::string("read standard input: ") + base::ErrnoText(errno));
    }
    // Checked before the input, so a stop wins when both are ready and an answer arriving at the
    // same moment is ignored.
    if (io.stopFd >= 0 && (fds[1].revents & POLLIN)) return false;
    // Hang-up and error events can come without POLLIN, so any non-zero revents goes on to read(),
    // which reports the end or the errno.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(io.inFd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::NewError(std::string("read standard input: ") + base::ErrnoText(errno));
    }
    if (got == 0) return ErrEOF();
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    // One read can bring several lines or a part of one. "maybe\ny\nn" prints the invalid-input
    // text once, returns true at "y" and drops the rest with the buffer.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto answer = parseInput(line);
      if (answer.ok()) return *answer;
      std::string text = answer.error().Message();
      std::fwrite(text.data(), 1, text.size(), io.out);
      std::fflush(io.out);
    }
    if (pending.size() > kMaxLineBytes) {
      // No answer is this long: answer it as an invalid line rather than keep growing.
      pending.clear();
      std::fwrite(kInvalidInput.data(), 1, kInvalidInput.size(), io.out);
      std::fflush(io.out);
    }
  }
}

base::Result<bool> PromptUser(std::string_view prompt) {
  // Keeps the subscription alive for the whole wait, since PromptIO carries just the descriptor
  // number.
  auto stop = signals::Notify({SIGINT, SIGTERM});
  return PromptUser(prompt, PromptIO{STDIN_FILENO, stdout, stop->Fd()});
}

}  // namespace kelvane::util::disclaimer
