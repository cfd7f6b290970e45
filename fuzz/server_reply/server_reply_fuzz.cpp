// Arbitrary bytes as a hello reply and as a command reply: the server description and the reply's error
// must come out as values, never as a crash or an exception; the description's text and equality must work
// on whatever was read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/driver/errors.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  bsoncore::Document doc{bsoncore::ByteView(bytes)};

  description::Server s = description::NewServer(address::Address("a:1"), doc);
  (void)s.String();
  (void)s.Equal(s);
  description::Topology t;
  t.Kind = description::TopologyKind::ReplicaSetWithPrimary;
  t.Servers = {s, description::NewDefaultServer("b:2")};
  (void)t.String();
  description::ServerList all{&t.Servers[0], &t.Servers[1]};
  (void)description::LatencySelector(std::chrono::milliseconds(15))->SelectServer(t, all);

  base::Error err = driver::ExtractErrorFromServerResponse(base::Context::Background(),
                                                           bsoncore::OwnedDocument::Adopt(std::move(bytes)));
  if (err) (void)err.Message();
  return 0;
}
