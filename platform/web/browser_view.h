// The embedded web view, as a gtkmm widget: the stand-in that takes its
// place until the engine is needed, the loading of the engine's module,
// and its release when idle.
#pragma once

#include <giomm/cancellable.h>
#include <gtkmm/widget.h>
#include <sigc++/signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/download/download_list.h"
#include "platform/web/pending_navigation.h"
#include "platform/web/web_engine.h"

namespace platform {

class Downloads;

// A place in the window for a web view, which takes the keyboard focus and
// loads what navigate() asks for.  The engine behind it (see WebEngine) is
// loaded by the first navigate(): WebKit costs start-up time and memory that
// a view nobody has asked for should not.  Until then the widget stands in
// for it, empty, and takes the focus itself.  An answer the engine cannot
// show, or one sent as an attachment, becomes a download of the list the
// view is given (see Downloads, which shows it).  An engine that has stayed
// idle for a minute (no page, no question, no download that still needs
// WebKit) is let go with its processes, and the stand-in takes its place
// again until the next navigation.  The downloads and their window stay
// with the view, and the next engine reports to them.
class BrowserView : public Gtk::Widget, private download::DownloadList::Observer {
 public:
  // Shows the downloads of `list`, which outlives the view.  Without one
  // (a window made on its own, as tests make it) the view keeps a list of
  // its own, which keeps no record of unfinished downloads.
  explicit BrowserView(download::DownloadList* list = nullptr);
  BrowserView(const BrowserView&) = delete;
  BrowserView& operator=(const BrowserView&) = delete;
  ~BrowserView() override;

  // Asks the view to load `address`, with no extra headers and no post data.
  // The address goes to WebKit as UTF-8 and otherwise unchanged; the view
  // reports failures through its own pages and dialogs, not to the caller.
  // `share_page` is the share page that `address` was resolved from, empty
  // when it was not: a download that the navigation starts keeps it, to ask
  // for a fresh address when this one expires.
  void navigate(std::string_view address, std::string_view share_page = {});

  // Emitted with the address of every navigation request, as WebKit receives it.
  sigc::signal<void(const std::string&)>& signal_navigation_requested() {
    return m_navigation_requested;
  }

  // Begins loading the engine, so that the navigation which usually follows
  // finds it ready, and returns at once: the module is loaded on a worker
  // thread, then the engine is made from the main loop.  Does nothing when
  // the engine is there or on its way.  An engine made this way and never
  // used is let go when idle, as any other.
  void prepare_engine();

  // The address the view shows or is loading, empty before the first load.
  std::string current_address() const;

  // The list whose downloads the view shows.
  download::DownloadList& download_list() { return *m_list; }

  // Replaces the save dialog of downloads, e.g. by a test that answers by
  // itself.  Set it before the first navigation.
  void set_destination_asker(DestinationAsker asker) { m_destination_asker = std::move(asker); }
  // Replaces what downloads tell the desktop (a test that records it).  Set
  // it before the first navigation.
  void set_download_desktop(DownloadDesktop desktop) { m_download_desktop = std::move(desktop); }

  // Replaces the dialog windows in which the view's pages and servers ask
  // the user (script dialogs, logins, certificates), e.g. by a test that
  // answers by itself.  Set it before the first navigation.
  void set_question_asker(WebQuestionAsker asker) { m_question_asker = std::move(asker); }

  // What the user sees of the downloads; nothing before the first
  // navigation, or before the list had something to show.
  Downloads* downloads() { return m_downloads.get(); }

  // When the row of a navigation that has had no answer shows, and when it
  // says that the host sends nothing (see Downloads::set_navigation_timing).
  // Set it before the first navigation.
  void set_navigation_timing(NavigationTiming timing) { m_navigation_timing = timing; }

  // How long an idle engine is kept; a minute unless a test says otherwise.
  void set_engine_idle_time(std::chrono::milliseconds time) { m_idle_time = time; }
  bool engine_loaded() const { return m_engine != nullptr; }

 protected:
  bool grab_focus_vfunc() override;

 private:
  // Makes what shows the downloads the first time it is needed; it
  // observes the list from then on.
  Downloads& ensure_downloads();
  // Until then the view observes the list itself, and makes it.
  void added(download::DownloadList::Id id, download::DownloadList::Origin origin,
             download::DownloadList::Renamed renamed) override;
  void changed(download::DownloadList::Id id) override;
  void set_aside(const download::SetAside& aside) override;
  // Loads the engine the first time; false when it cannot be loaded.
  bool ensure_engine();
  // Makes the engine once prepare_engine()'s module load has ended.
  void on_module_loaded(bool loaded);
  // Starts or stops the wait after which an idle engine is let go.
  void on_engine_activity();
  void release_engine();

  // Declared first, so that it goes last.
  std::unique_ptr<download::DownloadList> m_own_list;
  download::DownloadList* m_list;
  std::unique_ptr<Downloads> m_downloads;
  std::unique_ptr<WebEngine> m_engine;
  // Set while prepare_engine()'s module load runs; cancelled when the view goes.
  Glib::RefPtr<Gio::Cancellable> m_preparing;
  sigc::connection m_preparing_dialog;  // readies the save dialog, from the loop
  DestinationAsker m_destination_asker;
  WebQuestionAsker m_question_asker;
  DownloadDesktop m_download_desktop;
  std::chrono::milliseconds m_idle_time{std::chrono::minutes(1)};
  NavigationTiming m_navigation_timing;
  sigc::connection m_idle_wait;
  sigc::signal<void(const std::string&)> m_navigation_requested;
};

}  // namespace platform
