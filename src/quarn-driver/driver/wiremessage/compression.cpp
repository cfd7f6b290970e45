/*
 * Compresses and decompresses message payloads with snappy, zlib or zstd, and wraps or unwraps
 * them as OP_COMPRESSED messages. Sending works either on one contiguous message, producing a new
 * buffer, or on a list of pieces, compressed into a per-thread area and appended to the caller's
 * buffer only if the result fits. Receiving reads the compression fields, checks the claimed size
 * against a limit, and then decodes. Costly codec state is reused: zlib encoders sit in
 * process-wide pools behind one mutex, while zstd contexts belong to the thread that uses them.
 */
#include "quarn-driver/driver/wiremessage/compression.h"

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <snappy-sinksource.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/mutex.h"

namespace quarn::driver::wiremessage {

namespace {

// ---- zlib encoders: one pool per level from -2 to 9 ----

constexpr int zlibEncodersOffset = 2;
// Counts the levels -2 to 9. Adding the offset of 2 turns a level into an index: -2 becomes 0, 6
// becomes 8 and 9 becomes 11.
constexpr int kZlibLevels = 12;

// Held through unique_ptr and never moved itself, because zlib's internal state points back to the
// z_stream it was initialised with. The level remembers which pool the encoder returns to.
struct ZlibEncoder {
  z_stream stream{};
  int level = 0;
  ~ZlibEncoder() { deflateEnd(&stream); }
};

// One mutex guards all the pools, but it is held only to push or pop, never while compressing. A
// pool grows to the largest number of encoders of its level in use at once.
struct ZlibPools {
  base::Mutex mu;
  std::array<std::vector<std::unique_ptr<ZlibEncoder>>, kZlibLevels> pools GUARDED_BY(mu);
};
ZlibPools& zlibEncoders() {
  static ZlibPools p;
  return p;
}

// Hands over ownership of a pooled encoder, or of a new one when the pool is empty. The range
// check must come first because the level becomes an array index. A pooled encoder still carries
// the state of its last stream, so callers run deflateReset before using it.
base::Result<std::unique_ptr<ZlibEncoder>> getZlibEncoder(int level) {
  if (level < -2 || level > 9) return base::NewError(fmt::format("invalid zlib compression level: {}", level));
  {
    auto& p = zlibEncoders();
    // The lock ends with this block, so other threads do not wait while a new encoder allocates
    // its tables.
    base::MutexLock lock(p.mu);
    auto& pool = p.pools[level + zlibEncodersOffset];
    if (!pool.empty()) {
      auto enc = std::move(pool.back());
      pool.pop_back();
      return enc;
    }
  }
  auto enc = std::make_unique<ZlibEncoder>();
  enc->level = level;
  // Level -2 is Huffman coding only; -1 is zlib's default level.
  int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  // 15 window bits give a 32 KiB window with the zlib header and checksum, which inflateInit
  // expects on the decoding side; 8 is zlib's default memory level.
  if (deflateInit2(&enc->stream, zlevel, Z_DEFLATED, 15, 8, strategy) != Z_OK) {
    return base::NewError("zlib: cannot create an encoder");
  }
  return enc;
}

// Takes an encoder back whatever state its last stream left it in, since the next user resets it.
// Null is ignored.
void putZlibEncoder(std::unique_ptr<ZlibEncoder> enc) {
  if (!enc) return;
  auto& p = zlibEncoders();
  base::MutexLock lock(p.mu);
  p.pools[enc->level + zlibEncodersOffset].push_back(std::move(enc));
}

// Compresses the whole body in one call. The buffer is sized by deflateBound, so a single Z_FINISH
// is enough to reach the end of the stream, and any other result is an error. The reset also sets
// total_out back to zero, which makes it the exact length to trim to.
base::Result<Buffer> zlibEncode(ZlibEncoder& enc, ByteView body) {
  if (deflateReset(&enc.stream) != Z_OK) return base::NewError("zlib: cannot reset the encoder");
  Buffer out(deflateBound(&enc.stream, body.size()));
  enc.stream.next_in = const_cast<Bytef*>(body.data());
  enc.stream.avail_in = static_cast<uInt>(body.size());
  enc.stream.next_out = out.data();
  enc.stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&enc.stream, Z_FINISH) != Z_STREAM_END) return base::NewError("zlib: compression failed");
  out.resize(enc.stream.total_out);
  return out;
}

