#include "crypto/safety_number.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/errors.h"
#include "core/labels.h"

namespace varnel {
namespace {

using Digest = std::array<uint8_t, 32>;

// Hashes the parts in order into out; SHA-256 of OpenSSL, reused across the 5,200 rounds.
class Sha256 {
 public:
  Sha256() : m_ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!m_ctx) throw CryptoException("SHA-256 context unavailable");
  }
  void digest(std::initializer_list<ByteView> parts, Digest& out) {
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) == 1;
    for (ByteView p : parts) ok = ok && EVP_DigestUpdate(m_ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(m_ctx.get(), out.data(), &len) == 1;
    if (!ok || len != out.size()) throw CryptoException("SHA-256 failed");
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_ctx;
};

}  // namespace

std::string SafetyNumber::party(ByteView keyMaterial, std::string_view userId) {
  Sha256 sha;
  Digest h;
  sha.digest({ByteView(labels::kSafetyNumberVersion), keyMaterial, asBytes(userId)}, h);
  for (int i = 1; i < kIterations; ++i) {
    Digest next;
    sha.digest({ByteView(h), keyMaterial}, next);
    h = next;
  }
  std::string digits;
  digits.reserve(kPartyDigits);
  for (size_t j = 0; j < 6; ++j) {
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = (v << 8) | h[5 * j + k];
    std::string group = std::to_string(v % 100000);
    digits.append(5 - group.size(), '0');
    digits += group;
  }
  return digits;
}

std::string SafetyNumber::compute(ByteView localKeyMaterial, std::string_view localUserId,
                                  ByteView remoteKeyMaterial, std::string_view remoteUserId) {
  std::string a = party(localKeyMaterial, localUserId);
  std::string b = party(remoteKeyMaterial, remoteUserId);
  return a <= b ? a + b : b + a;
}

std::vector<std::string> SafetyNumber::formatLines(std::string_view number) {
  std::vector<std::string> lines;
  const size_t groups = number.size() / 5;
  for (size_t g = 0; g < groups; ++g) {
    if (g % 4 == 0) {
      lines.emplace_back();
    } else {
      lines.back() += ' ';
    }
    lines.back() += number.substr(g * 5, 5);
  }
  return lines;
}

}  // namespace varnel
