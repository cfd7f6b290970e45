#pragma once
// A stand-in for the analytics service on 127.0.0.1: it accepts the batches a telemetry client posts to
// /v1/batch, keeps every track message it finds in them (name, anonymous id, properties, the write key of
// the request) and answers with the status the test sets. Malformed bodies are answered 400 and kept out of
// the events. Thread-safe; the server stops when destroyed.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/support/httpstub/httpstub.h"

namespace testsupport {

struct AnalyticsEvent {
  std::string name;
  std::string anonymousId;
  std::string writeKey;  // from the request's basic authorisation, "" when absent
  nlohmann::ordered_json properties;
};

class AnalyticsDouble {
 public:
  AnalyticsDouble();
  AnalyticsDouble(const AnalyticsDouble&) = delete;
  AnalyticsDouble& operator=(const AnalyticsDouble&) = delete;

  // "http://127.0.0.1:<port>": the endpoint setting of the telemetry client.
  std::string URL() const { return stub_->URL(); }
  // The status later batches are answered with (200 at first).
  void SetStatus(int status);

  std::vector<AnalyticsEvent> Events() const;
  std::vector<AnalyticsEvent> EventsNamed(const std::string& name) const;
  // Waits until n events of that name have arrived, at most the bound (a safety net against a hung test, not
  // a timing check); whether they arrived.
  bool WaitForEvents(const std::string& name, size_t n,
                     std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
  // Requests of any kind that reached the server, malformed ones included.
  size_t RequestCount() const;

 private:
  HTTPReply handle(const HTTPExchange& ex);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 200;
  size_t requests_ = 0;
  std::vector<AnalyticsEvent> events_;
  // Last: the server's thread calls handle, so it stops before the fields above go.
  std::unique_ptr<HTTPStub> stub_;
};

}  // namespace testsupport