// ---- zstd: contexts per preset, decoders in one pool ----

constexpr std::array<int, 4> kZstdPresetLevels = {1, 3, 7, 11};

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// A last-in, first-out stock of reusable objects. T must be constructible from nullptr: take()
// returns null for an empty pool, and the caller then creates the object.
template <typename T>
struct Pool {
  base::Mutex mu;
  std::vector<T> items GUARDED_BY(mu);
  T take() {
    base::MutexLock lock(mu);
    if (items.empty()) return nullptr;
    T t = std::move(items.back());
    items.pop_back();
    return t;
  }
  void put(T t) {
    base::MutexLock lock(mu);
    items.push_back(std::move(t));
  }
};

// zstd contexts are kept per thread: each holds megabytes of tables and window, a thread reuses its own for every
// message, and they go with the thread, rather than a process-wide pool keeping one for every thread that ever
// compressed or decompressed at the same time as others.
std::array<Pool<CCtxPtr>, 4>& zstdEncoders() {
  thread_local std::array<Pool<CCtxPtr>, 4> p;
  return p;
}
Pool<DCtxPtr>& zstdReaderPool() {
  thread_local Pool<DCtxPtr> p;
  return p;
}

// The preset must be 1 to 4, as ZstdPreset returns; preset 2 uses index 1 and so compression level
// 3. Parameters are set only on creation: they stay with a context across ZSTD_compress2 calls, so
// a pooled one is ready as it is. If any setting fails, the smart pointer frees the context.
base::Result<CCtxPtr> getZstdEncoder(int preset) {
  if (CCtxPtr c = zstdEncoders()[preset - 1].take()) return c;
  CCtxPtr c(ZSTD_createCCtx());
  if (!c || ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kZstdPresetLevels[preset - 1])) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, 23))) {  // 8 MiB window
    return base::NewError("zstd: cannot create an encoder");
  }
  // The higher presets' match tables are held to the size of the second's (under a mebibyte, where theirs take
  // several): a context is kept by every thread that compresses, and with many inserts in flight their tables
  // would hold a hundred megabytes for a few percent of compression.
  if (preset >= 3 && (ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_hashLog, 17)) ||
                      ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_chainLog, 16)))) {
    return base::NewError("zstd: cannot create an encoder");
  }
  return c;
}

base::Error sizeError(int32_t size, int32_t max) {
  return base::NewError(fmt::format("invalid uncompressed size {} (the limit is {} bytes)", size, max));
}

base::Error sizeMismatch(int32_t expected, size_t got) {
  return base::NewError(fmt::format("unexpected decompression size, expected {} but got {}", expected, got));
}

// Whether the payload is whole frames that each declare their content size, adding up to exactly `want`.
bool framesDeclare(ByteView compressed, size_t want) {
  // Walks the payload frame by frame without decoding. Frames declaring 100 and 50 bytes match a
  // want of 150; with a want of 120 the walk stops at the second frame, where the sum reaches 150.
  size_t at = 0;
  unsigned long long total = 0;
  while (at < compressed.size()) {
    const ByteView frame = compressed.subspan(at);
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    const size_t length = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    // A frame without a declared size is valid zstd, but it makes the caller take the streaming
    // path. A zero length is refused because the walk would not advance.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(length) || length == 0) {
      return false;
    }
    total += size;
    if (total > want) return false;
    at += length;
  }
  // Empty input is refused even when want is 0, since it holds no frame.
  return at > 0 && total == want;
}

