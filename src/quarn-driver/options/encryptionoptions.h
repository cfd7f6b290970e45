#pragma once
// Option records of client-side field encryption: what a client carries to ask for automatic encryption
// (which this system refuses once the record has been checked), and the records describing single requests
// to an encryption engine (data keys, explicit encryption, re-wrapping), which nothing here consumes. Data
// only: setters store one field and return the record; no merges. Plain values; not locked.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tls_config.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/options/readoptions.h"

namespace quarn::internal::httputil {
struct HTTPClient;
}

namespace quarn::options {

class ClientOptions;

// TLS 1.2 as its protocol number: the floor a key-management connection is given when it names none.
inline constexpr uint16_t kTLS12 = 0x0303;

struct AutoEncryptionOptions {
  std::shared_ptr<const ClientOptions> KeyVaultClientOptions;  // none: the client itself or an internal one
  std::string KeyVaultNamespace;                               // "db.coll"
  std::map<std::string, bson::primitive::M> KmsProviders;      // per key-management provider
  bson::primitive::M SchemaMap;                                // a schema document per namespace
  std::optional<bool> BypassAutoEncryption;
  bson::primitive::M ExtraOptions;  // "cryptSharedLibPath", when present, must be a text
  std::map<std::string, std::shared_ptr<base::TLSConfig>> TLSConfig;  // per provider
  std::shared_ptr<const internal::httputil::HTTPClient> HTTPClient;   // no setter
  bson::primitive::M EncryptedFieldsMap;                              // per namespace
  std::optional<bool> BypassQueryAnalysis;                            // carried only

  AutoEncryptionOptions& SetKeyVaultClientOptions(std::shared_ptr<const ClientOptions> v) {
    return detail::set(*this, KeyVaultClientOptions, std::move(v));
  }
  AutoEncryptionOptions& SetKeyVaultNamespace(std::string v) {
    return detail::set(*this, KeyVaultNamespace, std::move(v));
  }
  AutoEncryptionOptions& SetKmsProviders(std::map<std::string, bson::primitive::M> v) {
    return detail::set(*this, KmsProviders, std::move(v));
  }
  AutoEncryptionOptions& SetSchemaMap(bson::primitive::M v) { return detail::set(*this, SchemaMap, std::move(v)); }
  AutoEncryptionOptions& SetBypassAutoEncryption(bool v) { return detail::set(*this, BypassAutoEncryption, v); }
  AutoEncryptionOptions& SetExtraOptions(bson::primitive::M v) {
    return detail::set(*this, ExtraOptions, std::move(v));
  }
  // Each configuration that names no minimum version gets TLS 1.2, in the caller's own object.
  AutoEncryptionOptions& SetTLSConfig(const std::map<std::string, std::shared_ptr<base::TLSConfig>>& v);
  AutoEncryptionOptions& SetEncryptedFieldsMap(bson::primitive::M v) {
    return detail::set(*this, EncryptedFieldsMap, std::move(v));
  }
  AutoEncryptionOptions& SetBypassQueryAnalysis(bool v) { return detail::set(*this, BypassQueryAnalysis, v); }
};

// Creating a data key.
struct DataKeyOptions {
  std::vector<std::string> KeyAltNames;
  std::vector<uint8_t> KeyMaterial;
  bsoncore::OwnedDocument MasterKey;

  DataKeyOptions& SetKeyAltNames(std::vector<std::string> v) { return detail::set(*this, KeyAltNames, std::move(v)); }
  DataKeyOptions& SetKeyMaterial(std::vector<uint8_t> v) { return detail::set(*this, KeyMaterial, std::move(v)); }
  DataKeyOptions& SetMasterKey(bsoncore::OwnedDocument v) { return detail::set(*this, MasterKey, std::move(v)); }
};

// Range encryption of one value; set as a whole.
struct ExplicitRangeOptions {
  std::optional<bson::RawValue> Min;
  std::optional<bson::RawValue> Max;
  std::optional<int64_t> Sparsity;
  std::optional<int32_t> TrimFactor;
  std::optional<int32_t> Precision;
};

// Encrypting one value.
struct ExplicitEncryptionOptions {
  std::optional<bson::primitive::Binary> KeyID;
  std::optional<std::string> KeyAltName;
  std::string Algorithm;
  std::string QueryType;
  std::optional<int64_t> ContentionFactor;
  std::shared_ptr<const ExplicitRangeOptions> RangeOptions;

  ExplicitEncryptionOptions& SetKeyID(const bson::primitive::Binary& v) { return detail::set(*this, KeyID, v); }
  ExplicitEncryptionOptions& SetKeyAltName(std::string v) { return detail::set(*this, KeyAltName, std::move(v)); }
  ExplicitEncryptionOptions& SetAlgorithm(std::string v) { return detail::set(*this, Algorithm, std::move(v)); }
  ExplicitEncryptionOptions& SetQueryType(std::string v) { return detail::set(*this, QueryType, std::move(v)); }
  ExplicitEncryptionOptions& SetContentionFactor(int64_t v) { return detail::set(*this, ContentionFactor, v); }
  // Keeps a copy of its own.
  ExplicitEncryptionOptions& SetRangeOptions(const ExplicitRangeOptions& v) {
    return detail::set(*this, RangeOptions, std::make_shared<const ExplicitRangeOptions>(v));
  }
};

// Re-wrapping data keys under another master key.
struct RewrapManyDataKeyOptions {
  std::optional<std::string> Provider;
  bsoncore::OwnedDocument MasterKey;

  RewrapManyDataKeyOptions& SetProvider(std::string v) { return detail::set(*this, Provider, std::move(v)); }
  RewrapManyDataKeyOptions& SetMasterKey(bsoncore::OwnedDocument v) {
    return detail::set(*this, MasterKey, std::move(v));
  }
};

}  // namespace quarn::options
