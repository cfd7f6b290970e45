/*
 * Builds and runs the hello command in two forms: a plain body, and a handshake body that adds
 * authentication, compression and client fields to it. createOperation ties either form to a
 * deployment and to a place for the reply. Execute and StreamResponse use the plain form and store
 * the reply in the member that Result reads, so one of them has to succeed before Result is
 * meaningful. GetHandshakeInformation uses the handshake form, keeps its reply in a local and
 * turns it into a HandshakeInformation.
 */
#include "quarn-driver/driver/operation/hello.h"

#include "quarn-driver/internal/bsonutil/bsonutil.h"

namespace quarn::driver::operation {

base::Status Hello::command(bsoncore::Buffer& dst, const description::SelectedServer& desc) const {
  const description::Server& server = desc;
  // One true condition is enough for the new name. With no load balancing, no server API and
  // HelloOK false, the body starts as { isMaster: 1, helloOk: true }.
  bool modern = loadBalanced_ || serverAPI_.has_value() || server.HelloOK;
  bsoncore::AppendInt32Element(dst, modern ? "hello" : LegacyHello, 1);
  bsoncore::AppendBooleanElement(dst, "helloOk", true);
  if (topologyVersion_) {
    // idx pairs this start with its AppendDocumentEnd; whatever is appended to dst between the two
    // becomes part of the subdocument.
    int32_t idx = bsoncore::AppendDocumentElementStart(dst, "topologyVersion");
    bsoncore::AppendObjectIDElement(dst, "processId", topologyVersion_->ProcessID);
    bsoncore::AppendInt64Element(dst, "counter", topologyVersion_->Counter);
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, idx));
  }
  if (maxAwaitTimeMS_) bsoncore::AppendInt64Element(dst, "maxAwaitTimeMS", *maxAwaitTimeMS_);
  if (loadBalanced_) bsoncore::AppendBooleanElement(dst, "loadBalanced", true);
  return nullptr;
}

base::Status Hello::handshakeCommand(bsoncore::Buffer& dst, const description::SelectedServer& desc) const {
  KL_RETURN_IF_ERROR(command(dst, desc));
  if (!saslSupportedMechs_.empty()) bsoncore::AppendStringElement(dst, "saslSupportedMechs", saslSupportedMechs_);
  if (!speculativeAuth_.empty())
    bsoncore::AppendDocumentElement(dst, "speculativeAuthenticate", speculativeAuth_.bytes());
  // Written even when there are no compressors, as an empty array. BSON arrays are keyed by
  // decimal index, so two compressors go under "0" and "1".
  int32_t arr = bsoncore::AppendArrayElementStart(dst, "compression");
  for (size_t i = 0; i < compressors_.size(); ++i)
    bsoncore::AppendStringElement(dst, std::to_string(i), compressors_[i]);
  KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(dst, arr));
  const internal::driverutil::Environment& env = env_ ? *env_ : internal::driverutil::ProcessEnvironment();
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer metadata, internal::driverutil::encodeClientMetadata(
                                                     appname_, internal::driverutil::maxClientMetadataSize, env));
  // Empty metadata leaves the field out, whereas an encoding error has already ended the command
  // above.
  if (!metadata.empty()) bsoncore::AppendDocumentElement(dst, "client", metadata);
  return nullptr;
}

// The closures hold this and res as bare pointers, so the Hello must not move or die, and *res
// must live, until the operation has run. The callers below run it within the same expression.
Operation Hello::createOperation(bool handshake, std::shared_ptr<driver::Deployment> d,
                                 bsoncore::OwnedDocument* res) const {
  Operation op;
  if (handshake) {
    op.CommandFn = [this](bsoncore::Buffer& dst, const description::SelectedServer& d) {
      return handshakeCommand(dst, d);
    };
  } else {
    op.CommandFn = [this](bsoncore::Buffer& dst, const description::SelectedServer& d) { return command(dst, d); };
  }
  op.Database = "admin";
  op.Deployment = std::move(d);
  op.ProcessResponseFn = [res](const ResponseInfo& info) -> base::Status {
    *res = bsoncore::OwnedDocument::Copy(info.ServerResponse);
    return nullptr;
  };
  op.Clock = clock_;
  op.ServerAPI = serverAPI_;
  // Depends on the same two options as the name choice in command, but not on HelloOK, which is
  // seen only when CommandFn receives the selected server.
  if (!serverAPI_ && !loadBalanced_) op.Legacy = LegacyOperationKind::LegacyHandshake;
  return op;
}

// The operation gets a copy of d_, so the Hello keeps its deployment and can be executed again.
base::Status Hello::Execute(const base::Context& ctx) {
  if (!d_) return base::NewError("a Hello must have a Deployment set before Execute can be called");
  return createOperation(false, d_, &res_).Execute(ctx);
}

base::Status Hello::StreamResponse(const base::Context& ctx, StreamerConnection& conn) {
  return createOperation(false, d_, &res_).ExecuteExhaust(ctx, conn);
}

namespace {
// The handshake runs on a connection the caller owns: the deployment lends it without taking it.
std::shared_ptr<Connection> Borrowed(Connection& conn) {
  // The deleter does nothing, so the count does not keep the connection alive: conn must outlive
  // every copy of this pointer.
  return std::shared_ptr<Connection>(&conn, [](Connection*) {});
}
}  // namespace

base::Result<HandshakeInformation> Hello::GetHandshakeInformation(const base::Context& ctx, const address::Address&,
                                                                  Connection& conn) {
  bsoncore::OwnedDocument res;
  base::Status st =
      createOperation(true, std::make_shared<SingleConnectionDeployment>(Borrowed(conn)), &res).Execute(ctx);
  if (!st.ok()) return st.error();

  HandshakeInformation info;
  info.Description = description::NewServer(conn.Address(), res.View());
  bsoncore::Document reply = res.View();
  // Absent or not a document, the field is passed over without an error. The bytes are copied
  // because res ends with this call.
  if (auto spec = reply.LookupErr("speculativeAuthenticate"); spec.ok()) {
    if (auto d = spec->DocumentOK())
      info.SpeculativeAuthenticate = bsoncore::Buffer(d->bytes().begin(), d->bytes().end());
  }
  if (auto id = reply.LookupErr("connectionId"); id.ok()) {
    if (auto n = id->AsInt64OK()) info.ServerConnectionID = *n;
  }
  // Stricter than the two fields above: absence is accepted, but a value that does not convert to
  // a list of strings fails the handshake.
  if (auto mechs = reply.LookupErr("saslSupportedMechs"); mechs.ok()) {
    base::Result<std::vector<std::string>> list =
        internal::bsonutil::StringSliceFromRawValue("saslSupportedMechs", *mechs);
    if (!list.ok()) return list.error();
    info.SaslSupportedMechs = std::move(list).value();
  }
  return info;
}

description::Server Hello::Result(const address::Address& addr) const {
  return description::NewServer(addr, res_.View());
}

}  // namespace quarn::driver::operation