// Decodes in one step when the frames' declared sizes add up to the expected size, and otherwise
// streams through a small chunk with the limit checked as output appears. The decoder goes back to
// this thread's pool on failure as well as on success.
base::Result<Buffer> zstdDecode(ByteView compressed, const CompressionOpts& opts) {
  DCtxPtr d = zstdReaderPool().take();
  if (!d) d.reset(ZSTD_createDCtx());
  if (!d) return base::NewError("zstd: cannot create a decoder");
  // A pooled decoder may have stopped in the middle of a frame after an error; the reset drops
  // that session but keeps its parameters.
  ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
  const auto want = static_cast<size_t>(std::max(opts.UncompressedSize, 0));
  if (framesDeclare(compressed, want)) {
    // Straight into the output, which holds the whole result: no window buffer in the decoder and no copy through
    // a chunk.
    Buffer out(want);
    const size_t n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), compressed.data(), compressed.size());
    // Returned before the result is examined, so both outcomes below leave the decoder in the
    // pool.
    zstdReaderPool().put(std::move(d));
    if (ZSTD_isError(n)) return base::NewError(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
  }
  Buffer out;
  // The expected size is only a reservation hint here; MaxUncompressedSize is the bound that stops
  // the output.
  out.reserve(static_cast<size_t>(opts.UncompressedSize));
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::array<uint8_t, 16384> chunk;
  // Holds the latest result of ZSTD_decompressStream: 0 once a frame is fully decoded and flushed,
  // otherwise a hint that more is to come. Empty input skips both loops, leaves this at 0 and
  // yields an empty buffer.
  size_t last = 0;
  // Every frame of the input is decoded; the output never grows past the limit whatever the frames claim.
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(d.get(), &ob, &in);
    if (ZSTD_isError(last)) {
      std::string msg = std::string("zstd: ") + ZSTD_getErrorName(last);
      zstdReaderPool().put(std::move(d));
      return base::NewError(msg);
    }
    // Checked before the chunk is appended. With a limit of 20000, a first full chunk of 16384
    // bytes is kept, and a second one would make 32768, so decoding fails with the output still at
    // 16384.
    if (out.size() + ob.pos > static_cast<size_t>(opts.MaxUncompressedSize)) {
      zstdReaderPool().put(std::move(d));
      return base::NewError(fmt::format("zstd: decompressed data exceeds {} bytes", opts.MaxUncompressedSize));
    }
    out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
    if (ob.pos == 0 && in.pos == in.size) break;
  }
  // Flush what the decoder still holds for a frame whose input ended.
  while (last != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(d.get(), &ob, &in);
    // No output with the input used up means the frame was cut short. Leaving with last still
    // nonzero turns this, and a decoding error here, into the unexpected-end error below.
    if (ZSTD_isError(last) || ob.pos == 0) break;
    if (out.size() + ob.pos > static_cast<size_t>(opts.MaxUncompressedSize)) {
      zstdReaderPool().put(std::move(d));
      return base::NewError(fmt::format("zstd: decompressed data exceeds {} bytes", opts.MaxUncompressedSize));
    }
    out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
  }
  zstdReaderPool().put(std::move(d));
  if (last != 0) return base::NewError("zstd: unexpected end of input");
  return out;
}

}  // namespace

// Gives a label for error messages. The identifier can be cast from a byte off the wire, so a
// value matching no enumerator falls past the switch to "CompressorInvalid".
std::string String(CompressorID id) {
  switch (id) {
    case CompressorID::CompressorNoOp:
      return "CompressorNoOp";
    case CompressorID::CompressorSnappy:
      return "CompressorSnappy";
    case CompressorID::CompressorZLib:
      return "CompressorZLib";
    case CompressorID::CompressorZstd:
      return "CompressorZstd";
  }
  return "CompressorInvalid";
}

// Matches the exact lower-case spelling. On false, *out is left untouched; "noop" is not accepted,
// although CompressorName can return it.
bool CompressorIDFromName(std::string_view name, CompressorID* out) {
  if (name == "snappy") {
    *out = CompressorID::CompressorSnappy;
  } else if (name == "zlib") {
    *out = CompressorID::CompressorZLib;
  } else if (name == "zstd") {
    *out = CompressorID::CompressorZstd;
  } else {
    return false;
  }
  return true;
}

