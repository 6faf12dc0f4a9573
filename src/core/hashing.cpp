/*
 * Hashes the bytes in one OpenSSL call, then writes each digest byte high nibble first, so 0x0f
 * becomes "0f".
 */
#include "core/hashing.h"

#include <openssl/evp.h>

namespace qm::hashing {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace qm::hashing
