/*
 * Carries a handle's BSON options and registry over to one encode or one decode. Null options
 * count as none set: the registry is still put in place and everything else stays at the codec's
 * own defaults.
 */
#include "quarn-driver/quarn/encodable.h"

#include "quarn-driver/options/clientoptions.h"

namespace quarn {

bson::EncodeContext encodeContext(const options::BSONOptions* opts, const bson::Registry& registry) {
  bson::EncodeContext ec;
  // The context holds the registry's address, not a copy, so the registry must outlive every use
  // of the context.
  ec.Registry = &registry;
  if (opts == nullptr) return ec;
  ec.MinSize = opts->IntMinSize;
  ec.errorOnInlineDuplicates = opts->ErrorOnInlineDuplicates;
  ec.stringifyMapKeysWithFmt = opts->StringifyMapKeysWithFmt;
  ec.nilMapAsEmpty = opts->NilMapAsEmpty;
  ec.nilSliceAsEmpty = opts->NilSliceAsEmpty;
  ec.nilByteSliceAsEmpty = opts->NilByteSliceAsEmpty;
  ec.omitZeroStruct = opts->OmitZeroStruct;
  ec.useJSONStructTags = opts->UseJSONStructTags;
  return ec;
}

void configureDecoder(bson::Decoder& dec, const options::BSONOptions* opts, const bson::Registry& registry) {
  dec.SetRegistry(&registry);
  if (opts == nullptr) return;
  // These setters take no argument and are called just for true options; a false one makes no
  // call.
  if (opts->AllowTruncatingDoubles) dec.AllowTruncatingDoubles();
  if (opts->BinaryAsSlice) dec.BinaryAsSlice();
  if (opts->DefaultDocumentD) dec.DefaultDocumentD();
  if (opts->DefaultDocumentM) dec.DefaultDocumentM();
  if (opts->UseJSONStructTags) dec.UseJSONStructTags();
  if (opts->UseLocalTimeZone) dec.UseLocalTimeZone();
  if (opts->ZeroMaps) dec.ZeroMaps();
  if (opts->ZeroStructs) dec.ZeroStructs();
}

}  // namespace quarn
