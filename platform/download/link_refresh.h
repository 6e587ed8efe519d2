// A download's address, and fresh addresses for it when it expires: the
// share page it was resolved from is asked of the resolver again, and a
// fresh address is taken only when it gives the file the part holds (the
// same-file check), before any byte from it is added to the part.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/download/byte_ranges.h"
#include "platform/download/part.h"
#include "platform/download/range_request.h"
#include "platform/download/resume_policy.h"
#include "platform/http/http_fetch.h"

namespace platform {
class MainLoopSource;
class ProxyLookup;
}  // namespace platform

namespace download {

// The resolver's answer as a direct address: its text up to the first zero
// byte, without the blanks and line ends around it.  Nothing when that is
// not an http or https address.
std::optional<std::string> direct_address(std::string answer);

// Whether a fresh address gives the file the part holds (link_refresh.cpp).
class SameFileCheck;
struct SameFileResult;

// Asks the resolver for the direct address of `share_page`, without waiting:
// `answer` is called once, from the main loop, with the text of its answer
// (empty when none came), unless the returned request goes first.
using AskResolver = std::function<std::unique_ptr<platform::FetchRequest>(
    const std::string& share_page, std::function<void(std::string answer)> answer)>;

// The address a download fetches from, the way to it (the desktop's proxy)
// and the share page it came from; and, once it has expired, the asking
// for a fresh one, again after a wait when an ask fails, and at most so
// many times an hour by the download itself.
class LinkRefresh {
 public:
  enum class Stage {
    fresh,       // the address gives the file, as far as is known
    stale,       // it has expired; connections on it still run, and no new one opens
    asking,      // a fresh one is asked of the resolver, and checked
    waiting,     // the last ask failed; it is asked again after a wait
    given_up,    // none could be had by the download itself: 继续 asks again
    other_file,  // a fresh address gives another file: only starting over may follow
  };

  // What the asking needs of the download, and what it tells it.  Calls
  // come from the main loop.
  class Owner {
   public:
    // How a fresh address is asked: the view's cookies, agent and referrer
    // (the address, proxy, range and If-Range are the check's own).
    virtual RangeRequest::Ask how_to_ask() const = 0;
    // The part: its version, the first answer's media type, the bytes it
    // holds now and its file.
    virtual const Validator& version() const = 0;
    virtual const std::string& expected_type() const = 0;
    virtual ByteRanges held() const = 0;
    virtual const std::string& part_path() const = 0;

    // The fresh address gives the same file and is the address now;
    // `ranges` when its check was answered with a range.
    virtual void link_refreshed(bool ranges) = 0;
    // The fresh address at `url` gives another file, of `version`.
    virtual void link_gives_other_file(const std::string& url, const Validator& version) = 0;
    // The resolver gave no usable address, or the one it gave does not
    // give the file.
    virtual void refresh_failed(const std::string& why) = 0;
    // After a failure's wait, the resolver is asked again now.
    virtual void refresh_asks_again() = 0;

   protected:
    ~Owner() = default;
  };

  LinkRefresh(Owner& owner, AskResolver ask_resolver, RetryPolicy retry, int per_hour);
  LinkRefresh(const LinkRefresh&) = delete;
  LinkRefresh& operator=(const LinkRefresh&) = delete;
  ~LinkRefresh();

  void set(std::string url, std::string share_page);
  const std::string& address() const { return m_url; }
  const std::string& share_page() const { return m_share_page; }
  // The proxy for the address, once looked up; look_up_proxy() starts a
  // lookup unless one runs, and calls `found` from the loop with it known.
  const std::optional<std::string>& proxy() const { return m_proxy; }
  void look_up_proxy(std::function<void()> found);
  void forget_proxy();

  Stage stage() const { return m_stage; }
  // Whether a fresh address is being asked for (also while connections on
  // the expired one run to their ends).
  bool refreshing() const { return m_stage == Stage::asking || m_stage == Stage::waiting; }
  bool can_refresh() const { return m_ask_resolver && !m_share_page.empty(); }
  // Whether the download may ask for one more fresh link by itself.
  bool under_cap();
  // Fresh addresses that have replaced the address so far.
  int count() const { return m_count; }
  // Failed asks in a row of the refresh under way, and the last one's reason.
  int failures() const { return m_failures; }
  const std::string& last_failure() const { return m_reason; }

  // The address has expired while connections still run on it.
  void mark_stale() { m_stage = Stage::stale; }
  // Asks for a fresh address now, and counts the ask in the hour's.
  void begin();
  // A failed ask: asked again after the retry policy's wait; false, and
  // nothing asked, when the attempts are used up.
  bool ask_again_later(const std::string& why);
  // No fresh address can be had by the download itself.
  void give_up() { m_stage = Stage::given_up; }
  // Keeps a fresh address that gives another file, for start_over().
  void hold_other_file(const std::string& url, const Validator& version);
  // Takes the address kept by hold_other_file() as the address; its file's
  // version, or nothing when none was kept.
  std::optional<Validator> take_other_file();
  // Stops asking; the address stays.
  void stop();

 private:
  void ask_resolver();
  void on_resolver_answer(std::string answer);
  void check_same_file(const std::string& url, const std::string& found_proxy);
  void on_checked(const std::string& url, const std::string& found_proxy,
                  const SameFileResult& result);

  Owner& m_owner;
  AskResolver m_ask_resolver;
  RetryPolicy m_retry;
  int m_per_hour;
  std::string m_url;
  std::string m_share_page;
  std::optional<std::string> m_proxy;
  std::unique_ptr<platform::ProxyLookup> m_proxy_lookup;
  Stage m_stage = Stage::fresh;
  int m_count = 0;
  int m_failures = 0;
  std::string m_reason;
  std::deque<std::int64_t> m_starts;  // of the download's own asks, within the last hour
  std::unique_ptr<platform::FetchRequest> m_resolver_ask;
  std::unique_ptr<platform::ProxyLookup> m_fresh_proxy_lookup;
  std::unique_ptr<SameFileCheck> m_check;
  std::unique_ptr<platform::MainLoopSource> m_timer;
  std::optional<std::pair<std::string, Validator>> m_other_file;
};

}  // namespace download
