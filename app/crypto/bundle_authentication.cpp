/*
 * Puts the values of one pre-key entry, together with fixed labels, into a JSON array and returns
 * its compact text as the bytes to sign or verify.
 */
#include "crypto/bundle_authentication.h"

#include "core/json.h"
#include "core/labels.h"

namespace varnel {

Bytes bundleSignatureInput(std::string_view userId, std::string_view deviceId,
                           std::string_view identityKey, std::string_view signedPreKey,
                           std::string_view mlKemPublicKey, std::string_view mlDsaPublicKey,
                           int64_t oneTimePreKeyId, std::string_view oneTimePreKey,
                           int64_t issuedAt, int64_t expiresAt) {
  // An array has no keys, so position alone gives a value its meaning. Reordering, adding or
  // retyping an element changes the bytes, and existing signatures stop verifying.
  OrderedJson items = OrderedJson::array();
  items.push_back(labels::kBundleSignatureLabel);
  items.push_back(userId);
  items.push_back(deviceId);
  items.push_back(labels::kBundleKemSuite);
  items.push_back(labels::kBundleSignatureSuite);
  items.push_back(identityKey);
  items.push_back(signedPreKey);
  items.push_back(mlKemPublicKey);
  items.push_back(mlDsaPublicKey);
  // Goes in as a JSON number: 7 is written without quotes.
  items.push_back(oneTimePreKeyId);
  items.push_back(oneTimePreKey);
  items.push_back(issuedAt);
  items.push_back(expiresAt);
  items.push_back(labels::kBundleRatchetScheme);
  return toBytes(compactJson(items));
}

}  // namespace varnel
