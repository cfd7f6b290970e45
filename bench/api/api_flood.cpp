// api_flood: the operator API of the kelvane binary under a flood of large request bodies. Starts two test-server
// replica sets and an idle kelvane process against them, then sends, all at once, N requests with a body of B
// bytes to each chosen route (each on a connection of its own, the body written in full before the answer is
// read, as a client that ignores the server would), while one more client asks for the progress every 100 ms.
// Reports the process's resident memory before, at its peak and 5 s after the flood, how much its log grew, what
// each request was answered, and whether progress kept answering. With --pprof the flood goes to the profiling
// port instead (the process started with one); with --gzip each body is B bytes of zeros compressed, sent in
// chunks with "Content-Encoding: gzip", as a client would that hopes the server inflates it.
//
//   build/release/bench/api_flood --kelvane build/release/cmd/kelvane/kelvane
//       --route "GET /api/v1/progress" --route "POST /api/v1/pause" --clients 40 --bytes 16000000
//   build/release/bench/api_flood --kelvane build/release/cmd/kelvane/kelvane --pprof --gzip
//       --route "POST /debug/pprof/" --clients 8 --bytes 1000000000
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/support/clusters/clusters.h"
#include "testing/support/helperprocess/helperprocess.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in MiB (VmRSS, VmHWM); 0 when the process is gone.
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// Bytes of every file under the folder (the log file and any it was rotated into).
uint64_t folderBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer's status line and body, or what went wrong ("reset while sending", "no answer").
struct outcome {
  int status = 0;
  std::string body;
  std::string failure;
};

// n zeros compressed in the gzip format and framed as chunks of at most 64 KiB, up to the last (empty) chunk; empty
// when the compressor fails.
std::string gzipChunkedZeros(size_t n) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  static const std::string zeros(1 << 20, '\0');
  std::string compressed;
  char out[1 << 16];
  int rc = Z_OK;
  for (size_t left = n; rc != Z_STREAM_END;) {
    const size_t k = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(k);
    left -= k;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return "";
      }
      compressed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string framed;
  for (size_t at = 0; at < compressed.size(); at += sizeof out) {
    const std::string_view chunk = std::string_view(compressed).substr(at, sizeof out);
    framed += fmt::format("{:x}\r\n", chunk.size());
    framed += chunk;
    framed += "\r\n";
  }
  return framed + "0\r\n\r\n";
}

