// The web engine behind BrowserView.  It lives in a module of its own, the
// only part of the program that links WebKit, and is loaded the first time
// the view is asked to navigate: until then the program neither pays for
// loading WebKit nor holds its memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/web/web_questions.h"

typedef struct _GtkWidget GtkWidget;

namespace Gtk {
class Window;
}  // namespace Gtk

namespace platform {

class WebEvents;

// Where the user chose to save a file, or nothing when they cancelled.
using DestinationAnswer = std::function<void(std::optional<std::string> path)>;
// Asks for a destination on behalf of `parent`, suggesting `file_name` in the
// user's Downloads folder, and answers, now or later.
using DestinationAsker = std::function<void(Gtk::Window* parent, const std::string& file_name,
                                            DestinationAnswer answer)>;

// A desktop notification about a download that has ended.
struct DownloadNotice {
  std::string title;   // "下载完成" or "下载失败"
  std::string body;    // the file's name, and why it failed
  std::string folder;  // opened when the notification is activated
};

// What downloads tell the desktop session.  Where a member is empty, the
// application's own is used: gtk_application_inhibit() while downloads run,
// and a GNotification when one ends while none of the program's windows has
// the focus.
struct DownloadDesktop {
  // Called with true and the reason when downloads start running, with
  // false when none runs any more.
  std::function<void(bool busy, const std::string& reason)> set_busy;
  std::function<void(const DownloadNotice& notice)> notify;
};

// What the browser view hands to the engine it creates.
struct WebEngineSetup {
  // The window that dialogs and the downloads window belong to.
  std::function<Gtk::Window*()> parent;
  // Replaces the dialog windows of script dialogs, logins and certificate
  // questions when set.
  WebQuestionAsker question_asker;
  // Called whenever what idle() answers may have changed.
  std::function<void()> activity;
  // Where the engine tells what its navigations lead to: files, failures
  // and pages.  It outlives the engine.
  WebEvents* events = nullptr;
};

// A WebKit view in a session of its own that keeps nothing on disk, with its
// settings applied (online, not silent, text zoom at 100%): its navigation
// and the policy that decides what an answer is.  The view lies out of
// sight, so whatever it meets is told elsewhere: its script dialogs, logins
// and certificate questions go to WebQuestions, and a failed navigation, a
// web page and a file (any answer that is not an HTML page) are raised as
// WebEvents.  It adds no rows of its own.
class WebEngine {
 public:
  virtual ~WebEngine() = default;
  // The engine's own widget, which the engine keeps a reference to; the
  // browser view makes it its only child.
  virtual GtkWidget* widget() = 0;
  // Starts loading `uri` (UTF-8), with no extra headers and no post data.
  virtual void load(const std::string& uri) = 0;
  // Starts WebKit's processes ahead of the first load, with an empty page,
  // so that the first load does not wait for them; nothing when the view
  // has loaded anything already.  The empty page is no navigation: it has
  // no row, and a load asked for meanwhile simply replaces it.
  virtual void prepare() = 0;
  // The address the view shows or is loading, empty before the first load.
  virtual std::string current_address() const = 0;
  // Whether the engine could go without anyone noticing: it shows no page,
  // loads none, has no question open, and WebKit's part of every download
  // is over (see WebKitTransfers::needs_webkit).
  virtual bool idle() const = 0;
};

}  // namespace platform

// The module's one entry point, looked up by this name when it is loaded.
#define PLATFORM_WEB_ENGINE_FACTORY "platform_create_web_engine"
using PlatformWebEngineFactory = platform::WebEngine* (*)(const platform::WebEngineSetup& setup);
