// The codec errors' texts and the key paths of DecodeError.
#include <gtest/gtest.h>

#include "quarn-driver/bson/bsoncodec/errors.h"

namespace quarn::bson::bsoncodec {
namespace {

// The two name lists of the encoder and decoder errors are printed as one: A and B from the first
// and int8 from the second give "A, B, int8". An empty name for the received type prints as
// "invalid" there, but as "<nil>" in the missing-encoder error. The binary subtype is printed in
// decimal, so 0x80 would read 128.
TEST(CodecErrors, Texts) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {base::MakeError<ValueEncoderError>("MapEncodeValue", std::vector<std::string>{},
                                          std::vector<std::string>{"map[string]interface {}"}, "int"),
       "MapEncodeValue can only encode valid map[string]interface {}, but got int"},
      {base::MakeError<ValueDecoderError>("IntDecodeValue", std::vector<std::string>{"A", "B"},
                                          std::vector<std::string>{"int8"}, ""),
       "IntDecodeValue can only decode valid and settable A, B, int8, but got invalid"},
      {base::MakeError<ErrNoEncoder>(""), "no encoder found for <nil>"},
      {base::MakeError<ErrNoEncoder>("chan int"), "no encoder found for chan int"},
      {base::MakeError<ErrNoDecoder>("func()"), "no decoder found for func()"},
      {base::MakeError<ErrNoTypeMapEntry>(bsontype::Type::Null), "no type map entry found for null"},
      {ErrNilType(), "cannot perform a decoder lookup on <nil>"},
      {base::MakeError<decodeBinaryError>(uint8_t{128}, "string"),
       "only binary values with subtype 0x00 or 0x02 can be decoded into string, but got subtype 128"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

// Errors are built from the innermost key outwards, each level putting its key in front: "n", then
// "0.n", then "items.0.n". The text "context" must not show up in the final message.
TEST(DecodeError, KeysAccumulateOutwardsThroughWrapping) {
  base::Error cause = base::NewError("cannot decode string into an integer type");
  base::Error inner = newDecodeError("n", cause);
  // An error wrapped around a DecodeError is dropped: the path grows on the DecodeError itself.
  base::Error wrapped = base::Wrap(inner, "context");
  base::Error outer = newDecodeError("items", newDecodeError("0", wrapped));
  EXPECT_EQ(outer.Message(), "error decoding key items.0.n: cannot decode string into an integer type");
  const auto* de = base::As<DecodeError>(outer);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"items", "0", "n"}));
  // The original cause must stay reachable through all the levels, so that callers can still test
  // for it. Adding outer keys also has to work on a copy, as the inner error keeps its own one-key
  // path.
  EXPECT_TRUE(base::Is(outer, cause));
  EXPECT_EQ(inner.Message(), "error decoding key n: cannot decode string into an integer type")
      << "the inner record is not changed";
}

}  // namespace
}  // namespace quarn::bson::bsoncodec
