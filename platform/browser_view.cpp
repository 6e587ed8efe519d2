#include "platform/browser_view.h"

#include <gtkmm/binlayout.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/root.h>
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
