/*
 * Gives the int32 codes that error replies carry and the lookup that turns a code into its text
 * name. Clients compare the numbers, so a value is part of the wire contract, while the C++ name
 * is free to change. The list is only roughly ordered by value, and two constants with the same
 * number would still compile, so search for a number before adding it.
 */
#pragma once
// Server error codes quarnsim replies with, and their names for "codeName". Pure; thread-safe.
#include <cstdint>
#include <string>

namespace quarnsim::server {

namespace code {
inline constexpr int32_t kInternalError = 1;
// FailPoints::Configure rejects every malformed or unknown failpoint document with this code; only
// the message text tells the cases apart.
inline constexpr int32_t kBadValue = 2;
inline constexpr int32_t kNoSuchKey = 4;
inline constexpr int32_t kFailedToParse = 9;
inline constexpr int32_t kUserNotFound = 11;
inline constexpr int32_t kUnauthorized = 13;
inline constexpr int32_t kOverflow = 15;
inline constexpr int32_t kTypeMismatch = 14;
inline constexpr int32_t kProtocolError = 17;
inline constexpr int32_t kAuthenticationFailed = 18;
inline constexpr int32_t kIllegalOperation = 20;
inline constexpr int32_t kInvalidBSON = 22;
inline constexpr int32_t kNamespaceNotFound = 26;
inline constexpr int32_t kIndexNotFound = 27;
inline constexpr int32_t kCursorNotFound = 43;
inline constexpr int32_t kNoMatchingDocument = 47;
inline constexpr int32_t kNamespaceExists = 48;
inline constexpr int32_t kMaxTimeMSExpired = 50;
inline constexpr int32_t kCommandNotFound = 59;
inline constexpr int32_t kWriteConcernFailed = 64;
inline constexpr int32_t kInvalidOptions = 72;
inline constexpr int32_t kInvalidNamespace = 73;
inline constexpr int32_t kUnknownReplWriteConcern = 79;
inline constexpr int32_t kIndexOptionsConflict = 85;
inline constexpr int32_t kIndexKeySpecsConflict = 86;
inline constexpr int32_t kOperationFailed = 96;
inline constexpr int32_t kUnsatisfiableWriteConcern = 100;
inline constexpr int32_t kWriteConflict = 112;
inline constexpr int32_t kCommandNotSupported = 115;
inline constexpr int32_t kDocumentValidationFailure = 121;
inline constexpr int32_t kMechanismUnavailable = 334;
inline constexpr int32_t kNoSuchTransaction = 251;
inline constexpr int32_t kCollectionUUIDMismatch = 361;
inline constexpr int32_t kReauthenticationRequired = 391;
// Drivers take this code and 13435 as a sign that their view of the primary is stale, so a generic
// code in its place would change how a client recovers.
inline constexpr int32_t kNotWritablePrimary = 10107;
inline constexpr int32_t kBSONObjectTooLarge = 10334;
inline constexpr int32_t kNotPrimaryNoSecondaryOk = 13435;
inline constexpr int32_t kChangeStreamHistoryLost = 286;
inline constexpr int32_t kStaleClusterTime = 209;
inline constexpr int32_t kDuplicateKey = 11000;
}  // namespace code

// The server's name of a code ("DuplicateKey" for 11000); "Location<n>" for a code that has no name (the
// numbered assertions: "Location40414").
std::string CodeName(int32_t code);

}  // namespace quarnsim::server