// The views point at string literals, so they stay valid for the life of the program. Unknown
// identifiers share "noop" with the no-op compressor.
std::string_view CompressorName(CompressorID id) {
  switch (id) {
    case CompressorID::CompressorSnappy:
      return "snappy";
    case CompressorID::CompressorZLib:
      return "zlib";
    case CompressorID::CompressorZstd:
      return "zstd";
    default:
      return "noop";
  }
}

// Folds any integer level into presets 1 to 4, so no level is rejected. Level 5 gives preset 2,
// which compresses at zstd level 3; level 10 gives preset 4, at zstd level 11.
int ZstdPreset(int level) {
  if (level < 3) return 1;
  if (level < 6) return 2;
  if (level < 10) return 3;
  return 4;
}

// Compresses one contiguous body into a new buffer. Each codec first gets room for its worst case,
// so running out of space is not an expected outcome, and the buffer is then trimmed to the bytes
// written.
base::Result<Buffer> CompressPayload(ByteView body, const CompressionOpts& opts) {
  switch (opts.Compressor) {
    case CompressorID::CompressorNoOp:
      return Buffer(body.begin(), body.end());
    case CompressorID::CompressorSnappy: {
      Buffer out(snappy::MaxCompressedLength(body.size()));
      size_t n = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(body.data()), body.size(), reinterpret_cast<char*>(out.data()),
                          &n);
      out.resize(n);
      return out;
    }
    case CompressorID::CompressorZLib: {
      auto enc = getZlibEncoder(opts.ZlibLevel);
      if (!enc.ok()) return enc.error();
      auto out = zlibEncode(**enc, body);
      // The encoder goes back even when zlibEncode failed, because the next use starts with a
      // reset.
      putZlibEncoder(std::move(*enc));
      return out;
    }
    case CompressorID::CompressorZstd: {
      int preset = ZstdPreset(opts.ZstdLevel);
      auto enc = getZstdEncoder(preset);
      if (!enc.ok()) return enc.error();
      Buffer out(ZSTD_compressBound(body.size()));
      size_t n = ZSTD_compress2(enc->get(), out.data(), out.size(), body.data(), body.size());
      // Put back under the same preset it was taken with, since its parameters were fixed at
      // creation. The size or error code is already in n.
      zstdEncoders()[preset - 1].put(std::move(*enc));
      if (ZSTD_isError(n)) return base::NewError(std::string("zstd: ") + ZSTD_getErrorName(n));
      out.resize(n);
      return out;
    }
  }
  return base::NewError(fmt::format("unknown compressor ID {}", String(opts.Compressor)));
}

