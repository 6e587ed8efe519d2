#include "tools/resolver/client_limit.h"

namespace resolver {

std::shared_ptr<void> ClientLimit::enter(const std::string& address) {
  {
    const std::lock_guard lock(m_mutex);
    unsigned& open = m_open[address];
    if (m_most != 0 && open >= m_most) return nullptr;
    ++open;
  }
  // The place's only content is its release; the pointer it holds is this
  // limit, which is never null.
  return std::shared_ptr<void>(
      this, [address](void* limit) { static_cast<ClientLimit*>(limit)->leave(address); });
}

void ClientLimit::leave(const std::string& address) {
  const std::lock_guard lock(m_mutex);
  if (--m_open[address] == 0) m_open.erase(address);
}

}  // namespace resolver
