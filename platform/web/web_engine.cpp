// The WebKit side of the browser view: the view, its navigation and the
// policy that decides what an answer is, built as the module that
// BrowserView loads on its first navigation.
#include "platform/web/web_engine.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/download/answer.h"
#include "platform/download/resume_policy.h"
#include "platform/web/busy_page_watch.h"
#include "platform/web/failure_reasons.h"
#include "platform/web/raw_header.h"
#include "platform/web/web_events.h"
#include "platform/web/webkit_transfers.h"

namespace platform {
namespace {

// Only these are shown as pages; every other answer is a file.
bool is_html(const char* mime_type) {
  return mime_type && (std::string_view(mime_type) == "text/html" ||
                       std::string_view(mime_type) == "application/xhtml+xml");
}

// What prepare() loads to start the web process, and what 停止网页 leaves.
constexpr char empty_page[] = "about:blank";

// How often a navigation is loaded again when WebKit dropped it (see
// on_load_failed); after that the row says what stands in the way.
constexpr int max_reloads = 3;

// The longest wait before a busy host is asked again, whatever its
// Retry-After says: the row counts it down, and the user may not wait
// longer for a sign.
constexpr std::chrono::seconds longest_busy_wait{300};

// How long after its load started a navigation is looked at once: if it
// has had no answer and WebKit no longer loads anything, the load was lost
// (see on_answer_wait_over).
constexpr auto answer_wait = std::chrono::seconds(10);

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

class WebKitEngine : public WebEngine {
 public:
  explicit WebKitEngine(const WebEngineSetup& setup) : m_parent(setup.parent) {
    // A web context and a session of the engine's own: their processes end
    // with them, when the engine is let go.  The default context would
    // keep its web process for the run.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new();
    // Media never plays by itself: nobody sees or hears this view.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_DENY, nullptr);
    // To assistive technologies it is a document frame named like the place
    // it fills in the window (WebKit gives it a bare widget role, and the
    // name of its class).
    m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "network-session", session, "web-context", context,
        "website-policies", policies, "accessible-role", GTK_ACCESSIBLE_ROLE_DOCUMENT, nullptr)));
    // The view holds its own references.
    g_object_unref(policies);
    g_object_unref(context);
    g_object_unref(session);
    WebKitWebView* view = m_view;
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, "网页视图",
                                   -1);
    m_session = webkit_web_view_get_network_session(view);
    m_activity = setup.activity;
    // What the engine meets is told to the program, which outlives it.
    m_events = setup.events;
    // A download that starts is the answer to the navigation waited for.
    m_user_agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(view));
    m_transfers =
        std::make_unique<WebKitTransfers>(m_session, m_user_agent, *m_events,
                                          WebKitTransfers::Events{[this] {
                                                                    m_waiting_for.clear();
                                                                    m_answer_wait.disconnect();
                                                                  },
                                                                  m_activity});
    m_questions = std::make_unique<WebQuestions>(
        view, m_parent, setup.question_asker,
        WebQuestions::Events{[this] { return !m_waiting_for.empty(); },
                             [this](const std::string& uri, const std::string& reason) {
                               m_events->navigation_failed(uri, reason);
                             },
                             [this] { m_login_lost = true; },
                             // The server has answered; the user's answer
                             // may take as long as it takes.
                             [this] {
                               m_answer_wait.disconnect();
                               end_navigation_row();
                             }});
    g_signal_connect(view, "load-changed", G_CALLBACK(&WebKitEngine::on_load_changed), this);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&WebKitEngine::on_decide_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&WebKitEngine::on_load_failed), this);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(&WebKitEngine::on_tls_errors),
                     this);
    g_signal_connect(view, "create", G_CALLBACK(&WebKitEngine::on_create), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&WebKitEngine::on_web_process_terminated), this);
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(&WebKitEngine::on_responsiveness), this);

    // The view works online, is not silent (its script dialogs, logins and
    // certificate questions reach the user, see above), and zooms text only,
    // at the middle of a five-step scale: 100%.  Pages open no windows.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_zoom_text_only(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_web_view_set_zoom_level(view, 1.0);
  }

  ~WebKitEngine() override {
    *m_alive = false;
    m_answer_wait.disconnect();
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_session, this);
    m_busy_retry.disconnect();
    g_cancellable_cancel(m_probes);
    g_object_unref(m_probes);
    m_navigation_row.reset();
    m_questions.reset();
    m_busy_watch.reset();
    // The page row's 停止网页 would reach this engine, which is going.
    if (m_page_open) m_events->page_left("网页已停止");
    // The downloads stay with the browser view, without this session.
    m_transfers.reset();
    g_object_unref(m_view);
  }

  WebKitEngine(const WebKitEngine&) = delete;
  WebKitEngine& operator=(const WebKitEngine&) = delete;

  GtkWidget* widget() override { return GTK_WIDGET(m_view); }

  void load(const std::string& uri) override {
    m_reloads = 0;
    m_busy_attempts = 0;
    m_busy_retry.disconnect();
    // The row of the navigation before goes first, unless it has more to
    // say; this navigation's shows if it has no answer in a moment.
    m_navigation_row.reset();
    m_navigation_address = uri;
    // The empty address has no host to wait for, and gets no row.
    if (uri.empty()) {
      show_nothing();
      return;
    }
    m_navigation_row = m_events->watch_navigation(
        uri, {[this] { stop_navigation(); },
              [this, uri](std::function<void(long)> answered) {
                head_status_async(uri, m_user_agent, m_probes, std::move(answered));
              }});
    replace_page(uri, true);
  }

  void prepare() override {
    if (webkit_web_view_get_uri(m_view)) return;
    g_debug("starting the web process with an empty page");
    webkit_web_view_load_uri(m_view, empty_page);
  }

  std::string current_address() const override {
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
  }

  bool idle() const override {
    return !m_page_shown && !m_questions->any_open() && !webkit_web_view_is_loading(m_view) &&
           !m_transfers->needs_webkit() && !m_busy_retry.connected();
  }

 private:
  // 取消 on the row of a navigation that has had no answer: the view loads
  // nothing more, and no busy host is asked again.
  void stop_navigation() {
    m_busy_retry.disconnect();
    m_answer_wait.disconnect();
    m_waiting_for.clear();
    m_asked_by_user = false;
    webkit_web_view_stop_loading(m_view);
    m_navigation_row.reset();
    if (m_activity) m_activity();
  }

  // The navigation that 下载 asked for has its answer, or has failed with
  // a row or a question of its own: its waiting row goes.
  void end_navigation_row() {
    if (!m_busy_retry.connected()) m_navigation_row.reset();
  }

  // A host too busy for the navigation that 下载 asked for (503, 429) is
  // asked again after the wait that it names in Retry-After, else after a
  // growing one, as the download's own connections are; the row says why
  // it waits.  After the last attempt the row shows the failure, with 继续.
  void wait_for_busy_host(unsigned status, WebKitURIResponse* response) {
    const std::string reason = reason_for_http_status(status);
    const download::RetryPolicy policy;
    if (m_busy_attempts >= policy.attempts) {
      m_navigation_row->show_failed(reason);
      m_navigation_row.reset();
      return;
    }
    ++m_busy_attempts;
    std::chrono::milliseconds wait = policy.delay(m_busy_attempts);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (const char* value =
            headers ? soup_message_headers_get_one(headers, "Retry-After") : nullptr)
      if (const auto asked = download::retry_after(value, std::chrono::system_clock::now()))
        wait = std::clamp<std::chrono::milliseconds>(*asked, std::chrono::seconds(1),
                                                     longest_busy_wait);
    const int seconds = static_cast<int>((wait.count() + 999) / 1000);
    g_debug("host busy (HTTP %u); asking again in %d s", status, seconds);
    m_navigation_row->show_waiting(reason, m_busy_attempts, policy.attempts, seconds);
    m_busy_retry = Glib::signal_timeout().connect(
        [this] {
          replace_page(m_navigation_address, true);
          return false;
        },
        static_cast<unsigned>(wait.count()));
  }

  // Every navigation replaces whatever the view holds: an open question is
  // taken back, and a page whose process does not answer (a script that
  // never ends) loses its process, which WebKit starts afresh for the load.
  void replace_page(const std::string& uri, bool asked_by_user) {
    m_questions->navigation_replaced();
    m_busy_watch.reset();
    m_answer_wait.disconnect();
    if (m_page_open) m_events->page_left(asked_by_user ? "网页已被下一次下载替换" : "网页已停止");
    m_page_open = false;
    if (!webkit_web_view_get_is_web_process_responsive(m_view))
      webkit_web_view_terminate_web_process(m_view);
    m_login_lost = false;
    m_asked_by_user = asked_by_user;
    m_replaced = m_waiting_for;
    m_waiting_for = uri;
    g_debug("loading %s", uri.c_str());
    webkit_web_view_load_uri(m_view, uri.c_str());
  }

  // Whether `uri` is an empty page that a navigation has replaced since it
  // was loaded (prepare()'s, or 停止网页's): what WebKit says of it is not
  // about the navigation that the engine waits for, whose state it must not
  // touch.
  bool stale_empty_page(const char* uri) const {
    return g_str_equal(uri, empty_page) && !m_waiting_for.empty() && m_waiting_for != empty_page;
  }

  // A navigation to the empty address, which 下载 makes while no direct
  // address is kept.  WebKit is not given it as a load: it has no address
  // to ask for, and WebKit would commit an empty document for it, late, in
  // the middle of the navigation that follows.  Whatever the view shows or
  // loads is replaced by an empty page; a view that holds nothing stays as
  // it is.
  void show_nothing() {
    if (m_page_shown || webkit_web_view_is_loading(m_view) || m_questions->any_open()) {
      replace_page("about:blank", true);
      return;
    }
    g_debug("nothing to load");
    m_answer_wait.disconnect();
    m_asked_by_user = false;
    m_waiting_for.clear();
    // The engine made for this navigation may be let go again.
    if (m_activity) m_activity();
  }

  // The load of the navigation waited for has started; it is looked at
  // again in a while.
  void wait_for_answer() {
    m_answer_wait.disconnect();
    if (m_waiting_for.empty() || m_waiting_for == "about:blank") return;
    m_answer_wait = Glib::signal_timeout().connect_seconds(
        [this] {
          on_answer_wait_over();
          return false;
        },
        static_cast<unsigned>(answer_wait.count()));
  }

  // The load started, yet nothing came back (no response, failure or
  // question) and WebKit says that the view loads nothing.  On a busy
  // machine WebKit does this now and then when a load is asked for while
  // an earlier one is still pending: it reports the start of the new load
  // and then drops it without a word, and its network process never sends
  // the request.  The address is loaded again, within the budget of
  // reloads.  A load that WebKit still runs is left alone, however slow its
  // server: the navigation's row tells the user about that.
  void on_answer_wait_over() {
    // A question open for the navigation (a login held until its load
    // started, see WebQuestions::load_started) waits for the user, not for
    // the server.
    if (m_waiting_for.empty() || webkit_web_view_is_loading(m_view) || m_questions->any_open() ||
        m_questions->login_held() || m_reloads >= max_reloads)
      return;
    ++m_reloads;
    g_debug("no answer for %s and nothing loading; loading it again", m_waiting_for.c_str());
    replace_page(m_waiting_for, m_asked_by_user);
  }

  // The page's web process goes, and the view shows nothing from here on:
  // the row says `why`, and the engine may go once idle.
  void end_page(const std::string& why) {
    m_busy_watch.reset();
    if (m_page_open) m_events->page_left(why);
    m_page_open = false;
    m_page_shown = false;
    webkit_web_view_terminate_web_process(m_view);
    if (m_activity) m_activity();
  }

  // A web process that ended by itself (a crash, too much memory) leaves
  // no page behind.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        WebKitEngine* self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    self->m_busy_watch.reset();
    if (self->m_page_open) self->m_events->page_left("网页意外停止");
    self->m_page_open = false;
    self->m_page_shown = false;
    if (self->m_activity) self->m_activity();
  }

  // The main frame's answer decides: an HTTP error is a failure, HTML is a
  // page, anything else is a file.  Windows a page opens are not opened.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, WebKitEngine* self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
      return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const std::string uri = webkit_uri_response_get_uri(response);
    if (self->stale_empty_page(uri.c_str())) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    self->m_answer_wait.disconnect();
    self->m_replaced.clear();
    const bool asked_by_user = self->m_asked_by_user;
    self->m_asked_by_user = false;
    self->m_waiting_for.clear();

    const guint status = webkit_uri_response_get_status_code(response);
    g_debug("navigation answered: HTTP %u %s", status, uri.c_str());
    if ((status == 503 || status == 429) && asked_by_user && self->m_navigation_row) {
      webkit_policy_decision_ignore(decision);
      self->wait_for_busy_host(status, response);
      return TRUE;
    }
    self->end_navigation_row();
    if (status >= 400) {
      // Nothing of the answer is loaded or saved.
      webkit_policy_decision_ignore(decision);
      self->m_events->navigation_failed(uri, reason_for_http_status(status));
      return TRUE;
    }
    if (!is_html(webkit_uri_response_get_mime_type(response)) || is_attachment(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    if (asked_by_user && uri != empty_page) {
      self->m_events->page_opened(uri, [self] { self->replace_page(empty_page, false); });
      self->m_page_open = true;
      self->m_busy_watch =
          std::make_unique<BusyPageWatch>([self] { self->end_page("网页占用处理器过久，已停止"); });
    }
    return TRUE;
  }

  // WebKit would show an error page in the view; a row says it instead.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 WebKitEngine* self) {
    g_debug("load failed: %s (%s %d: %s)", uri, g_quark_to_string(error->domain), error->code,
            error->message);
    if (self->stale_empty_page(uri)) return TRUE;
    // The unanswered load that the navigation waited for now replaced ends
    // here, cancelled.  It says nothing about the new one, whose address
    // may be the same (a reload, see on_answer_wait_over).
    if (!self->m_replaced.empty() && self->m_replaced == uri &&
        (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
      self->m_replaced.clear();
      return TRUE;
    }
    self->m_answer_wait.disconnect();
    const bool asked_by_user = std::exchange(self->m_asked_by_user, false);
    const bool waited_for = std::exchange(self->m_waiting_for, std::string()) == uri;
    const bool login_lost = std::exchange(self->m_login_lost, false);
    // WebKit itself dropped the navigation: it took back a login question
    // before anyone was asked (see on_authenticate), or its network layer
    // cancelled the request under the load, as it does now and then right
    // after a certificate was accepted, while it still closes the connection
    // it refused.  Neither is the server's answer: the address is loaded once
    // more.  After a few rounds the row says what stands in the way.
    const bool dropped = (login_lost && g_error_matches(error, WEBKIT_NETWORK_ERROR,
                                                        WEBKIT_NETWORK_ERROR_CANCELLED)) ||
                         (waited_for && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    if (dropped && self->m_reloads < max_reloads) {
      ++self->m_reloads;
      Glib::signal_idle().connect_once(
          [self, address = std::string(uri), asked_by_user, alive = self->m_alive] {
            if (*alive) self->replace_page(address, asked_by_user);
          });
      return TRUE;
    }
    // A load cancelled under a newer navigation says nothing of that one:
    // the row goes only with a failure that has a row of its own.
    if (dropped && login_lost) {
      self->end_navigation_row();
      self->m_events->navigation_failed(uri, reason_for_http_status(401));
      return TRUE;
    }
    // Replaced by the next navigation, turned into a download, or refused
    // above with a row of its own: nothing to tell.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_str_equal(uri, empty_page))
      return TRUE;
    self->end_navigation_row();
    self->m_events->navigation_failed(uri, reason_for_error(error));
    return TRUE;
  }

  // A certificate that cannot be trusted: the user decides (see
  // WebQuestions::ask_certificate), and the address is loaded again when
  // they go on.
  static gboolean on_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, WebKitEngine* self) {
    const bool asked_by_user = self->m_asked_by_user;
    self->m_asked_by_user = false;
    self->m_waiting_for.clear();
    self->m_answer_wait.disconnect();
    g_debug("certificate refused: %s", failing_uri);
    self->end_navigation_row();
    const std::string uri = failing_uri;
    self->m_questions->ask_certificate(uri, certificate, errors, [self, uri, asked_by_user] {
      self->replace_page(uri, asked_by_user);
    });
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, WebKitEngine*) {
    return nullptr;  // a page's new window is not opened
  }

  // A page that keeps its process busy delays the load asked for; WebKit
  // notices that the process does not answer, and the process is ended.
  static void on_responsiveness(WebKitWebView* view, GParamSpec*, WebKitEngine* self) {
    if (webkit_web_view_get_is_web_process_responsive(view) || self->m_waiting_for.empty()) return;
    const std::string uri = self->m_waiting_for;
    g_debug("web process does not answer; loading %s afresh", uri.c_str());
    webkit_web_view_terminate_web_process(view);
    webkit_web_view_load_uri(view, uri.c_str());
  }

  // A navigation that becomes a download commits nothing; one that commits
  // shows a page, which the engine then keeps, unless the page was stopped
  // and the view left empty.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WebKitEngine* self) {
    g_debug("load event %d", static_cast<int>(event));
    if (event == WEBKIT_LOAD_STARTED) {
      // The load this one replaced has ended before it starts.
      self->m_replaced.clear();
      self->wait_for_answer();
      // A login question held until now that WebKit has kept is asked.
      self->m_questions->load_started();
    }
    if (event == WEBKIT_LOAD_FINISHED) self->m_answer_wait.disconnect();
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->m_page_shown = !uri || !g_str_equal(uri, empty_page);
    }
    if (self->m_activity) self->m_activity();
  }

  std::function<Gtk::Window*()> m_parent;
  WebKitWebView* m_view;  // a reference of our own
  WebKitNetworkSession* m_session;
  std::function<void()> m_activity;
  bool m_page_shown = false;
  WebEvents* m_events;
  std::unique_ptr<WebKitTransfers> m_transfers;
  std::unique_ptr<WebQuestions> m_questions;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  // The navigation asked for by load() has not had its answer yet.
  bool m_asked_by_user = false;
  // The address of a navigation that has not had its answer yet.
  std::string m_waiting_for;
  // The view shows a page that load() asked for, and the program was told
  // of it (WebEvents::page_opened); page_left() has not followed yet.
  bool m_page_open = false;
  // Watches that page's web processes while it is shown.
  std::unique_ptr<BusyPageWatch> m_busy_watch;
  // WebKit took back a login question before it was asked (see
  // WebQuestions::on_authenticate), and with it the load, which is then
  // loaded again.
  bool m_login_lost = false;
  // How often the navigation asked for by load() was loaded again because
  // WebKit dropped it.
  int m_reloads = 0;
  std::string m_user_agent;  // the view's, for the engine's own requests
  // The row of the navigation asked for by load() while it has no answer,
  // and that navigation's address.
  std::unique_ptr<NavigationRow> m_navigation_row;
  std::string m_navigation_address;
  // Attempts made after a busy host's answers, and the wait for the next.
  int m_busy_attempts = 0;
  sigc::connection m_busy_retry;
  GCancellable* m_probes = g_cancellable_new();  // ours; cancelled when the engine goes
  // Runs out a while after the load of the navigation waited for started
  // (see on_answer_wait_over).
  sigc::connection m_answer_wait;
  // The address of the unanswered load that the last navigation replaced,
  // until that load has ended.
  std::string m_replaced;
};

}  // namespace
}  // namespace platform

extern "C" __attribute__((visibility("default"))) platform::WebEngine* platform_create_web_engine(
    const platform::WebEngineSetup& setup) {
  return new platform::WebKitEngine(setup);
}