// Decodes a payload whose expected size is given in the options. Snappy and zlib return exactly
// that many bytes or an error. With zstd the size may differ, up to the maximum, unless ExactSize
// is set.
base::Result<Buffer> DecompressPayload(ByteView compressed, const CompressionOpts& opts) {
  const CompressorID id = opts.Compressor;
  if (id == CompressorID::CompressorNoOp) {
    // Uncompressed data is copied at its own length, so the stated size matters only when an exact
    // match is asked for; a negative one is compared as 0.
    if (opts.ExactSize && compressed.size() != static_cast<size_t>(std::max(opts.UncompressedSize, 0))) {
      return sizeMismatch(opts.UncompressedSize, compressed.size());
    }
    return Buffer(compressed.begin(), compressed.end());
  }
  if (id != CompressorID::CompressorSnappy && id != CompressorID::CompressorZLib &&
      id != CompressorID::CompressorZstd) {
    return base::NewError(fmt::format("unknown compressor ID {}", String(id)));
  }
  // The size comes from the peer: check it before it sizes any buffer.
  if (opts.UncompressedSize < 0 || opts.UncompressedSize > opts.MaxUncompressedSize) {
    return sizeError(opts.UncompressedSize, opts.MaxUncompressedSize);
  }
  const auto want = static_cast<size_t>(opts.UncompressedSize);
  switch (id) {
    case CompressorID::CompressorSnappy: {
      size_t got = 0;
      if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(compressed.data()), compressed.size(), &got)) {
        return base::NewError("decoding compressed length snappy: corrupt input");
      }
      // This must come before decoding: RawUncompress is not told the size of the output buffer
      // and writes as many bytes as the stream's own length prefix says.
      if (got != want) {
        return base::NewError(fmt::format("unexpected decompression size, expected {} but got {}", want, got));
      }
      Buffer out(want);
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(compressed.data()), compressed.size(),
                                 reinterpret_cast<char*>(out.data()))) {
        return base::NewError("snappy: corrupt input");
      }
      return out;
    }
    case CompressorID::CompressorZLib: {
      z_stream zs{};
      // Unlike the encoders, this decoder is made for each call, so every path after a successful
      // init has to reach one of the two inflateEnd calls below.
      if (inflateInit(&zs) != Z_OK) return base::NewError("zlib: cannot create a decoder");
      Buffer out(want);
      zs.next_in = const_cast<Bytef*>(compressed.data());
      zs.avail_in = static_cast<uInt>(compressed.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      // Exactly `want` bytes are read; what the stream holds beyond them is left unread.
      int rc = Z_OK;
      // Ends when the output is full, the stream ends or inflate fails. Truncated input leaves
      // inflate unable to progress, which shows up as Z_BUF_ERROR. With a want of 0 the loop does
      // not run at all.
      while (zs.avail_out > 0) {
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) break;
      }
      size_t produced = zs.total_out;
      if (produced == want && opts.ExactSize) {
        // The stream must end here: one more step may only find its end (and its checksum), no more data.
        uint8_t extra = 0;
        // The output can fill up before inflate has read the trailing checksum. The spare byte
        // gives it room to continue: if want is 100 and the stream holds 101 bytes, total_out
        // reaches 101 and the size is reported as wrong.
        if (rc != Z_STREAM_END) {
          zs.next_out = &extra;
          zs.avail_out = 1;
          rc = inflate(&zs, Z_FINISH);
        }
        bool more = zs.total_out > want;
        // Input left after the stream's end is an error only under ExactSize; otherwise it is
        // ignored.
        bool left = zs.avail_in > 0;
        inflateEnd(&zs);
        if (more) return base::NewError(fmt::format("unexpected decompression size, expected {} but got more", want));
        if (rc != Z_STREAM_END) return base::NewError("zlib: unexpected EOF");
        if (left) return base::NewError("zlib: bytes after the end of the compressed stream");
        return out;
      }
      inflateEnd(&zs);
      if (produced < want) {
        // Too little output with the stream ended or starved means data is missing; other codes
        // mean the data itself is damaged.
        if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) return base::NewError("zlib: unexpected EOF");
        return base::NewError("zlib: invalid compressed data");
      }
      return out;
    }
    // Only zstd gets here, because other identifiers were handled or refused above. Its output
    // length is known only after decoding, so the exact-size check follows it.
    default: {
      auto out = zstdDecode(compressed, opts);
      if (out.ok() && opts.ExactSize && out->size() != want) return sizeMismatch(opts.UncompressedSize, out->size());
      return out;
    }
  }
}

// Names are compared by exact spelling, and anything not on the list counts as compressible. The
// list covers handshake, authentication and credential-carrying commands.
bool CanCompressCommand(std::string_view commandName) {
  static constexpr std::array<std::string_view, 11> kNever = {
      "hello",      "isMaster",   "saslStart",       "saslContinue",   "getnonce", "authenticate",
      "createUser", "updateUser", "copydbSaslStart", "copydbgetnonce", "copydb"};
  for (std::string_view n : kNever) {
    if (n == commandName) return false;
  }
  return true;
}

