/*
 * Supplies the desktop side of downloads. While busy, logout and suspend are inhibited through the
 * parent window's GtkApplication. When a download ends while no window of the program has the
 * focus, a GNotification is sent whose action opens the file's folder. A DownloadDesktop given to
 * replace() swaps either behaviour, and its empty members fall back to these defaults. set_busy
 * forwards only changes, and the destructor releases a busy state still held.
 */
#include "platform/web/download_desktop.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <filesystem>

namespace platform {
namespace {

// The application's action behind a notification: opens a folder in the
// desktop's file manager.  It stays for the run, as the module does.
constexpr char open_folder_action[] = "open-download-folder";

// The target is the folder path as a string variant, turned into a file URI for the default
// handler; a path that cannot be converted opens nothing.
void open_folder(GSimpleAction*, GVariant* folder, gpointer) {
  gchar* uri = g_filename_to_uri(g_variant_get_string(folder, nullptr), nullptr, nullptr);
  if (uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
}

void send_notification(const DownloadNotice& notice) {
  GApplication* application = g_application_get_default();
  if (!application) return;
  // The action is added to the default application at the first notification and kept from then
  // on. The map holds its own reference, so the local one is dropped.
  if (!g_action_map_lookup_action(G_ACTION_MAP(application), open_folder_action)) {
    GSimpleAction* action = g_simple_action_new(open_folder_action, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(open_folder), nullptr);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
  }
  GNotification* notification = g_notification_new(notice.title.c_str());
  g_notification_set_body(notification, notice.body.c_str());
  // The "app." prefix addresses the action on the application, and the folder becomes its string
  // target.
  g_notification_set_default_action_and_target(
      notification, (std::string("app.") + open_folder_action).c_str(), "s", notice.folder.c_str());
  g_application_send_notification(application, nullptr, notification);
  g_object_unref(notification);
}

}  // namespace

DownloadDesktopSession::DownloadDesktopSession(std::function<Gtk::Window*()> parent,
                                               std::function<bool()> own_windows_active)
    : m_parent(std::move(parent)), m_own_windows_active(std::move(own_windows_active)) {
  // Installs the defaults at once, so after construction m_desktop's two members are never empty.
  replace({});
}

DownloadDesktopSession::~DownloadDesktopSession() {
  // Only a busy state that this object set is released, and through m_desktop, so a replacing
  // set_busy hears it too.
  if (m_busy) m_desktop.set_busy(false, {});
}

void DownloadDesktopSession::replace(const DownloadDesktop& desktop) {
  m_desktop = desktop;
  if (!m_desktop.set_busy)
    m_desktop.set_busy = [this](bool busy, const std::string& reason) { inhibit(busy, reason); };
  if (!m_desktop.notify) m_desktop.notify = &send_notification;
}

void DownloadDesktopSession::inhibit(bool busy, const std::string& reason) {
  // Inhibits at most once. A busy request with no parent window or no application is dropped and
  // leaves nothing to undo.
  if (busy && !m_inhibited_application) {
    Gtk::Window* parent = m_parent();
    GtkApplication* application = parent ? gtk_window_get_application(parent->gobj()) : nullptr;
    if (!application) return;
    m_inhibit_cookie = gtk_application_inhibit(
        application, parent->gobj(),
        static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_LOGOUT |
                                                GTK_APPLICATION_INHIBIT_SUSPEND),
        reason.c_str());
    // A zero cookie means the request was refused. The application is referenced only on success,
    // and that reference is what the release branch checks.
    if (m_inhibit_cookie) m_inhibited_application = GTK_APPLICATION(g_object_ref(application));
  } else if (!busy && m_inhibited_application) {
    gtk_application_uninhibit(m_inhibited_application, m_inhibit_cookie);
    g_object_unref(m_inhibited_application);
    m_inhibited_application = nullptr;
    m_inhibit_cookie = 0;
  }
}

void DownloadDesktopSession::set_busy(bool busy) {
  // Only changes reach the desktop, so inhibit and release alternate.
  if (busy == m_busy) return;
  m_busy = busy;
  m_desktop.set_busy(busy, "正在下载文件");
}

bool DownloadDesktopSession::program_has_focus() const {
  // The downloads' own windows are checked first, then the main window, then any other window of
  // the same application.
  if (m_own_windows_active()) return true;
  Gtk::Window* parent = m_parent();
  if (!parent) return false;
  if (parent->is_active()) return true;
  if (GtkApplication* application = gtk_window_get_application(parent->gobj()))
    for (GList* window = gtk_application_get_windows(application); window; window = window->next)
      if (gtk_window_is_active(GTK_WINDOW(window->data))) return true;
  return false;
}

void DownloadDesktopSession::tell_ended(const std::string& destination, bool saved,
                                        const std::string& reason) {
  // A download that ends while the user is looking at the program gets no notification.
  if (program_has_focus()) return;
  const std::filesystem::path path(destination);
  DownloadNotice notice;
  // The folder is the destination's parent, which the notification's action opens.
  notice.folder = path.parent_path().string();
  if (saved) {
    notice.title = "下载完成";
    notice.body = path.filename().string();
  } else {
    notice.title = "下载失败";
    notice.body = path.filename().string() + "：" + reason;
  }
  m_desktop.notify(notice);
}

}  // namespace platform
