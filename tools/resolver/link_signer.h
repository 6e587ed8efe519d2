// Direct addresses that expire: each carries its expiry time and an HMAC
// over the file's name and that time, under a key that lives only as long
// as the server, so that an address cannot be made to last longer by editing
// it and no address outlives the server that gave it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace resolver {

class LinkSigner {
 public:
  // Draws a new random key.
  LinkSigner();

  // The signature, as lowercase hex, of `name` valid until `expires` (Unix
  // time in seconds).
  std::string sign(const std::string& name, std::int64_t expires) const;

  // Whether `signature` was made by sign() for `name` and `expires`, given
  // as the query sent them, and `now` is still before `expires`.
  bool accepts(const std::string& name, const std::string& expires, const std::string& signature,
               std::int64_t now) const;

 private:
  std::vector<unsigned char> m_key;
};

}  // namespace resolver