// Replaces a complete message with an OP_COMPRESSED one. The header itself is not compressed: its
// request and response identifiers are carried over and its opcode moves into the compression
// fields, so the receiver can restore the message.
base::Result<Buffer> CompressWireMessage(ByteView message, const CompressionOpts& opts) {
  auto h = ReadHeader(message);
  if (!h.ok) return base::NewError("malformed wire message: insufficient bytes");
  ByteView body = message.subspan(kHeaderSize);
  auto compressed = CompressPayload(body, opts);
  if (!compressed.ok()) return compressed.error();
  Buffer out;
  // The 9 bytes are the original opcode (4), the uncompressed size (4) and the compressor
  // identifier (1).
  out.reserve(kHeaderSize + 9 + compressed->size());
  size_t pos = AppendHeaderStart(out, h.value.requestID, h.value.responseTo, OpCode::OpCompressed);
  AppendCompressedOriginalOpCode(out, h.value.opcode);
  AppendCompressedUncompressedSize(out, static_cast<int32_t>(body.size()));
  AppendCompressedCompressorID(out, static_cast<uint8_t>(opts.Compressor));
  AppendBytes(out, *compressed);
  // The total length is filled in last, when the compressed size is known.
  UpdateLength(out, pos);
  return out;
}

namespace {

// The calling thread's output area for compressed payloads: allocated on first use, not zeroed (every byte
// sent was written by the compressor), reused for every message, freed with the thread.
uint8_t* compressionArea() {
  // A plain array new leaves the bytes uninitialised, where std::make_unique would zero them. The
  // contents last only until this thread's next compression, so callers must copy them out.
  thread_local std::unique_ptr<uint8_t[]> area(new uint8_t[kMaxCompressedPayload]);
  return area.get();
}

// The pieces as one input for snappy, without joining them.
class piecesSource final : public snappy::Source {
 public:
  // Only views are held, so the pieces must outlive the source. Skipping empty pieces here and
  // after every advance keeps one rule: the current position has unread bytes or lies past the
  // last piece. Peek therefore returns zero length only at the end of the input.
  piecesSource(std::span<const ByteView> pieces, size_t total) : pieces_(pieces), left_(total) { skipEmpty(); }
  size_t Available() const override { return left_; }
  const char* Peek(size_t* len) override {
    if (i_ >= pieces_.size()) {
      *len = 0;
      return nullptr;
    }
    *len = pieces_[i_].size() - off_;
    return reinterpret_cast<const char*>(pieces_[i_].data() + off_);
  }
  // May cross piece boundaries. With pieces of 5 and 3 bytes, Skip(6) uses up the first and stops
  // at offset 1 of the second.
  void Skip(size_t n) override {
    left_ -= n;
    while (n > 0 && i_ < pieces_.size()) {
      const size_t here = std::min(n, pieces_[i_].size() - off_);
      off_ += here;
      n -= here;
      skipEmpty();
    }
  }

 private:
  // Loops rather than stepping once, because several empty pieces can follow each other.
  void skipEmpty() {
    while (i_ < pieces_.size() && off_ == pieces_[i_].size()) {
      ++i_;
      off_ = 0;
    }
  }
  std::span<const ByteView> pieces_;
  size_t i_ = 0;
  size_t off_ = 0;
  size_t left_;
};

// Writes into a bounded area and notes when the output would pass its end.
class boundedSink final : public snappy::Sink {
 public:
  boundedSink(uint8_t* area, size_t cap) : area_(area), cap_(cap) {}
  void Append(const char* bytes, size_t n) override {
    // Comparing with the space left avoids a sum that could wrap, and used_ never exceeds cap_.
    // Overflow is sticky because snappy's Sink cannot report failure: compression runs on to its
    // end and the later output is dropped.
    if (overflow_ || n > cap_ - used_) {
      overflow_ = true;
      return;
    }
    // The compressor may have written straight into the area handed out below.
    if (reinterpret_cast<const uint8_t*>(bytes) != area_ + used_) std::memmove(area_ + used_, bytes, n);
    used_ += n;
  }
  char* GetAppendBuffer(size_t length, char* scratch) override {
    // Lends the area itself when the requested length fits, which saves a copy. With 90 of 100
    // bytes used, a request for 20 gets the scratch buffer instead, and an Append of 8 bytes from
    // it still fits and is copied.
    if (overflow_ || length > cap_ - used_) return scratch;
    return reinterpret_cast<char*>(area_ + used_);
  }
  size_t used() const { return used_; }
  bool overflow() const { return overflow_; }

