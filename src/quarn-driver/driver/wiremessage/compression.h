#pragma once
// Payload compression for the OP_COMPRESSED envelope: snappy (block format), zlib (RFC 1950 stream) and
// zstd (RFC 8878 frame), plus building and opening the envelope itself. Thread-safe: encoders and decoders
// come from internal pools for the length of one call.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"

namespace quarn::driver::wiremessage {

enum class CompressorID : uint8_t {
  CompressorNoOp = 0,
  CompressorSnappy = 1,
  CompressorZLib = 2,
  CompressorZstd = 3,
};
// "CompressorNoOp", ...; "CompressorInvalid" for any other value.
std::string String(CompressorID id);

// The compressor of a name used in the handshake ("snappy", "zlib", "zstd"); false for any other name.
bool CompressorIDFromName(std::string_view name, CompressorID* out);
// The handshake name of a compressor ("snappy", "zlib", "zstd"; "noop" for none).
std::string_view CompressorName(CompressorID id);

inline constexpr int DefaultZlibLevel = 6;
inline constexpr int DefaultZstdLevel = 6;

// The largest message a peer may send by default; decompression never allocates more than the options'
// MaxUncompressedSize.
inline constexpr int32_t kDefaultMaxMessageSize = 48000000;

struct CompressionOpts {
  CompressorID Compressor = CompressorID::CompressorNoOp;
  int ZlibLevel = DefaultZlibLevel;
  int ZstdLevel = DefaultZstdLevel;
  // The body's size before compression (used when decompressing; it comes from the peer).
  int32_t UncompressedSize = 0;
  // The bound on UncompressedSize and on what a decompression may produce: the connection's maximum
  // message size.
  int32_t MaxUncompressedSize = kDefaultMaxMessageSize;
  // A reader of requests sets this to refuse what a server refuses: the payload must hold exactly
  // UncompressedSize bytes and nothing after them, whatever the compressor (a reply reader tolerates a
  // no-op payload of another size, a zlib stream running on, and a zstd output of another length).
  bool ExactSize = false;
};

base::Result<Buffer> CompressPayload(ByteView body, const CompressionOpts& opts);
base::Result<Buffer> DecompressPayload(ByteView compressed, const CompressionOpts& opts);

// The zstd speed preset (1 fastest .. 4 best compression) a zstd level selects.
int ZstdPreset(int level);

// False for the commands that are never sent compressed (handshake and authentication commands); exact,
// case-sensitive names.
bool CanCompressCommand(std::string_view commandName);

// Wraps a whole message (header included) into OP_COMPRESSED with the same request id and responseTo.
base::Result<Buffer> CompressWireMessage(ByteView message, const CompressionOpts& opts);

// The largest compressed payload a sent message may have. Each thread that compresses keeps one output area of
// this size and reuses it for every message; a message that does not shrink into it goes uncompressed.
inline constexpr size_t kMaxCompressedPayload = 8 * 1024 * 1024;

// Wraps a message given in pieces (the header at the start of the first; the pieces' bytes one after another are
// the whole message) into OP_COMPRESSED, appended to dst, without joining the pieces: zstd makes one frame of each
// piece (a reader decodes every frame of a payload), zlib and snappy stream them. The payload is built in the
// calling thread's output area, bounded by maxPayload (at most kMaxCompressedPayload); false, with dst unchanged,
// when it does not fit: the message is then sent as it is.
base::Result<bool> CompressWireMessagePieces(std::span<const ByteView> pieces, const CompressionOpts& opts,
                                             Buffer& dst, size_t maxPayload = kMaxCompressedPayload);

struct Decompressed {
  OpCode opcode{};
  Buffer body;  // the wrapped message without its header
  CompressorID compressor{};
};
// Opens the part of an OP_COMPRESSED message after its header. `maxSize` bounds the declared uncompressed
// size before anything is allocated; `exactSize` is CompressionOpts::ExactSize.
base::Result<Decompressed> DecompressWireMessage(ByteView afterHeader, int32_t maxSize = kDefaultMaxMessageSize,
                                                 bool exactSize = false);

}  // namespace quarn::driver::wiremessage
