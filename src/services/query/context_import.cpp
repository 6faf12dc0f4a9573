#include "services/query/context_import.h"

#include <openssl/evp.h>

#include "core/text.h"
#include "logging/logging.h"
#include "services/query/query_service.h"
#include "vault/vault.h"

namespace qm::services::query {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;  // both keys zero: the initial constants stand as they are
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    s.absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::uint64_t context_marker_hash(std::string_view document) {
  std::string bytes(document);
  bytes += '\xff';
  return siphash13(bytes);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  struct Unit {
    std::uint64_t size;
    const char* symbol;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(ns / unit.size);
    std::uint64_t frac = ns % unit.size;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, std::to_string(unit.size).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + unit.symbol;
  }
  return "0ns";
}

Result<void> QueryService::ensure_context_in_memory(const std::string& user_id) const {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [start] { return format_elapsed(std::chrono::steady_clock::now() - start); };
  if (!memory_) return {};
  QM_TRY(agent_->refresh_context(user_id));
  logging::info(kLogTarget, "ensure_context_in_memory: refresh_context took " + elapsed());

  const std::optional<std::string> document = agent_->get_context_markdown();
  if (!document || text::trim(*document).empty()) return {};
  const std::string digest = md5_hex(*document);
  {
    // A digest this process has already seen stored needs no keyring read
    // (a round trip to the secret service) on every turn.
    std::lock_guard lock(import_mutex_);
    if (confirmed_context_digest_ == digest) {
      logging::info(kLogTarget, "ensure_context_in_memory: md5 unchanged, skipping import (elapsed " + elapsed() + ")");
      return {};
    }
  }
  const std::optional<std::string> stored = QM_TRY(vault::get_secret(kContextDigestSecret));
  if (stored && *stored == digest) {
    // Waits for an import in progress before reporting.
    std::lock_guard lock(import_mutex_);
    confirmed_context_digest_ = digest;
    logging::info(kLogTarget, "ensure_context_in_memory: md5 unchanged, skipping import (elapsed " + elapsed() + ")");
    return {};
  }

  const std::uint64_t hash = context_marker_hash(*document);
  std::lock_guard lock(import_mutex_);
  if (imported_context_hash_ == hash) return {};
  QM_TRY(memory_->append_message(user_id, "context", std::string(kContextMemoryPrefix) + *document));
  imported_context_hash_ = hash;
  QM_TRY(vault::set_secret(kContextDigestSecret, digest));
  confirmed_context_digest_ = digest;
  logging::info(kLogTarget, "ensure_context_in_memory: imported context into memory (elapsed " + elapsed() + ")");
  return {};
}

}  // namespace qm::services::query