 private:
  uint8_t* area_;
  size_t cap_;
  size_t used_ = 0;
  bool overflow_ = false;
};

// The compressed payload of the body pieces in area[0, cap): its size, or nullopt when it does not fit.
base::Result<std::optional<size_t>> compressPieces(std::span<const ByteView> body, size_t total,
                                                   const CompressionOpts& opts, uint8_t* area, size_t cap) {
  // Three outcomes are kept apart: a size, an empty optional when the area is too small, and an
  // error when the codec fails. The caller treats the second as a reason not to compress, not as a
  // failure.
  switch (opts.Compressor) {
    case CompressorID::CompressorSnappy: {
      piecesSource src(body, total);
      boundedSink sink(area, cap);
      snappy::Compress(&src, &sink);
      if (sink.overflow()) return std::optional<size_t>();
      return std::optional<size_t>(sink.used());
    }
    case CompressorID::CompressorZLib: {
      auto enc = getZlibEncoder(opts.ZlibLevel);
      if (!enc.ok()) return enc.error();
      z_stream& zs = (*enc)->stream;
      // Returns the encoder on each of the many exits below. The guard refers to enc and is
      // declared after it, so it runs first, and return values that read zs are built before the
      // guard runs.
      struct putBack {
        std::unique_ptr<ZlibEncoder>& e;
        ~putBack() { putZlibEncoder(std::move(e)); }
      } onReturn{*enc};
      if (deflateReset(&zs) != Z_OK) return base::NewError("zlib: cannot reset the encoder");
      zs.next_out = area;
      zs.avail_out = static_cast<uInt>(cap);
      // All pieces feed one continuous zlib stream, with next_out advancing through the area. Only
      // the last piece is sent with Z_FINISH; finishing earlier would end the stream too soon.
      for (size_t i = 0; i < body.size(); ++i) {
        zs.next_in = const_cast<Bytef*>(body[i].data());
        zs.avail_in = static_cast<uInt>(body[i].size());
        const bool last = i + 1 == body.size();
        const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        if (last && rc == Z_STREAM_END) return std::optional<size_t>(zs.total_out);
        // Only Z_STREAM_ERROR counts as a failure. An empty piece in the middle can give
        // Z_BUF_ERROR, which is harmless because no input is left over.
        if (rc == Z_STREAM_ERROR) return base::NewError("zlib: compression failed");
        // Input left, or no end of stream, means the area is full.
        if (zs.avail_in > 0 || last) return std::optional<size_t>();
      }
      // No piece at all: an empty stream.
      if (deflate(&zs, Z_FINISH) == Z_STREAM_END) return std::optional<size_t>(zs.total_out);
      return std::optional<size_t>();
    }
    case CompressorID::CompressorZstd: {
      const int preset = ZstdPreset(opts.ZstdLevel);
      auto enc = getZstdEncoder(preset);
      if (!enc.ok()) return enc.error();
      // Puts the context back under its own preset on every exit, including the errors.
      struct putBack {
        CCtxPtr& c;
        int preset;
        ~putBack() { zstdEncoders()[preset - 1].put(std::move(c)); }
      } onReturn{*enc, preset};
      size_t used = 0;
      bool any = false;
      for (ByteView piece : body) {
        if (piece.empty()) continue;
        any = true;
        // Each non-empty piece becomes a frame of its own, written directly after the previous
        // one. Decoding consecutive frames yields the joined body, as zstdDecode does.
        const size_t n = ZSTD_compress2(enc->get(), area + used, cap - used, piece.data(), piece.size());
        if (ZSTD_isError(n)) {
          // Running out of room is the ordinary "does not fit" answer, so it is separated from
          // real codec errors.
          if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return std::optional<size_t>();
          return base::NewError(std::string("zstd: ") + ZSTD_getErrorName(n));
        }
        used += n;
      }
      // With no data at all, one empty frame is written so that the payload is still valid zstd
      // rather than zero bytes.
      if (!any) {
        const size_t n = ZSTD_compress2(enc->get(), area, cap, nullptr, 0);
        if (ZSTD_isError(n)) return base::NewError(std::string("zstd: ") + ZSTD_getErrorName(n));
        used = n;
      }
      return std::optional<size_t>(used);
    }
    case CompressorID::CompressorNoOp:
      break;
  }
  return base::NewError(fmt::format("unknown compressor ID {}", String(opts.Compressor)));
}

}  // namespace

