// The adapter between WebKit's downloads and the program's: each becomes a
// first transfer, handed over through WebEvents.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/web/web_events.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GCancellable GCancellable;

namespace platform {

class WebKitTransfer;

// Takes every download that `session` starts, reads what the rest of it
// would be asked with (final address, validator, cookies, the view's agent)
// and the file's name, and hands it over as a first transfer through
// `events`, which outlives this object.
class WebKitTransfers {
 public:
  struct Events {
    // A download has started: the navigation that led to it has its answer.
    std::function<void()> started;
    // Whenever needs_webkit() may have changed.
    std::function<void()> changed;
  };

  // `user_agent` is the session's views'.  This is the only handler of the
  // session's "download-started".
  WebKitTransfers(WebKitNetworkSession* session, std::string user_agent, WebEvents& events_to,
                  Events events);
  WebKitTransfers(const WebKitTransfers&) = delete;
  WebKitTransfers& operator=(const WebKitTransfers&) = delete;
  // Lets go of the session.  A transfer still running is stopped (this
  // only happens when the program ends): what it received stays in its part.
  ~WebKitTransfers();

  // A transfer of this session has not ended yet: the session must stay.
  bool needs_webkit() const { return !m_live.empty(); }

 private:
  friend class WebKitTransfer;
  static void on_download_started(WebKitNetworkSession*, WebKitDownload* download,
                                  WebKitTransfers* self);

  WebKitNetworkSession* m_session;
  std::string m_user_agent;
  WebEvents& m_to;
  Events m_events;
  GCancellable* m_cancellable;  // ours: cancelled when the session goes
  // Every transfer whose WebKit download has not ended; those that have
  // not been handed to the list yet are held here.
  std::set<WebKitTransfer*> m_live;
  std::map<WebKitTransfer*, std::unique_ptr<WebKitTransfer>> m_unclaimed;
};

}  // namespace platform
