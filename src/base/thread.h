#pragma once
// Thread: the one way the process starts a thread of its own. Each has a name (the system's thread name,
// cut to its 15 bytes, so debuggers and /proc show it), is joined by its owner (Join, or the destructor) and
// never detached, and is counted from its start until it is joined: Counts() tells how many of each name
// exist, so that tests can hold a component to its share of the thread budget in docs/architecture.md.
//
// An exception that escapes the body is a bug the thread cannot report to anyone: it is written as one fatal
// line (by the handler the process installs, or plainly to standard error) and the process ends with status 1.
//
// Thread-safe, except that one Thread object must not be joined, moved or destroyed by two threads at once;
// a thread must not join itself.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

class Thread {
 public:
  Thread() = default;  // holds no thread
  // Starts body on a new thread named name.
  Thread(std::string name, std::function<void()> body);
  // The same for a body that can only be moved (one that owns a connection, say).
  template <typename F, std::enable_if_t<!std::is_copy_constructible_v<std::decay_t<F>> &&
                                             std::is_invocable_v<std::decay_t<F>&>,
                                         int> = 0>
  Thread(std::string name, F&& body)
      : Thread(std::move(name), std::function<void()>(
                                    [held = std::make_shared<std::decay_t<F>>(std::forward<F>(body))] { (*held)(); })) {
  }
  // Joins the thread held, if any.
  ~Thread();
  Thread(Thread&& other) noexcept;
  // Joins the thread this held before taking other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Whether a thread is held (started and not yet joined).
  bool Joinable() const { return thread_.joinable(); }
  // Waits for the body to return; a Thread that holds none returns at once.
  void Join();
  const std::string& Name() const { return name_; }

  // Threads started and not yet joined, by name.
  static std::map<std::string, int> Counts();
  // Their number, of one name.
  static int Count(std::string_view name);
  // Their number, of every name.
  static int Count();

 private:
  std::string name_;
  std::thread thread_;
};

// Writes the fatal line for an exception that escaped the body of the thread named; the process ends with
// status 1 when it returns (a handler may end it itself).
using ThreadFatalHandler = std::function<void(std::string_view thread, std::string_view what)>;
// Installs the handler for every thread that fails from now on; an empty one restores the plain line on
// standard error. The process entry installs one that writes through its logger.
void SetThreadFatalHandler(ThreadFatalHandler handler);

}  // namespace base