// Compresses a message given in pieces, of which the first must contain the whole header. True
// means a complete OP_COMPRESSED message was appended to dst. False means dst is unchanged,
// because the compressor is the no-op or the payload exceeds the cap, and the caller still has the
// original to send.
base::Result<bool> CompressWireMessagePieces(std::span<const ByteView> pieces, const CompressionOpts& opts,
                                             Buffer& dst, size_t maxPayload) {
  if (pieces.empty()) return base::NewError("malformed wire message: insufficient bytes");
  auto h = ReadHeader(pieces[0]);
  if (!h.ok) return base::NewError("malformed wire message: insufficient bytes");
  if (opts.Compressor == CompressorID::CompressorNoOp) return false;
  std::vector<ByteView> body;
  body.reserve(pieces.size());
  // The first piece may hold nothing but the header, which leaves an empty view here; the
  // compressors accept empty pieces.
  body.push_back(pieces[0].subspan(kHeaderSize));
  size_t total = body[0].size();
  for (size_t i = 1; i < pieces.size(); ++i) {
    body.push_back(pieces[i]);
    total += pieces[i].size();
  }
  // The uncompressed size travels as a signed 32-bit field, so a larger body could not be
  // described.
  if (total > static_cast<size_t>(INT32_MAX)) return base::NewError("wire message too large to compress");
  // The caller's limit may only lower the cap, since the thread's area holds kMaxCompressedPayload
  // bytes.
  const size_t cap = std::min(maxPayload, kMaxCompressedPayload);
  uint8_t* area = compressionArea();
  // Compression finishes before dst is touched, so an error or a result that does not fit leaves
  // no partial message behind.
  KL_ASSIGN_OR_RETURN(std::optional<size_t> n, compressPieces(body, total, opts, area, cap));
  if (!n) return false;
  // dst may already hold earlier data; pos marks where this message begins, so that UpdateLength
  // patches the right header.
  const size_t pos = AppendHeaderStart(dst, h.value.requestID, h.value.responseTo, OpCode::OpCompressed);
  AppendCompressedOriginalOpCode(dst, h.value.opcode);
  AppendCompressedUncompressedSize(dst, static_cast<int32_t>(total));
  AppendCompressedCompressorID(dst, static_cast<uint8_t>(opts.Compressor));
  AppendBytes(dst, ByteView(area, *n));
  UpdateLength(dst, pos);
  return true;
}

// Expects the bytes after the message header and reads the three compression fields in wire order,
// each from what the previous read left over. The rest is the payload. The result is the original
// opcode, the decoded body and the compressor used; no header is rebuilt.
base::Result<Decompressed> DecompressWireMessage(ByteView afterHeader, int32_t maxSize, bool exactSize) {
  auto op = ReadCompressedOriginalOpCode(afterHeader);
  if (!op.ok) return base::NewError("malformed OP_COMPRESSED: missing original opcode");
  auto size = ReadCompressedUncompressedSize(op.rem);
  if (!size.ok) return base::NewError("malformed OP_COMPRESSED: missing uncompressed size");
  auto id = ReadCompressedCompressorID(size.rem);
  if (!id.ok) return base::NewError("malformed OP_COMPRESSED: missing compressor ID");
  CompressionOpts opts;
  // Any byte value can arrive here; DecompressPayload refuses identifiers it does not know and,
  // for the real codecs, sizes below zero or above maxSize.
  opts.Compressor = static_cast<CompressorID>(id.value);
  opts.UncompressedSize = size.value;
  opts.MaxUncompressedSize = maxSize;
  opts.ExactSize = exactSize;
  auto body = DecompressPayload(id.rem, opts);
  if (!body.ok()) return body.error();
  return Decompressed{op.value, std::move(*body), opts.Compressor};
}

}  // namespace quarn::driver::wiremessage
