#include "platform/web/browser_view.h"

#include <gio/gio.h>
#include <glibmm/main.h>
#include <gmodule.h>
#include <gtkmm/binlayout.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/root.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/text.h"
#include "platform/web/downloads.h"
#include "platform/web/save_dialog.h"

namespace platform {
namespace {

// The engine module sits in lib/valdrune beside the program's bin folder:
// /usr/lib/valdrune for /usr/bin/valdrune, and build/lib/valdrune for the
// programs of a build tree.
std::string engine_module_path() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path().parent_path() / "lib" / "valdrune" / "libvaldrune-web.so").string();
}

// Loaded once and kept for the run: WebKit cannot be unloaded.  Whoever
// comes first loads it, a warm-up on a worker thread or a navigation on the
// GUI thread; a navigation that comes while the warm-up is loading waits
// for that load to end instead of starting its own.
PlatformWebEngineFactory engine_factory() {
  static std::once_flag loaded;
  static PlatformWebEngineFactory factory = nullptr;
  std::call_once(loaded, [] {
    const std::string path = engine_module_path();
    GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
    gpointer symbol = nullptr;
    if (!module || !g_module_symbol(module, PLATFORM_WEB_ENGINE_FACTORY, &symbol)) {
      g_warning("cannot load the web view from %s: %s", path.c_str(), g_module_error());
      return;
    }
    g_module_make_resident(module);
    factory = reinterpret_cast<PlatformWebEngineFactory>(symbol);
  });
  return factory;
}

}  // namespace

BrowserView::BrowserView(download::DownloadList* list)
    : m_own_list(list ? nullptr : std::make_unique<download::DownloadList>()),
      m_list(list ? list : m_own_list.get()) {
  // Until the downloads are shown, the view hears what the list does.
  m_list->set_observer(this);
  set_layout_manager(Gtk::BinLayout::create());
  set_focusable(true);

  // The view is one stop of the window's Tab cycle: Tab and Shift+Tab leave
  // it instead of moving through the page, which WebKit would otherwise do
  // (and, with no page loaded, not do at all).
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType state) {
        const bool tab =
            keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab;
        if (!tab || (state & (Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK)) !=
                        Gdk::ModifierType{})
          return false;
        const bool backward = keyval == GDK_KEY_ISO_Left_Tab ||
                              (state & Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType{};
        auto* root = dynamic_cast<Gtk::Widget*>(get_root());
        return root && root->child_focus(backward ? Gtk::DirectionType::TAB_BACKWARD
                                                  : Gtk::DirectionType::TAB_FORWARD);
      },
      false);
  add_controller(keys);
}

BrowserView::~BrowserView() {
  // A module load still running ends on its own; what it finds is not for
  // this view any more.
  if (m_preparing) m_preparing->cancel();
  m_idle_wait.disconnect();
  m_preparing_dialog.disconnect();
  if (m_engine) gtk_widget_unparent(m_engine->widget());
  // Reset here, not as members: the engine's last calls find no engine,
  // and what shows the downloads goes after the engine that reports to it.
  m_engine.reset();
  m_downloads.reset();
  m_list->set_observer(nullptr);
}

Downloads& BrowserView::ensure_downloads() {
  if (!m_downloads) {
    // It observes the list from now on.
    m_downloads = std::make_unique<Downloads>(
        *m_list, [this] { return dynamic_cast<Gtk::Window*>(get_root()); });
    if (m_destination_asker) m_downloads->set_destination_asker(m_destination_asker);
    m_downloads->set_desktop(m_download_desktop);
    m_downloads->set_navigation_timing(m_navigation_timing);
    m_downloads->set_navigator([this](const std::string& address, const std::string& share_page) {
      navigate(address, share_page);
    });
  }
  return *m_downloads;
}

void BrowserView::added(download::DownloadList::Id id, download::DownloadList::Origin origin,
                        download::DownloadList::Renamed renamed) {
  ensure_downloads().added(id, origin, renamed);
}

void BrowserView::changed(download::DownloadList::Id id) { ensure_downloads().changed(id); }

void BrowserView::set_aside(const download::SetAside& aside) {
  ensure_downloads().set_aside(aside);
}

