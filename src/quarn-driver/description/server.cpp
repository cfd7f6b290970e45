/*
 * Turns a server's hello reply into a Server value, and holds the comparisons and text forms of
 * the types inside it. NewServer copies the reply's elements into fields one by one, stops at one
 * it cannot use (a bad service id aside) with LastError set, and derives Members, Kind and
 * WireVersion only once the walk has reached its end. NewTopologyVersion reads the nested version
 * document for it. NewServerFromError and NewDefaultServer work without a reply and leave Kind at
 * Unknown. SetAverageRTT returns a changed copy, and Equal decides whether two descriptions differ
 * in substance.
 */
#include "quarn-driver/description/server.h"

#include <fmt/format.h>

#include "quarn-driver/internal/bsonutil/bsonutil.h"

namespace quarn::description {

namespace bsontype = bson::bsontype;

// RSMember prints as "RSOther", so the text does not always follow the enumerator's name. A value
// outside the enumerators matches no case and also ends at "Unknown".
std::string_view String(ServerKind k) {
  switch (k) {
    case ServerKind::Standalone:
      return "Standalone";
    case ServerKind::RSMember:
      return "RSOther";
    case ServerKind::RSPrimary:
      return "RSPrimary";
    case ServerKind::RSSecondary:
      return "RSSecondary";
    case ServerKind::RSArbiter:
      return "RSArbiter";
    case ServerKind::RSGhost:
      return "RSGhost";
    case ServerKind::Quarns:
      return "Quarns";
    case ServerKind::LoadBalancer:
      return "LoadBalancer";
    case ServerKind::Unknown:
      break;
  }
  return "Unknown";
}

namespace {

// Splits a reply into its elements; a document of zero bytes has none.
base::Status SplitElements(const bsoncore::Document& doc, std::vector<bsoncore::Element>* out) {
  out->clear();
  if (doc.empty()) return nullptr;
  return doc.Elements(out);
}

const char* TypeText(const bsoncore::Value& v) { return bsontype::TypeName(v.Type); }

// The server's write time: milliseconds since the epoch, held within about 146 years of 1970 so that
// differences of such times (the staleness rules subtract them) stay inside 64-bit nanoseconds.
WallTime FromMillis(int64_t ms) {
  // Two times at opposite limits are 9,200,000,000,000 ms apart, which is 9.2e18 ns and just under
  // the 64-bit maximum of about 9.22e18.
  constexpr int64_t kLimit = 4'600'000'000'000;  // ms
  // The clamp has to come before the conversion: where the clock ticks finer than a millisecond
  // the cast multiplies the count, and an extreme int64 would overflow there.
  if (ms > kLimit) ms = kLimit;
  if (ms < -kLimit) ms = -kLimit;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace

// Walks the elements in order, so a repeated key keeps its last value, and a missing one leaves
// its member at the default (Counter at 0) without an error. The value of an ignored key is still
// decoded, and a failure there fails the whole call.
base::Result<TopologyVersion> NewTopologyVersion(const bsoncore::Document& doc) {
  std::vector<bsoncore::Element> elems;
  KL_RETURN_IF_ERROR(SplitElements(doc, &elems));
  TopologyVersion tv;
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (e.CompareKey("counter")) {
      // The type is tested before the read, so a counter sent as a 32-bit integer is refused even
      // though its value would fit.
      if (v.Type != bsontype::Type::Int64) {
        return base::NewError(fmt::format("expected 'counter' to be an int64 but it's a BSON {}", TypeText(v)));
      }
      auto n = v.Int64OK();
      if (!n) return base::NewError(fmt::format("expected 'counter' to be an int64 but it's a BSON {}", TypeText(v)));
      tv.Counter = *n;
    } else if (e.CompareKey("processId")) {
      auto oid = v.ObjectIDOK();
      if (!oid) {
        return base::NewError(fmt::format("expected 'processId' to be a objectID but it's a BSON {}", TypeText(v)));
      }
      tv.ProcessID = *oid;
    }
  }
  return tv;
}

// The result is not symmetric: different process ids give -1 in both directions, because counters
// of separate processes have no common order. Within one process, counter 7 against an incoming 5
// gives 1, 5 against 5 gives 0, and 5 against 7 gives -1.
int CompareToIncoming(const TopologyVersion* self, const TopologyVersion* incoming) {
  if (self == nullptr || incoming == nullptr) return -1;
  if (self->ProcessID != incoming->ProcessID) return -1;
  if (self->Counter == incoming->Counter) return 0;
  return self->Counter > incoming->Counter ? 1 : -1;
}

std::string VersionRange::String() const { return fmt::format("[{}, {}]", Min, Max); }

bool Equals(const std::optional<VersionRange>& a, const std::optional<VersionRange>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Works on a copy, so the description it is called on does not change. The flag goes with the
// value because a duration of 0 alone could mean a measured zero or no measurement; String prints
// the time only when the flag is set.
Server Server::SetAverageRTT(std::chrono::nanoseconds rtt) const {
  Server s = *this;
  s.AverageRTT = rtt;
  s.AverageRTTSet = true;
  return s;
}

// RSMember is left out along with arbiters and ghosts, so a hidden member, which NewServer classes
// as RSMember, does not count.
bool Server::DataBearing() const {
  return Kind == ServerKind::RSPrimary || Kind == ServerKind::RSSecondary || Kind == ServerKind::Quarns ||
         Kind == ServerKind::Standalone;
}

// The host lists are compared element by element, so the same hosts in another order count as a
// change.
bool Server::Equal(const Server& o) const {
  if (CanonicalAddr.String() != o.CanonicalAddr.String()) return false;
  if (Arbiters != o.Arbiters || Hosts != o.Hosts || Passives != o.Passives) return false;
  if (Primary.Text() != o.Primary.Text() || SetName != o.SetName) return false;
  if (Kind != o.Kind) return false;
  // Presence is compared first, so the messages are read only when both sides hold an error. Two
  // separate errors with the same text are equal, which makes a repeated identical failure no
  // change.
  if (static_cast<bool>(LastError) != static_cast<bool>(o.LastError)) return false;
  if (LastError && LastError.Message() != o.LastError.Message()) return false;
  if (!Equals(WireVersion, o.WireVersion)) return false;
  // Equal sizes plus containment in one direction are enough for equality in any order as long as
  // tag names do not repeat; NewServer keeps them unique when it reads the tags.
  if (Tags.size() != o.Tags.size() || !Tags.ContainsAll(o.Tags)) return false;
  if (SetVersion != o.SetVersion || ElectionID != o.ElectionID) return false;
  if (SessionTimeoutMinutesPtr != o.SessionTimeoutMinutesPtr) return false;
  if (TopologyVersion != o.TopologyVersion) return false;
  return true;
}

std::string Server::String() const {
  std::string out = fmt::format("Addr: {}, Type: {}", Addr.String(), description::String(Kind));
  if (!Tags.empty()) out += ", Tag sets: " + Tags.String();
  if (AverageRTTSet) out += fmt::format(", Average RTT: {}", AverageRTT.count());
  if (LastError) out += ", Last error: " + LastError.Message();
  return out;
}

// Only the address, the error and the version are filled. Kind stays Unknown, WireVersion stays
// absent, and CanonicalAddr and LastUpdateTime keep their defaults, so the address has to be taken
// from Addr.
Server NewServerFromError(const address::Address& addr, base::Error err,
                          std::optional<description::TopologyVersion> tv) {
  Server s;
  s.Addr = addr;
  s.LastError = std::move(err);
  s.TopologyVersion = tv;
  return s;
}

// The null error leaves LastError unset, which is what separates this server from a failed one, as
// both have the kind Unknown.
Server NewDefaultServer(const address::Address& addr) { return NewServerFromError(addr, nullptr, std::nullopt); }

Server NewServer(const address::Address& addr, const bsoncore::Document& reply) {
  return NewServer(addr, reply, std::chrono::system_clock::now());
}

// A field the reply omits keeps the value it has before the walk. On an early return the fields
// read so far stay filled while Kind is Unknown, WireVersion absent and Members empty, so look at
// Kind and LastError before using the rest. Elements are handled in the reply's order, which also
// settles which of several errors is reported.
Server NewServer(const address::Address& addr, const bsoncore::Document& reply, WallTime now) {
  Server desc;
  desc.Addr = addr;
  desc.CanonicalAddr = addr;
  desc.LastUpdateTime = now;
  VersionRange wire;
  // These flags and msg only feed the choice of Kind at the end and are not kept in the
  // description.
  bool isReplicaSet = false, isWritablePrimary = false, hidden = false, secondary = false, arbiterOnly = false;
  std::string msg;

  std::vector<bsoncore::Element> elems;
  if (base::Status st = SplitElements(reply, &elems); !st.ok()) {
    desc.LastError = st.error();
    return desc;
  }

  // Each typed read either stores the value or sets LastError; a false return ends the walk.
  auto fail = [&](std::string text) {
    // Returning false lets a caller record the error and clear its own ok flag in one expression.
    desc.LastError = base::NewError(std::move(text));
    return false;
  };
  // The caller supplies any quotes in `what`, because one key is reported by the words "legacy
  // hello" and not by its name.
  auto boolean = [&](const bsoncore::Value& v, bool* dst, std::string_view what) {
    auto b = v.BooleanOK();
    if (!b) return fail(fmt::format("expected {} to be a boolean but it's a BSON {}", what, TypeText(v)));
    *dst = *b;
    return true;
  };
  auto text = [&](const bsoncore::Value& v, std::string* dst, std::string_view key) {
    auto s = v.StringValueOK();
    if (!s) return fail(fmt::format("expected '{}' to be a string but it's a BSON {}", key, TypeText(v)));
    *dst = std::move(*s);
    return true;
  };
  // Returns the number and not a bool, so that each caller can narrow it to its own field. The
  // error is already recorded on failure, and the caller only has to clear ok.
  auto integer = [&](const bsoncore::Value& v, std::string_view key) -> std::optional<int64_t> {
    auto n = v.AsInt64OK();
    if (!n) fail(fmt::format("expected '{}' to be an integer but it's a BSON {}", key, TypeText(v)));
    return n;
  };
  // The helper makes its own error, which is stored as it stands. The target list is assigned only
  // on success.
  auto strings = [&](const bsoncore::Value& v, std::vector<std::string>* dst, std::string_view key) {
    base::Result<std::vector<std::string>> r = internal::bsonutil::StringSliceFromRawValue(key, v);
    if (!r.ok()) {
      desc.LastError = r.error();
      return false;
    }
    *dst = std::move(r).value();
    return true;
  };

  for (const bsoncore::Element& e : elems) {
    // The value is decoded before the key is looked at, so a damaged value ends the walk even
    // under a key that would be ignored.
    base::Result<bsoncore::Value> vr = e.ValueErr();
    if (!vr.ok()) {
      desc.LastError = vr.error();
      return desc;
    }
    const bsoncore::Value& v = *vr;
    base::Result<bsoncore::ByteView> kr = e.KeyBytesErr();
    if (!kr.ok()) {
      desc.LastError = kr.error();
      return desc;
    }
    std::string_view key = bsoncore::TextOf(*kr);
    // A key that matches no branch leaves this true and is skipped, so unfamiliar fields in a
    // reply do no harm.
    bool ok = true;
    if (key == "arbiters") {
      ok = strings(v, &desc.Arbiters, key);
    } else if (key == "arbiterOnly") {
      ok = boolean(v, &arbiterOnly, "'arbiterOnly'");
    } else if (key == "compression") {
      ok = strings(v, &desc.Compression, key);
    } else if (key == "electionId") {
      auto oid = v.ObjectIDOK();
      if (oid)
        desc.ElectionID = *oid;
      else
        ok = fail(fmt::format("expected 'electionId' to be a objectID but it's a BSON {}", TypeText(v)));
    } else if (key == "helloOk") {
      ok = boolean(v, &desc.HelloOK, "'helloOk'");
    } else if (key == "hidden") {
      ok = boolean(v, &hidden, "'hidden'");
    } else if (key == "hosts") {
      ok = strings(v, &desc.Hosts, key);
    } else if (key == "iscryptd") {
      ok = boolean(v, &desc.IsCryptd, "'iscryptd'");
    } else if (key == "ismaster") {
      // This key and isWritablePrimary set the same flag; if a reply carries both, the later one
      // decides.
      ok = boolean(v, &isWritablePrimary, "legacy hello");
    } else if (key == "isreplicaset") {
      ok = boolean(v, &isReplicaSet, "'isreplicaset'");
    } else if (key == "isWritablePrimary") {
      ok = boolean(v, &isWritablePrimary, "'isWritablePrimary'");
    } else if (key == "lastWrite") {
      // When lastWriteDate cannot be looked up, the reply is still accepted and LastWriteTime
      // stays at the epoch. A date that is found but has another BSON type is an error.
      auto lw = v.DocumentOK();
      if (!lw) {
        ok = fail(fmt::format("expected 'lastWrite' to be a document but it's a BSON {}", TypeText(v)));
      } else if (base::Result<bsoncore::Value> date = lw->LookupErr("lastWriteDate"); date.ok()) {
        auto ms = date->DateTimeOK();
        if (ms)
          desc.LastWriteTime = FromMillis(*ms);
        else
          ok = fail(fmt::format("expected 'lastWriteDate' to be a datetime but it's a BSON {}", TypeText(*date)));
      }
    } else if (key == "logicalSessionTimeoutMinutes") {
      if (auto n = integer(v, key)) {
        // Stored twice because the plain number cannot tell a missing timeout from 0. The optional
        // can, and it is the one Equal compares.
        desc.SessionTimeoutMinutes = static_cast<uint32_t>(*n);
        desc.SessionTimeoutMinutesPtr = *n;
      } else {
        ok = false;
      }
    } else if (key == "maxBsonObjectSize") {
      if (auto n = integer(v, key))
        desc.MaxDocumentSize = static_cast<uint32_t>(*n);
      else
        ok = false;
    } else if (key == "maxMessageSizeBytes") {
      if (auto n = integer(v, key))
        desc.MaxMessageSize = static_cast<uint32_t>(*n);
      else
        ok = false;
    } else if (key == "maxWireVersion") {
      auto n = v.AsInt32OK();
      if (n)
        wire.Max = *n;
      else
        ok = fail(fmt::format("expected 'maxWireVersion' to be an integer but it's a BSON {}", TypeText(v)));
    } else if (key == "maxWriteBatchSize") {
      if (auto n = integer(v, key))
        desc.MaxBatchCount = static_cast<uint32_t>(*n);
      else
        ok = false;
    } else if (key == "me") {
      std::string me;
      ok = text(v, &me, key);
      // Replaces the address the caller gave, which remains in Addr. It is canonicalized in the
      // same way as Members below, so the two can be matched.
      if (ok) desc.CanonicalAddr = address::Address(me).Canonicalize();
    } else if (key == "minWireVersion") {
      auto n = v.AsInt32OK();
      if (n)
        wire.Min = *n;
      else
        ok = fail(fmt::format("expected 'minWireVersion' to be an integer but it's a BSON {}", TypeText(v)));
    } else if (key == "msg") {
      ok = text(v, &msg, key);
    } else if (key == "ok") {
      // A readable number other than 1 ends the walk just as a wrong type does, so a refused hello
      // leaves Kind at Unknown although the document itself was readable.
      auto n = v.AsInt32OK();
      if (!n)
        ok = fail(fmt::format("expected 'ok' to be a boolean but it's a BSON {}", TypeText(v)));
      else if (*n != 1)
        ok = fail("not ok");
    } else if (key == "passive") {
      ok = boolean(v, &desc.Passive, "'passive'");
    } else if (key == "passives") {
      ok = strings(v, &desc.Passives, key);
    } else if (key == "primary") {
      std::string primary;
      ok = text(v, &primary, key);
      if (ok) desc.Primary = address::Address(std::move(primary));
    } else if (key == "readOnly") {
      ok = boolean(v, &desc.ReadOnly, "'readOnly'");
    } else if (key == "secondary") {
      ok = boolean(v, &secondary, "'secondary'");
    } else if (key == "serviceId") {
      // A bad service id is reported but does not end the walk.
      auto oid = v.ObjectIDOK();
      if (oid) {
        desc.ServiceID = *oid;
      } else {
        desc.LastError =
            base::NewError(fmt::format("expected 'serviceId' to be an ObjectId but it's a BSON {}", TypeText(v)));
        desc.ServiceID = ObjectID{};
      }
    } else if (key == "setName") {
      ok = text(v, &desc.SetName, key);
    } else if (key == "setVersion") {
      if (auto n = integer(v, key))
        desc.SetVersion = static_cast<uint32_t>(*n);
      else
        ok = false;
    } else if (key == "tags") {
      auto doc = v.DocumentOK();
      if (!doc) {
        ok = fail(fmt::format("expected 'tags' to be a document but it's a BSON {}", TypeText(v)));
      } else {
        std::vector<bsoncore::Element> tagElems;
        if (base::Status st = doc->Elements(&tagElems); !st.ok()) {
          desc.LastError = st.error();
          ok = false;
        }
        // Collected in a local set and moved into the description only when the last tag has been
        // read, so a bad entry does not leave half the tags behind.
        tag::Set tags;
        // Testing ok here skips the loop when the split above failed. A break leaves only this
        // inner loop; the cleared ok then makes the outer walk return.
        for (size_t i = 0; ok && i < tagElems.size(); ++i) {
          base::Result<bsoncore::Value> tv = tagElems[i].ValueErr();
          if (!tv.ok()) {
            desc.LastError = tv.error();
            ok = false;
            break;
          }
          auto s = tv->StringValueOK();
          if (!s) {
            ok = fail(fmt::format("expected 'tags' to be a document of strings, but found a BSON {}", TypeText(*tv)));
            break;
          }
          base::Result<bsoncore::ByteView> nameBytes = tagElems[i].KeyBytesErr();
          if (!nameBytes.ok()) {
            desc.LastError = nameBytes.error();
            ok = false;
            break;
          }
          std::string name(bsoncore::TextOf(*nameBytes));
          // A repeated name keeps its first position and takes the last value: dc=a, rack=1, dc=b
          // becomes dc=b, rack=1. This keeps names unique, which the size check in Equal relies
          // on.
          bool replaced = false;
          for (tag::Tag& t : tags) {
            if (t.Name == name) {
              t.Value = *s;
              replaced = true;
            }
          }
          if (!replaced) tags.push_back(tag::Tag{std::move(name), std::move(*s)});
        }
        if (ok) desc.Tags = std::move(tags);
      }
    } else if (key == "topologyVersion") {
      auto doc = v.DocumentOK();
      if (!doc) {
        ok = fail(fmt::format("expected 'topologyVersion' to be a document but it's a BSON {}", TypeText(v)));
      } else if (base::Result<description::TopologyVersion> tv = NewTopologyVersion(*doc); tv.ok()) {
        desc.TopologyVersion = *tv;
      } else {
        desc.LastError = tv.error();
        ok = false;
      }
    }
    // The shared exit for a failed field; the branch that cleared ok has already set LastError.
    if (!ok) return desc;
  }

  // Members holds hosts, then passives, then arbiters, in canonical form, while the three lists
  // keep the text as sent. Nothing is merged, so an address named in two lists appears twice.
  for (const auto* list : {&desc.Hosts, &desc.Passives, &desc.Arbiters}) {
    for (const std::string& h : *list) desc.Members.push_back(address::Address(h).Canonicalize());
  }

  // This flag is tested before the set name, so a server that reports it is a ghost whatever its
  // other fields say.
  if (isReplicaSet) {
    desc.Kind = ServerKind::RSGhost;
  } else if (!desc.SetName.empty()) {
    // The order matters where several flags are true. A hidden member that also reports itself as
    // secondary must meet the hidden test first; otherwise it would become RSSecondary and count
    // as data bearing.
    if (isWritablePrimary)
      desc.Kind = ServerKind::RSPrimary;
    else if (hidden)
      desc.Kind = ServerKind::RSMember;
    else if (secondary)
      desc.Kind = ServerKind::RSSecondary;
    else if (arbiterOnly)
      desc.Kind = ServerKind::RSArbiter;
    else
      desc.Kind = ServerKind::RSMember;
  } else if (msg == "isdbgrid") {
    desc.Kind = ServerKind::Quarns;
  } else {
    // The fallback for a reply with no replica-set mark and no "isdbgrid" message. An empty
    // document ends here too, since it has no element that could fail.
    desc.Kind = ServerKind::Standalone;
  }
  // Assigned only after a complete walk, so a present range means the reply was read to its end. A
  // reply with neither wire version key gives [0, 0], not an absent range.
  desc.WireVersion = wire;
  return desc;
}

}  // namespace quarn::description
