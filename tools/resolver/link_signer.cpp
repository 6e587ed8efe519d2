#include "tools/resolver/link_signer.h"

#include <glib.h>
#include <sys/random.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace resolver {
namespace {

constexpr std::size_t key_size = 32;

// Compares without stopping at the first difference, so that the time an
// answer takes tells nothing about how much of a guessed signature was right.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

LinkSigner::LinkSigner() : m_key(key_size) {
  if (getrandom(m_key.data(), m_key.size(), 0) != static_cast<ssize_t>(m_key.size()))
    throw std::runtime_error("no random bytes for the signing key");
}

std::string LinkSigner::sign(const std::string& name, std::int64_t expires) const {
  // The expiry is digits only, so the first ':' ends it whatever the name
  // holds, and no other name and time give the same text.
  const std::string message = std::to_string(expires) + ":" + name;
  const std::unique_ptr<gchar, decltype(&g_free)> hex(
      g_compute_hmac_for_string(G_CHECKSUM_SHA256, m_key.data(), m_key.size(), message.data(),
                                static_cast<gssize>(message.size())),
      &g_free);
  return hex.get();
}

bool LinkSigner::accepts(const std::string& name, const std::string& expires,
                         const std::string& signature, std::int64_t now) const {
  std::int64_t until = 0;
  const auto [end, error] = std::from_chars(expires.data(), expires.data() + expires.size(), until);
  if (expires.empty() || error != std::errc{} || end != expires.data() + expires.size() ||
      expires[0] == '-')
    return false;
  return now < until && same_text(sign(name, until), signature);
}

}  // namespace resolver