bool BrowserView::ensure_engine() {
  if (m_engine) return true;
  const PlatformWebEngineFactory factory = engine_factory();
  if (!factory) return false;
  m_engine.reset(
      factory({[this] { return dynamic_cast<Gtk::Window*>(get_root()); }, m_question_asker,
               [this] { on_engine_activity(); }, &ensure_downloads()}));
  gtk_widget_set_parent(m_engine->widget(), GTK_WIDGET(gobj()));
  // The engine's view takes the focus from here on; the stand-in hands it
  // over if it has it.
  const bool had_focus = has_focus();
  set_focusable(false);
  if (had_focus) gtk_widget_grab_focus(m_engine->widget());
  return true;
}

void BrowserView::prepare_engine() {
  if (m_engine || m_preparing) return;
  // Reading WebKit's libraries and relocating them takes a tenth of a
  // second or more, which the window must not wait for: the module is
  // loaded on a thread of GLib's pool.  The rest needs the GUI thread and
  // follows from the main loop, where the task's answer comes.
  m_preparing = Gio::Cancellable::create();
  GTask* task = g_task_new(
      nullptr, m_preparing->gobj(),
      [](GObject*, GAsyncResult* result, gpointer view) {
        // The view may have gone meanwhile; it cancelled the task then.
        if (g_cancellable_is_cancelled(g_task_get_cancellable(G_TASK(result)))) return;
        static_cast<BrowserView*>(view)->on_module_loaded(
            g_task_propagate_boolean(G_TASK(result), nullptr));
      },
      this);
  g_task_run_in_thread(task, [](GTask* loading, gpointer, gpointer, GCancellable*) {
    g_task_return_boolean(loading, engine_factory() != nullptr);
  });
  g_object_unref(task);
}

void BrowserView::on_module_loaded(bool loaded) {
  m_preparing.reset();
  // A navigation meanwhile has made the engine already.  Otherwise it is
  // made now, and its processes started: the network process, which comes
  // with the view's session, and the web process, with an empty page.  The
  // first answer would otherwise wait for both.  An engine nobody uses is
  // let go once idle, as any other.
  if (m_engine || !loaded || !ensure_engine()) return;
  m_engine->prepare();
  on_engine_activity();
  // The save dialog that a first download shows is readied too, from the
  // loop once drawing and input have had their turn.
  m_preparing_dialog = Glib::signal_idle().connect(
      [] {
        prepare_save_dialog();
        return false;
      },
      Glib::PRIORITY_LOW);
}

void BrowserView::on_engine_activity() {
  m_idle_wait.disconnect();
  if (!m_engine || !m_engine->idle()) return;
  m_idle_wait = Glib::signal_timeout().connect(
      [this] {
        // Let go from the main loop, never from inside the engine's calls.
        if (m_engine && m_engine->idle()) release_engine();
        return false;
      },
      static_cast<unsigned>(m_idle_time.count()));
}

// WebKit's web and network processes end with the view and its session;
// the module stays loaded, so the next navigation only makes a new view.
// The downloads stay with the list, detached from the session, and their
// rows here.
void BrowserView::release_engine() {
  GtkWidget* view = m_engine->widget();
  GtkRoot* root = gtk_widget_get_root(view);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  const bool had_focus = focus && (focus == view || gtk_widget_is_ancestor(focus, view));
  gtk_widget_unparent(view);
  m_engine.reset();
  set_focusable(true);
  if (had_focus) grab_focus();
}

void BrowserView::navigate(std::string_view address, std::string_view share_page) {
  const std::string uri = to_utf8(address);
  m_list->note_navigation(uri, std::string(share_page));
  ensure_downloads();
  m_navigation_requested.emit(uri);
  if (ensure_engine()) m_engine->load(uri);
}

std::string BrowserView::current_address() const {
  return m_engine ? m_engine->current_address() : "";
}

bool BrowserView::grab_focus_vfunc() {
  if (m_engine) return gtk_widget_grab_focus(m_engine->widget());
  return Gtk::Widget::grab_focus_vfunc();
}

}  // namespace platform
