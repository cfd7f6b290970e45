/*
 * Runs one DNS query at a time to completion and turns the raw answer into SRV records or TXT
 * strings. Each lookup calls query, which opens a channel, sends the question and polls the
 * channel's sockets until onAnswer marks the Answer as done. The lookup then parses the copied
 * bytes, copies the results into its own vector and frees the c-ares list. Failures of the query
 * and of the parsing both become a DNSError through lookupError.
 */
#include "quarn-driver/driver/dns/cares_lookup.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace quarn::driver::dns {

namespace {

// ares_library_init is not thread-safe, and lookups may start on several threads, so call_once
// guards it.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// A name that does not exist and a name without records of the asked type are both reported as not
// found.
base::Error lookupError(std::string_view name, int status) {
  auto e = std::make_shared<DNSError>();
  e->Name = std::string(name);
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      e->Err = "no such host";
      e->IsNotFound = true;
      break;
    case ARES_EBADRESP:
      // ParseHosts searches the message for this constant, so the two must keep using the same
      // one.
      e->Err = std::string(kCannotUnmarshal);
      break;
    case ARES_ETIMEOUT:
      e->Err = "i/o timeout";
      e->IsTimeout = true;
      break;
    case ARES_ECONNREFUSED:
      e->Err = "connection refused";
      break;
    default:
      e->Err = ares_strerror(status);
      break;
  }
  return base::Error(std::move(e));
}

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> bytes;
};

// c-ares owns abuf only for the duration of the callback, so the bytes are copied out. On failure
// bytes stays empty and status tells why.
void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) a->bytes.assign(abuf, abuf + alen);
}

// One query on a channel of its own; the answer's raw bytes, or the status that ended it.
Answer query(const std::string& servers, const std::string& name, int type) {
  initLibrary();
  Answer answer;
  ares_options opts{};
  int mask = 0;
  if (!servers.empty()) {
    // Only the given servers: the system's resolver file is not read at all.
    static char kNoConfig[] = "/dev/null";
    opts.resolvconf_path = kNoConfig;
    mask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel channel = nullptr;
  if (int st = ares_init_options(&channel, &opts, mask); st != ARES_SUCCESS) {
    answer.status = st;
    return answer;
  }
  // Destroys the channel on every return below. answer is declared earlier and so outlives the
  // channel, which holds a pointer to it.
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> guard(channel, ares_destroy);
  if (!servers.empty()) {
    if (int st = ares_set_servers_ports_csv(channel, servers.c_str()); st != ARES_SUCCESS) {
      answer.status = st;
      return answer;
    }
  }
  // The callback may run inside this call, for example for a malformed name; the loop is then
  // skipped.
  ares_query(channel, name.c_str(), ns_c_in, type, onAnswer, &answer);
  while (!answer.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // An entry of socks is meaningful only where its bits are set, hence the skip for events == 0.
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval tv{};
    timeval* left = ares_timeout(channel, nullptr, &tv);
    // 2 s and 500000 us give 2500 ms. Without a pending time-out the wait is one second, so the
    // loop never blocks for good.
    int waitMs = left ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
    int ready = ::poll(fds, n, waitMs);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares handle its time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and notices
      // the failure itself.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  return answer;
}

}  // namespace

base::Result<std::vector<SRV>> caresLookupSRV(const std::string& servers, std::string_view service,
                                              std::string_view proto, std::string_view name) {
  // Service "quarndb", protocol "tcp" and name "db.example.com" give
  // "_quarndb._tcp.db.example.com".
  std::string full = "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
  Answer a = query(servers, full, ns_t_srv);
  if (a.status != ARES_SUCCESS) return lookupError(full, a.status);
  ares_srv_reply* reply = nullptr;
  if (int st = ares_parse_srv_reply(a.bytes.data(), static_cast<int>(a.bytes.size()), &reply); st != ARES_SUCCESS) {
    // Any parse failure other than "no data" is reported as an unreadable answer.
    return lookupError(full, st == ARES_ENODATA ? ARES_ENODATA : ARES_EBADRESP);
  }
  std::vector<SRV> out;
  for (ares_srv_reply* r = reply; r != nullptr; r = r->next) {
    // The values follow the field order of SRV: target, port, priority, weight. Changing that
    // order would silently swap the numbers.
    out.push_back(SRV{r->host ? r->host : "", r->port, r->priority, r->weight});
  }
  ares_free_data(reply);
  return out;
}

base::Result<std::vector<std::string>> caresLookupTXT(const std::string& servers, std::string_view name) {
  std::string full(name);
  Answer a = query(servers, full, ns_t_txt);
  if (a.status != ARES_SUCCESS) return lookupError(full, a.status);
  ares_txt_ext* reply = nullptr;
  if (int st = ares_parse_txt_reply_ext(a.bytes.data(), static_cast<int>(a.bytes.size()), &reply); st != ARES_SUCCESS) {
    return lookupError(full, st == ARES_ENODATA ? ARES_ENODATA : ARES_EBADRESP);
  }
  std::vector<std::string> out;
  for (ares_txt_ext* t = reply; t != nullptr; t = t->next) {
    // A TXT record is made of strings of at most 255 bytes, and record_start marks the first one
    // of a record. "authSource=" followed by an unmarked "admin" becomes one text,
    // "authSource=admin".
    if (t->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(reply);
  return out;
}

}  // namespace quarn::driver::dns
