#pragma once
// Resume tokens made from a cluster time: a token that stands for that time, so that a change-stream reader can
// record a resume point exactly at an end timestamp. Stateless; thread-safe.
#include <utility>

#include "kelvane/access/handles/client.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace kelvane::access::resume_tokens {

// {"_data": "<upper-case hex>"} over 0x82, the seconds and increment (big-endian), then the fixed tail of the
// token format the source's version uses (the second format from 7.0 on).
std::pair<quarnlib::resumetoken::ResumeToken, labelederror::LabeledError> ResumeTokenFromTimestamp(
    const access::handles::SourceClient& client, const quarn::bson::primitive::Timestamp& ts);

}  // namespace kelvane::access::resume_tokens
