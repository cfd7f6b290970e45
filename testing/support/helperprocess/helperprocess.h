#pragma once
// Helper servers that tests start as separate processes on loopback ports: choosing a port, starting the
// program with its output in a log file, and stopping it with its files. Thread-safe (no state).
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace testsupport {

// A loopback port that was free for both UDP and TCP a moment ago (0 when none could be had), drawn at random
// below the kernel's ephemeral range. Another process may still take it before the caller binds it, so callers
// try again on failure.
int FreeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool LoopbackAccepts(int port);

// Called in a forked child before exec: the child is killed when the test process that forked it dies, however
// abruptly, so no server or binary outlives its test. Async-signal-safe.
void DieWithParent(pid_t parent);

// Starts args[0], trying each of `paths` before the search path, with its output appended to logPath.
base::Result<pid_t> SpawnLogged(std::vector<std::string> args, const std::string& logPath,
                                const std::vector<std::string>& paths = {});
// Sends sig and waits for the process to end; nothing for pid <= 0.
void StopProcess(pid_t pid, int sig);
// Stops the process with SIGTERM and removes the folder with everything in it.
void StopAndRemove(pid_t pid, const std::string& dir);
// The file's text; empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace testsupport
