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
  m_downloads =
      std::make_unique<Downloads>(webkit_web_view_get_network_session(WEBKIT_WEB_VIEW(m_view)),
                                  [this] { return dynamic_cast<Gtk::Window*>(get_root()); });

  // WebKit saves attachments by itself, but ignores other answers it cannot
  // show; a browser offers those for saving too.
  g_signal_connect(m_view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                     if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
                         webkit_response_policy_decision_is_mime_type_supported(response))
                       return FALSE;
                     webkit_policy_decision_download(decision);
                     return TRUE;
                   }),
                   nullptr);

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

BrowserView::~BrowserView() {
  // Downloads still running end with the view, leaving no partial files.
  m_downloads.reset();
  gtk_widget_unparent(m_view);
}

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
