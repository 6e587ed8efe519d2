// A limit on the transfers that one client address has open at once, as a
// file host sets one (nginx's limit_conn): past it a request is turned away
// at once rather than queued.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace resolver {

class ClientLimit {
 public:
  // `most`: transfers at once from one address; 0 for no limit.
  explicit ClientLimit(unsigned most) : m_most(most) {}
  ClientLimit(const ClientLimit&) = delete;
  ClientLimit& operator=(const ClientLimit&) = delete;

  // A place for one transfer from `address`, held until the returned object
  // goes; null when the address already has the most it may.  The limit
  // must outlive every place it gave.
  std::shared_ptr<void> enter(const std::string& address);

 private:
  void leave(const std::string& address);

  const unsigned m_most;
  std::mutex m_mutex;
  std::map<std::string, unsigned> m_open;
};

}  // namespace resolver
