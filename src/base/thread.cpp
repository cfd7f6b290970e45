/*
 * Wraps std::thread with a name, a process-wide count per name and a last-resort exception
 * handler. The constructor raises the count and Join lowers it, so a thread that has finished but
 * is not yet joined still counts. An exception leaving the body ends the whole process through
 * failThread.
 */
#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "base/mutex.h"

namespace base {

namespace {

// The count outlives every Thread: it is never destroyed, so threads joined during the exit of the
// process still find it.
struct ThreadRegistry {
  Mutex mu;
  std::map<std::string, int> counts GUARDED_BY(mu);
  ThreadFatalHandler fatal GUARDED_BY(mu);
};

ThreadRegistry& threadRegistry() {
  static ThreadRegistry* r = new ThreadRegistry;
  return *r;
}

void countStarted(const std::string& name) {
  ThreadRegistry& r = threadRegistry();
  MutexLock l(r.mu);
  ++r.counts[name];
}

void countJoined(const std::string& name) {
  ThreadRegistry& r = threadRegistry();
  MutexLock l(r.mu);
  auto it = r.counts.find(name);
  // Names at zero are erased, so Counts lists only those with unjoined threads.
  if (it != r.counts.end() && --it->second == 0) r.counts.erase(it);
}

[[noreturn]] void failThread(const std::string& name, std::string_view what) {
  // Copied out so that it runs without the registry lock; a handler that calls Thread::Count would
  // otherwise lock the same mutex again. Even if it returns, the process exits with status 1.
  ThreadFatalHandler handler;
  {
    ThreadRegistry& r = threadRegistry();
    MutexLock l(r.mu);
    handler = r.fatal;
  }
  if (handler) {
    handler(name, what);
  } else {
    std::fprintf(stderr, "fatal: uncaught exception in thread \"%s\": %.*s\n", name.c_str(),
                 static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
  }
  ::_exit(1);
}

void runThreadBody(const std::string& name, const std::function<void()>& body) {
  // The system keeps at most 15 bytes of a thread's name.
  std::string shown = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shown.c_str());
  try {
    body();
  } catch (const std::exception& e) {
    failThread(name, e.what());
  } catch (...) {
    failThread(name, "an exception of unknown type");
  }
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  countStarted(name_);
  try {
    // The lambda owns copies of name and body, since the Thread object may be moved while the
    // thread runs.
    thread_ = std::thread([name = name_, body = std::move(body)] { runThreadBody(name, body); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the count is taken back here.
    countJoined(name_);
    throw;
  }
}

Thread::~Thread() { Join(); }

// The source is left not joinable, so its Join does nothing and the thread is counted down once,
// by its new owner.
Thread::Thread(Thread&& other) noexcept : name_(std::move(other.name_)), thread_(std::move(other.thread_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Must come before both moves: assigning over a joinable std::thread terminates the process,
    // and Join needs the old name_ for the count. It blocks until the old body returns.
    Join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  thread_.join();
  countJoined(name_);
}

std::map<std::string, int> Thread::Counts() {
  ThreadRegistry& r = threadRegistry();
  MutexLock l(r.mu);
  return r.counts;
}

int Thread::Count(std::string_view name) {
  ThreadRegistry& r = threadRegistry();
  MutexLock l(r.mu);
  auto it = r.counts.find(std::string(name));
  return it == r.counts.end() ? 0 : it->second;
}

int Thread::Count() {
  ThreadRegistry& r = threadRegistry();
  MutexLock l(r.mu);
  int n = 0;
  for (const auto& [name, count] : r.counts) n += count;
  return n;
}

void SetThreadFatalHandler(ThreadFatalHandler handler) {
  ThreadRegistry& r = threadRegistry();
  MutexLock l(r.mu);
  r.fatal = std::move(handler);
}

}  // namespace base
