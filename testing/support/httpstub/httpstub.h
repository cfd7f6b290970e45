#pragma once
// A small HTTP server on 127.0.0.1 for tests of the cloud credential and token requests: every request is
// recorded and answered by the test's handler, which may also hold a reply back until the test releases it
// (a server that hangs). Thread-safe; the server stops (releasing held replies) when destroyed.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct HTTPExchange {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct HTTPReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hang = false;  // hold the reply until Release() or the server stops
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class HTTPStub {
 public:
  using Handler = std::function<HTTPReply(const HTTPExchange&)>;
  explicit HTTPStub(Handler handler);
  ~HTTPStub();
  HTTPStub(const HTTPStub&) = delete;
  HTTPStub& operator=(const HTTPStub&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::vector<HTTPExchange> Requests() const;
  // Waits until n requests have arrived.
  void WaitForRequests(size_t n) const;
  // Lets held replies go (as 503).
  void Release();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace testsupport
