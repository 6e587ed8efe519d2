// The WebKit side of the browser view, built as the module that BrowserView
// loads on its first navigation.
#include "platform/web/web_engine.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/download/answer.h"
#include "platform/download/resume_policy.h"
#include "platform/web/busy_page_watch.h"
#include "platform/web/failure_reasons.h"
#include "platform/web/first_transfer.h"
#include "platform/web/raw_header.h"
#include "platform/web/webkit_transfers.h"

namespace platform {
namespace {

std::string host_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  const char* host = g_uri_get_host(parsed);
  std::string result = host ? host : "";
  g_uri_unref(parsed);
  return result;
}

// What is wrong with a certificate, in plain words, most serious first.
std::string certificate_problem(GTlsCertificateFlags errors) {
  std::string text;
  const auto add = [&](GTlsCertificateFlags flag, const char* words) {
    if (!(errors & flag)) return;
    if (!text.empty()) text += "；";
    text += words;
  };
  add(G_TLS_CERTIFICATE_UNKNOWN_CA, "证书不是由受信任的机构签发的（例如自签名证书）");
  add(G_TLS_CERTIFICATE_BAD_IDENTITY, "证书不属于这个网站");
  add(G_TLS_CERTIFICATE_EXPIRED, "证书已过期");
  add(G_TLS_CERTIFICATE_NOT_ACTIVATED, "证书尚未生效");
  add(G_TLS_CERTIFICATE_REVOKED, "证书已被吊销");
  add(G_TLS_CERTIFICATE_INSECURE, "证书使用了不安全的算法");
  add(G_TLS_CERTIFICATE_GENERIC_ERROR, "证书无法验证");
  return text.empty() ? "证书无法验证" : text;
}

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

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

class WebKitEngine : public WebEngine {
 public:
  explicit WebKitEngine(const WebEngineSetup& setup)
      : m_parent(setup.parent),
        m_asker(setup.question_asker ? setup.question_asker : &ask_in_dialog) {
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
    // The downloads are the program's; the engine hands them its session's.
    m_downloads = setup.downloads;
    m_user_agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(view));
    m_transfers =
        std::make_unique<WebKitTransfers>(m_session, m_user_agent, m_downloads, m_activity);
    g_signal_connect(view, "load-changed", G_CALLBACK(&WebKitEngine::on_load_changed), this);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&WebKitEngine::on_decide_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&WebKitEngine::on_load_failed), this);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(&WebKitEngine::on_tls_errors),
                     this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&WebKitEngine::on_script_dialog), this);
    g_signal_connect(view, "authenticate", G_CALLBACK(&WebKitEngine::on_authenticate), this);
    g_signal_connect(view, "create", G_CALLBACK(&WebKitEngine::on_create), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&WebKitEngine::on_web_process_terminated), this);
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(&WebKitEngine::on_responsiveness), this);
    g_signal_connect(m_session, "download-started", G_CALLBACK(&WebKitEngine::on_download_started),
                     this);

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
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_session, this);
    m_busy_retry.disconnect();
    g_cancellable_cancel(m_probes);
    g_object_unref(m_probes);
    m_navigation_row.reset();
    forget_early_login();
    withdraw_questions();
    m_busy_watch.reset();
    // The page row's 停止网页 would reach this engine, which is going.
    if (m_page_row) m_page_row("网页已停止");
    // The downloads stay with the browser view, without this session.
    m_transfers.reset();
    m_downloads.reset();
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
    m_navigation_row = m_downloads->watch_navigation(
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
    return !m_page_shown && m_questions.empty() && !webkit_web_view_is_loading(m_view) &&
           !m_transfers->needs_webkit() && !m_busy_retry.connected();
  }

 private:
  // A question put to the user on the view's behalf, until it is answered or
  // withdrawn.
  struct OpenQuestion {
    gpointer subject;  // the WebKit object that waits for the answer
    std::function<void(const WebAnswer&)> answered;
    std::function<void()> withdrawn;  // tells WebKit that no answer comes
    WebQuestionWithdrawal withdraw;   // closes the dialog
  };

  // 取消 on the row of a navigation that has had no answer: the view loads
  // nothing more, and no busy host is asked again.
  void stop_navigation() {
    m_busy_retry.disconnect();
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
    withdraw_questions();
    m_busy_watch.reset();
    if (m_page_row) {
      m_page_row(asked_by_user ? "网页已被下一次下载替换" : "网页已停止");
      m_page_row = nullptr;
    }
    if (!webkit_web_view_get_is_web_process_responsive(m_view))
      webkit_web_view_terminate_web_process(m_view);
    forget_early_login();
    m_load_started = false;
    m_login_lost = false;
    m_asked_by_user = asked_by_user;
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

  // The page's web process goes, and the view shows nothing from here on:
  // the row says `why`, and the engine may go once idle.
  void end_page(const std::string& why) {
    m_busy_watch.reset();
    if (m_page_row) m_page_row(why);
    m_page_row = nullptr;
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
    if (self->m_page_row) self->m_page_row("网页意外停止");
    self->m_page_row = nullptr;
    self->m_page_shown = false;
    if (self->m_activity) self->m_activity();
  }

  void ask(const WebQuestion& question, gpointer subject,
           std::function<void(const WebAnswer&)> answered, std::function<void()> withdrawn) {
    const unsigned id = ++m_last_question;
    m_questions[id] = {subject, std::move(answered), std::move(withdrawn), {}};
    m_asking = true;
    WebQuestionWithdrawal withdraw =
        m_asker(m_parent(), question, [this, id, alive = m_alive](const WebAnswer& answer) {
          if (!*alive) return;
          // WebKit takes no answer from inside the signal that asks: one
          // given at once is handed on from the main loop.
          if (m_asking)
            Glib::signal_idle().connect_once([this, id, alive, answer] {
              if (*alive) deliver(id, answer);
            });
          else
            deliver(id, answer);
        });
    m_asking = false;
    if (const auto it = m_questions.find(id); it != m_questions.end())
      it->second.withdraw = std::move(withdraw);
  }

  void deliver(unsigned id, const WebAnswer& answer) {
    const auto it = m_questions.find(id);
    if (it == m_questions.end()) return;
    const auto answered = std::move(it->second.answered);
    m_questions.erase(it);
    answered(answer);
  }

  void withdraw_question(gpointer subject) {
    for (auto it = m_questions.begin(); it != m_questions.end(); ++it) {
      if (it->second.subject != subject) continue;
      OpenQuestion question = std::move(it->second);
      m_questions.erase(it);
      if (question.withdraw) question.withdraw();
      question.withdrawn();
      return;
    }
  }

  void withdraw_questions() {
    while (!m_questions.empty()) withdraw_question(m_questions.begin()->second.subject);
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
      self->m_downloads->show_not_opened(uri, reason_for_http_status(status));
      return TRUE;
    }
    if (!is_html(webkit_uri_response_get_mime_type(response)) || is_attachment(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    if (asked_by_user && uri != empty_page) {
      self->m_page_row =
          self->m_downloads->show_web_page(uri, [self] { self->replace_page(empty_page, false); });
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
      self->m_downloads->show_not_opened(uri, reason_for_http_status(401));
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
    self->m_downloads->show_not_opened(uri, reason_for_error(error));
    return TRUE;
  }

  // A certificate that cannot be trusted: the user decides, and may go on
  // for that host for the rest of the run.
  static gboolean on_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, WebKitEngine* self) {
    const bool asked_by_user = self->m_asked_by_user;
    self->m_asked_by_user = false;
    self->m_waiting_for.clear();
    g_debug("certificate refused: %s", failing_uri);
    self->end_navigation_row();
    const std::string uri = failing_uri;
    const std::string host = host_of(failing_uri);
    const std::string problem = certificate_problem(errors);
    g_object_ref(certificate);
    self->ask(
        {WebQuestion::Kind::certificate, host, problem, {}, false}, certificate,
        [self, uri, host, problem, certificate, asked_by_user](const WebAnswer& answer) {
          if (answer.accepted) {
            webkit_network_session_allow_tls_certificate_for_host(self->m_session, certificate,
                                                                  host.c_str());
            self->replace_page(uri, asked_by_user);
          } else {
            self->m_downloads->show_not_opened(uri, "证书不受信任，已停止访问：" + problem);
          }
          g_object_unref(certificate);
        },
        [certificate] { g_object_unref(certificate); });
    return TRUE;
  }

  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                   WebKitEngine* self) {
    // A page asks before it is left.  When the user asked for the navigation
    // (下载 or 停止网页), the page they cannot see does not hold it: it is
    // left without a question.  A page that moves on by itself still asks.
    if (webkit_script_dialog_get_dialog_type(dialog) ==
            WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM &&
        !self->m_waiting_for.empty()) {
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    }
    WebQuestion question;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        question.kind = WebQuestion::Kind::alert;
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        question.kind = WebQuestion::Kind::confirm;
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        question.kind = WebQuestion::Kind::prompt;
        question.text = webkit_script_dialog_prompt_get_default_text(dialog);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        question.kind = WebQuestion::Kind::leave_page;
        break;
    }
    question.host = host_of(webkit_web_view_get_uri(view));
    if (question.kind != WebQuestion::Kind::leave_page)
      question.message = webkit_script_dialog_get_message(dialog);
    webkit_script_dialog_ref(dialog);
    self->ask(
        question, dialog,
        [dialog, kind = question.kind](const WebAnswer& answer) {
          if (kind == WebQuestion::Kind::confirm || kind == WebQuestion::Kind::leave_page)
            webkit_script_dialog_confirm_set_confirmed(dialog, answer.accepted);
          else if (kind == WebQuestion::Kind::prompt && answer.accepted)
            webkit_script_dialog_prompt_set_text(dialog, answer.text.c_str());
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        },
        [dialog] {
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        });
    return TRUE;
  }

  // The server of the navigation asks for a login.  WebKit's view settles
  // the login question it holds when the navigation's load starts, and
  // cancels it when the view has no answer from a server yet.  The question
  // comes from the network process and the start from the web process, so
  // on a busy machine the question can come first, and WebKit would take it
  // back before the user could answer: a dialog would flash, or never show,
  // and 下载 would end in nothing at all.  A question that comes before the
  // start is therefore held until the start; if WebKit cancels it then, it
  // ends the load with it, the address is loaded again (see on_load_failed),
  // and the server asks once more, after the start.
  static gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request,
                                  WebKitEngine* self) {
    g_debug("login asked for%s", self->m_load_started ? "" : ", before the load started");
    if (!self->m_load_started) {
      self->forget_early_login();
      self->m_early_login = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
      g_signal_connect(request, "cancelled", G_CALLBACK(&WebKitEngine::on_early_login_cancelled),
                       self);
      return TRUE;
    }
    self->ask_login(view, request);
    return TRUE;
  }

  static void on_early_login_cancelled(WebKitAuthenticationRequest*, WebKitEngine* self) {
    g_debug("login taken back before it was asked");
    self->forget_early_login();
    self->m_login_lost = true;
  }

  void forget_early_login() {
    if (!m_early_login) return;
    g_signal_handlers_disconnect_by_data(m_early_login, this);
    g_clear_object(&m_early_login);
  }

  // A login for this run only: nothing of it is kept once the program ends.
  void ask_login(WebKitWebView* view, WebKitAuthenticationRequest* request) {
    WebKitEngine* self = this;
    end_navigation_row();
    WebQuestion question;
    question.kind = WebQuestion::Kind::login;
    question.host = webkit_authentication_request_get_host(request);
    if (const char* realm = webkit_authentication_request_get_realm(request); realm && *realm)
      question.message = std::string("服务器说明：") + realm;
    question.retry = webkit_authentication_request_is_retry(request);
    g_object_ref(request);
    // WebKit may give up on the request itself, e.g. for the next navigation.
    g_signal_connect(request, "cancelled", G_CALLBACK(&WebKitEngine::on_login_cancelled), self);
    const auto release = [self, request] {
      g_signal_handlers_disconnect_by_data(request, self);
      g_object_unref(request);
    };
    // WebKit ends the load when the login is cancelled, with nothing to show.
    const char* loading = webkit_web_view_get_uri(view);
    const std::string uri = loading ? loading : "";
    self->ask(
        question, request,
        [self, request, release, uri](const WebAnswer& answer) {
          if (answer.accepted) {
            WebKitCredential* credential =
                webkit_credential_new(answer.text.c_str(), answer.password.c_str(),
                                      WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
            webkit_authentication_request_authenticate(request, credential);
            webkit_credential_free(credential);
          } else {
            webkit_authentication_request_cancel(request);
            self->m_downloads->show_not_opened(uri, reason_for_http_status(401));
          }
          release();
        },
        [request, release] {
          webkit_authentication_request_cancel(request);
          release();
        });
  }

  static void on_login_cancelled(WebKitAuthenticationRequest* request, WebKitEngine* self) {
    g_debug("login taken back by WebKit");
    for (auto it = self->m_questions.begin(); it != self->m_questions.end(); ++it) {
      if (it->second.subject != request) continue;
      // Close the dialog; WebKit needs no answer any more.
      const WebQuestionWithdrawal withdraw = std::move(it->second.withdraw);
      self->m_questions.erase(it);
      g_signal_handlers_disconnect_by_data(request, self);
      if (withdraw) withdraw();
      g_object_unref(request);
      return;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, WebKitEngine*) {
    return nullptr;  // a page's new window is not opened
  }

  static void on_download_started(WebKitNetworkSession*, WebKitDownload*, WebKitEngine* self) {
    g_debug("download started");
    self->m_waiting_for.clear();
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
      self->m_load_started = true;
      // A login question held until now that WebKit has kept is asked.
      if (WebKitAuthenticationRequest* early = self->m_early_login) {
        g_object_ref(early);
        self->forget_early_login();
        self->ask_login(view, early);
        g_object_unref(early);
      }
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      self->m_page_shown = !uri || !g_str_equal(uri, empty_page);
    }
    if (self->m_activity) self->m_activity();
  }

  std::function<Gtk::Window*()> m_parent;
  WebQuestionAsker m_asker;
  WebKitWebView* m_view;  // a reference of our own
  WebKitNetworkSession* m_session;
  std::function<void()> m_activity;
  bool m_page_shown = false;
  std::shared_ptr<DownloadList> m_downloads;
  std::unique_ptr<WebKitTransfers> m_transfers;
  std::map<unsigned, OpenQuestion> m_questions;
  unsigned m_last_question = 0;
  bool m_asking = false;  // inside the asker
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  // The navigation asked for by load() has not had its answer yet.
  bool m_asked_by_user = false;
  // The address of a navigation that has not had its answer yet.
  std::string m_waiting_for;
  // The row of the page the view shows, if it came from load().
  // Marks the row of the page shown as left; empty while none is shown.
  std::function<void(const std::string& why)> m_page_row;
  // Watches that page's web processes while it is shown.
  std::unique_ptr<BusyPageWatch> m_busy_watch;
  // Whether the load of the navigation asked for last has started.
  bool m_load_started = true;
  // A login question that came before that start (a reference of our own).
  WebKitAuthenticationRequest* m_early_login = nullptr;
  // WebKit cancelled such a question at the start, and with it the load,
  // which is then loaded again.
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
};

}  // namespace
}  // namespace platform

extern "C" __attribute__((visibility("default"))) platform::WebEngine* platform_create_web_engine(
    const platform::WebEngineSetup& setup) {
  return new platform::WebKitEngine(setup);
}