// One request: the head, then `bytes` bytes of body written in full (or, given gzipChunks, those chunks of a
// compressed body), then the answer read.
outcome request(int port, const std::string& method, const std::string& path, size_t bytes, bool expect100,
                const std::string* gzipChunks = nullptr) {
  outcome o;
  int fd = connectTo(port);
  if (fd < 0) {
    o.failure = "connect failed";
    return o;
  }
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n", method, path);
  if (gzipChunks != nullptr) {
    head += "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n";
  } else if (bytes > 0) {
    head += fmt::format("Content-Length: {}\r\n", bytes);
  }
  if (expect100) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  std::string in;
  auto readSome = [&] {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  if (sent && expect100) {
    // A final answer instead of 100 Continue: the body is not sent.
    while (in.find("\r\n\r\n") == std::string::npos && readSome()) {
    }
    if (in.rfind("HTTP/1.1 100", 0) == 0) {
      in.erase(0, in.find("\r\n\r\n") + 4);
    } else {
      bytes = 0;
    }
  }
  if (sent && bytes > 0 && gzipChunks != nullptr) {
    for (size_t at = 0; at < gzipChunks->size() && sent;) {
      ssize_t n = ::send(fd, gzipChunks->data() + at, gzipChunks->size() - at, MSG_NOSIGNAL);
      if (n <= 0) sent = false;
      if (n > 0) at += static_cast<size_t>(n);
    }
  } else if (sent && bytes > 0) {
    static const std::string chunk(1 << 20, 'x');
    for (size_t left = bytes; left > 0 && sent;) {
      size_t k = std::min(left, chunk.size());
      ssize_t n = ::send(fd, chunk.data(), k, MSG_NOSIGNAL);
      if (n <= 0) sent = false;
      if (n > 0) left -= static_cast<size_t>(n);
    }
  }
  for (;;) {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t length = cl < headEnd ? std::stoul(in.substr(cl + 16)) : 0;
      if (in.size() >= headEnd + 4 + length) {
        o.status = std::atoi(in.substr(9, 3).c_str());
        o.body = in.substr(headEnd + 4, length);
        break;
      }
    }
    if (!readSome()) {
      o.failure = sent ? "no answer" : "reset while sending";
      break;
    }
  }
  ::close(fd);
  return o;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "api_flood: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The kelvane binary's memory and log under a flood of large request bodies."};
  std::string binary;
  std::vector<std::string> routes;
  int clients = 40;
  size_t bytes = 16'000'000;
  bool expect100 = false;
  int settle = 5;
  bool mappings = false;
  bool pprof = false;
  bool gzip = false;
  app.add_option("--kelvane", binary, "the kelvane binary")->required();
  app.add_option("--route", routes, "\"METHOD /path\" flooded (repeatable)")->required();
  app.add_option("--clients", clients, "concurrent requests on each route")->capture_default_str();
  app.add_option("--bytes", bytes, "body bytes of each request")->capture_default_str();
  app.add_flag("--expect", expect100, "send Expect: 100-continue, as curl does for large bodies");
  app.add_flag("--mappings", mappings, "list the process's mappings with 4 MiB or more resident after the flood");
  app.add_flag("--pprof", pprof, "flood the profiling port (the process is started with one) instead of the API's");
  app.add_flag("--gzip", gzip, "send each body as --bytes zeros compressed, in chunks, with Content-Encoding: gzip");
  app.add_option("--settle", settle, "seconds after the flood before memory is read again")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  auto clusters = testsupport::Clusters::Start();
  if (!clusters.ok()) return fail(clusters.error().Message());
  const int pprofPort = pprof ? testsupport::FreeLoopbackPort() : 0;
  std::vector<std::string> extraArgs;
  if (pprof) extraArgs = {"--pprofPort", std::to_string(pprofPort)};
  auto k = testsupport::KelvaneProcess::Start({.cluster0 = (*clusters)->source->ConnectionString(),
                                               .cluster1 = (*clusters)->destination->ConnectionString(),
                                               .verbosity = "INFO",
                                               .logToFile = true,
                                               .extraArgs = extraArgs,
                                               .binary = binary});
  if (!k.ok()) return fail(k.error().Message());
  if (!(*k)->WaitForMessage("Running webserver.")) return fail("kelvane did not start:\n" + (*k)->Stderr());
  if (pprof && !(*k)->WaitForMessage("Running pprof server.")) return fail("no profiling server:\n" + (*k)->Stderr());
  const pid_t pid = (*k)->Pid();
  const int port = (*k)->Port();
  const int floodPort = pprof ? pprofPort : port;
  const std::string gzipChunks = gzip ? gzipChunkedZeros(bytes) : "";
  if (gzip && gzipChunks.empty()) return fail("zlib could not compress the body");
  if (request(port, "GET", "/api/v1/progress", 0, false).status != 200) return fail("progress does not answer");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const double before = statusMiB(pid, "VmRSS");
  const double hwmBefore = statusMiB(pid, "VmHWM");
  const uint64_t logBefore = folderBytes((*k)->Folder());

  std::atomic<bool> flooding{true};
  double peak = before;
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak, statusMiB(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Progress asked throughout the flood.
  int progressAsked = 0, progressAnswered = 0;
  double progressSlowest = 0;
  std::thread poller([&] {
    while (flooding) {
      const auto t = Clock::now();
      outcome o = request(port, "GET", "/api/v1/progress", 0, false);
      ++progressAsked;
      if (o.status == 200 && o.body.find("\"success\":true") != std::string::npos) ++progressAnswered;
      progressSlowest = std::max(progressSlowest, std::chrono::duration<double>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::mutex mu;
  std::map<std::string, std::map<std::string, int>> answers;  // route -> answer -> count
  const auto began = Clock::now();
  std::vector<std::thread> senders;
  for (const std::string& route : routes) {
    const std::string method = route.substr(0, route.find(' '));
    const std::string path = route.substr(route.find(' ') + 1);
    for (int i = 0; i < clients; ++i) {
      senders.emplace_back([&, method, path, route] {
        outcome o = request(floodPort, method, path, bytes, expect100, gzip ? &gzipChunks : nullptr);
        std::string key = o.failure.empty() ? fmt::format("{} {}", o.status, o.body.substr(0, 120)) : o.failure;
        std::lock_guard lk(mu);
        ++answers[route][key];
      });
    }
  }
  for (auto& s : senders) s.join();
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  flooding = false;
  sampler.join();
  poller.join();
  const double hwm = statusMiB(pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const double after = statusMiB(pid, "VmRSS");
  if (mappings) {
    // Where the memory still held lies: an allocator arena is an anonymous mapping aligned to 64 MiB.
    std::ifstream in(fmt::format("/proc/{}/smaps", pid));
    std::string line, mapping;
    while (std::getline(in, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) mapping = line;
      if (line.rfind("Rss:", 0) == 0 && std::atoi(line.c_str() + 4) >= 4096) {
        std::printf("  held: %s in %s\n", line.c_str(), mapping.c_str());
      }
    }
  }
  const uint64_t logAfter = folderBytes((*k)->Folder());
  const bool alive = (*k)->Running() && request(port, "GET", "/api/v1/progress", 0, false).status == 200;

  std::printf("flood: %zu route(s) x %d clients x %zu body bytes%s%s on the %s port, %.1f s\n", routes.size(), clients,
              bytes, gzip ? fmt::format(" (gzip, {} bytes in chunks)", gzipChunks.size()).c_str() : "",
              expect100 ? " (Expect: 100-continue)" : "", pprof ? "profiling" : "API", floodSeconds);
  for (const auto& [route, byAnswer] : answers) {
    for (const auto& [answer, n] : byAnswer) std::printf("  %-22s %3d x %s\n", route.c_str(), n, answer.c_str());
  }
  std::printf("resident: %.1f MiB before, %.1f MiB peak sampled (VmHWM %.1f MiB, %.1f before), %.1f MiB %d s after "
              "(%+.1f MiB)\n",
              before, peak, hwm, hwmBefore, after, settle, after - before);
  std::printf("log: grew by %.3f MB\n", static_cast<double>(logAfter - logBefore) / 1e6);
  std::printf("progress during the flood: %d of %d answered, slowest %.3f s; after: %s\n", progressAnswered,
              progressAsked, progressSlowest, alive ? "answers" : "DOES NOT ANSWER");
  return alive ? 0 : 1;
}
