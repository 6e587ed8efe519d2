// The WebKit side of the browser view, built as the module that BrowserView
// loads on its first navigation.
#include "platform/web/web_engine.h"

#include <webkit/webkit.h>

#include <memory>

#include "platform/web/downloads.h"

namespace platform {
namespace {

// WebKit saves attachments by itself, but ignores other answers it cannot
// show; a browser offers those for saving too.
gboolean download_what_cannot_be_shown(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
      webkit_response_policy_decision_is_mime_type_supported(response))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

class WebKitEngine : public WebEngine {
 public:
  explicit WebKitEngine(const WebEngineSetup& setup) {
    // A web context and a session of the engine's own: their processes end
    // with them, when the engine is let go.  The default context would
    // keep its web process for the run.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new();
    m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "network-session", session, "web-context", context, nullptr)));
    g_object_unref(context);  // the view holds its own references
    g_object_unref(session);
    WebKitWebView* view = m_view;
    m_downloads = std::make_unique<Downloads>(
        webkit_web_view_get_network_session(view), setup.parent,
        webkit_settings_get_user_agent(webkit_web_view_get_settings(view)));
    if (setup.destination_asker) m_downloads->set_destination_asker(setup.destination_asker);
    m_downloads->set_desktop(setup.desktop);
    m_activity = setup.activity;
    m_downloads->set_on_activity(m_activity);
    g_signal_connect(view, "load-changed", G_CALLBACK(&WebKitEngine::on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(download_what_cannot_be_shown), nullptr);

    // The view works online, is not silent (WebKit shows its own script
    // dialogs, authentication and certificate prompts), and zooms text only,
    // at the middle of a five-step scale: 100%.
    webkit_settings_set_zoom_text_only(webkit_web_view_get_settings(view), TRUE);
    webkit_web_view_set_zoom_level(view, 1.0);
  }

  ~WebKitEngine() override {
    g_signal_handlers_disconnect_by_data(m_view, this);
    // Downloads still running end with the view; their parts stay.
    m_downloads.reset();
    g_object_unref(m_view);
  }

  WebKitEngine(const WebKitEngine&) = delete;
  WebKitEngine& operator=(const WebKitEngine&) = delete;

  GtkWidget* widget() override { return GTK_WIDGET(m_view); }

  void load(const std::string& uri) override { webkit_web_view_load_uri(m_view, uri.c_str()); }

  std::string current_address() const override {
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
  }

  Downloads& downloads() override { return *m_downloads; }

  bool idle() const override {
    return !m_page_shown && !webkit_web_view_is_loading(m_view) && m_downloads->idle();
  }

 private:
  // A navigation that becomes a download commits nothing; one that commits
  // shows a page, which the engine then keeps.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, WebKitEngine* self) {
    if (event == WEBKIT_LOAD_COMMITTED) self->m_page_shown = true;
    if (self->m_activity) self->m_activity();
  }

  WebKitWebView* m_view;  // a reference of our own
  std::function<void()> m_activity;
  bool m_page_shown = false;
  std::unique_ptr<Downloads> m_downloads;
};

}  // namespace
}  // namespace platform

extern "C" __attribute__((visibility("default"))) platform::WebEngine* platform_create_web_engine(
    const platform::WebEngineSetup& setup) {
  return new platform::WebKitEngine(setup);
}
