/*
 * Plays an analytics server for tests: it accepts posted batches, records their track events and
 * answers with a status the test chooses. The stub hands each request to handle(), which parses it
 * without the lock, then updates the shared state under mu_ and wakes waiters through cv_. Tests
 * read copies of the events or block in WaitForEvents.
 */
#include "testing/support/analytics/analytics.h"

#include <algorithm>

#include "base/format.h"

namespace testsupport {

namespace {

// The user name of "Basic <base64(user:)>", the form the analytics clients send their write key in.
std::string writeKeyOf(const std::string& authorization) {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.rfind(kBasic, 0) != 0) return "";
  std::optional<std::string> decoded = base::Base64Decode(authorization.substr(kBasic.size()));
  if (!decoded) return "";
  // Without a colon, find gives npos and the whole text is the key.
  return decoded->substr(0, decoded->find(':'));
}

}  // namespace

// The handler captures this, so the object must stay at its address while the stub can call it.
AnalyticsDouble::AnalyticsDouble()
    : stub_(std::make_unique<HTTPStub>([this](const HTTPExchange& ex) { return handle(ex); })) {}

HTTPReply AnalyticsDouble::handle(const HTTPExchange& ex) {
  std::vector<AnalyticsEvent> found;
  bool wellFormed = ex.method == "POST" && ex.path == "/v1/batch";
  if (wellFormed) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
    // in a 400.
    auto body = nlohmann::ordered_json::parse(ex.body, nullptr, /*allow_exceptions=*/false);
    wellFormed = body.is_object() && body.contains("batch") && body["batch"].is_array();
    if (wellFormed) {
      const std::string key = writeKeyOf(ex.header("Authorization"));
      for (const auto& m : body["batch"]) {
        // One bad item refuses the whole batch; those already gathered in found are dropped.
        if (!m.is_object() || m.value("type", "") != "track" || !m.contains("event") || !m["event"].is_string()) {
          wellFormed = false;
          break;
        }
        found.push_back({m["event"].get<std::string>(), m.value("anonymousId", ""), key,
                         m.contains("properties") ? m["properties"] : nlohmann::ordered_json(nullptr)});
      }
    }
  }
  std::lock_guard lk(mu_);
  // Malformed requests count too.
  ++requests_;
  if (!wellFormed) {
    cv_.notify_all();
    return HTTPReply{400, R"({"success":false})"};
  }
  // Events are kept only when the reply reports success, so a batch refused with 503 and sent
  // again is recorded once.
  if (status_ >= 200 && status_ <= 299) {
    for (auto& e : found) events_.push_back(std::move(e));
  }
  cv_.notify_all();
  return HTTPReply{status_, status_ >= 200 && status_ <= 299 ? R"({"success":true})" : R"({"success":false})"};
}

void AnalyticsDouble::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

std::vector<AnalyticsEvent> AnalyticsDouble::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<AnalyticsEvent> AnalyticsDouble::EventsNamed(const std::string& name) const {
  std::vector<AnalyticsEvent> out;
  // Events() returns a copy, so moving out of it leaves events_ intact.
  for (auto& e : Events()) {
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

bool AnalyticsDouble::WaitForEvents(const std::string& name, size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // The condition is checked before waiting, so events that came earlier count and can end the
  // wait at once. Returns false if the bound passes first.
  return cv_.wait_for(lk, bound, [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const AnalyticsEvent& e) { return e.name == name; })) >= n;
  });
}

size_t AnalyticsDouble::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace testsupport
