#include "platform/browser_view.h"

#include <gtkmm/binlayout.h>
#include <webkit/webkit.h>

#include "platform/text.h"

namespace platform {

BrowserView::BrowserView() {
  set_layout_manager(Gtk::BinLayout::create());

  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  m_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  g_object_unref(session);  // the view holds its own reference
  gtk_widget_set_parent(m_view, GTK_WIDGET(gobj()));

  // The view works online, is not silent (WebKit shows its own script
  // dialogs, authentication and certificate prompts), and zooms text only, at
  // the middle of a five-step scale: 100%.
  auto* web_view = WEBKIT_WEB_VIEW(m_view);
  webkit_settings_set_zoom_text_only(webkit_web_view_get_settings(web_view), TRUE);
  webkit_web_view_set_zoom_level(web_view, 1.0);
}

BrowserView::~BrowserView() { gtk_widget_unparent(m_view); }

void BrowserView::navigate(std::string_view address) {
  const std::string uri = to_utf8(address);
  m_navigation_requested.emit(uri);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), uri.c_str());
}

std::string BrowserView::current_address() const {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(m_view));
  return uri ? uri : "";
}

bool BrowserView::grab_focus_vfunc() { return gtk_widget_grab_focus(m_view); }

}  // namespace platform
