// WebKit's downloads, turned into first transfers for the program's list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/web/first_transfer.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GCancellable GCancellable;

namespace platform {

class WebKitTransfer;

// Takes every download that `session` starts, reads what the rest of it
// would be asked with (final address, validator, cookies, the view's agent)
// and the file's name, and hands it to `list` as a first transfer.
class WebKitTransfers {
 public:
  // `user_agent` is the session's views'; `on_change` is called whenever
  // needs_webkit() may have changed.
  WebKitTransfers(WebKitNetworkSession* session, std::string user_agent,
                  std::shared_ptr<DownloadList> list, std::function<void()> on_change);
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
  std::shared_ptr<DownloadList> m_list;
  std::function<void()> m_on_change;
  GCancellable* m_cancellable;  // ours: cancelled when the session goes
  // Every transfer whose WebKit download has not ended; those that have
  // not been handed to the list yet are held here.
  std::set<WebKitTransfer*> m_live;
  std::map<WebKitTransfer*, std::unique_ptr<WebKitTransfer>> m_unclaimed;
};

}  // namespace platform
