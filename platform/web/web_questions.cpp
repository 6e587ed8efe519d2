// The WebKit side of the view's questions: script dialogs, logins and
// untrusted certificates, handled out of sight and asked through the asker.
#include "platform/web/web_questions.h"

#include <glibmm/main.h>
#include <webkit/webkit.h>

#include "platform/web/failure_reasons.h"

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

}  // namespace

WebQuestions::WebQuestions(WebKitWebView* view, std::function<Gtk::Window*()> parent,
                           WebQuestionAsker asker, Events events)
    : m_view(view),
      m_session(webkit_web_view_get_network_session(view)),
      m_parent(std::move(parent)),
      m_asker(asker ? std::move(asker) : &ask_in_dialog),
      m_events(std::move(events)) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(&WebQuestions::on_script_dialog), this);
  g_signal_connect(view, "authenticate", G_CALLBACK(&WebQuestions::on_authenticate), this);
}

WebQuestions::~WebQuestions() {
  *m_alive = false;
  g_signal_handlers_disconnect_by_data(m_view, this);
  forget_early_login();
  withdraw_questions();
}

void WebQuestions::navigation_replaced() {
  withdraw_questions();
  forget_early_login();
  m_load_started = false;
}

void WebQuestions::ask(const WebQuestion& question, gpointer subject,
                       std::function<void(const WebAnswer&)> answered,
                       std::function<void()> withdrawn) {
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

void WebQuestions::deliver(unsigned id, const WebAnswer& answer) {
  const auto it = m_questions.find(id);
  if (it == m_questions.end()) return;
  const auto answered = std::move(it->second.answered);
  m_questions.erase(it);
  answered(answer);
}

void WebQuestions::withdraw_question(gpointer subject) {
  for (auto it = m_questions.begin(); it != m_questions.end(); ++it) {
    if (it->second.subject != subject) continue;
    OpenQuestion question = std::move(it->second);
    m_questions.erase(it);
    if (question.withdraw) question.withdraw();
    question.withdrawn();
    return;
  }
}

void WebQuestions::withdraw_questions() {
  while (!m_questions.empty()) withdraw_question(m_questions.begin()->second.subject);
}

// A certificate that cannot be trusted: the user decides, and may go on
// for that host for the rest of the run.
void WebQuestions::ask_certificate(const std::string& uri, GTlsCertificate* certificate,
                                   unsigned errors, std::function<void()> accepted) {
  const std::string host = host_of(uri.c_str());
  const std::string problem = certificate_problem(static_cast<GTlsCertificateFlags>(errors));
  g_object_ref(certificate);
  ask(
      {WebQuestion::Kind::certificate, host, problem, {}, false}, certificate,
      [this, uri, host, problem, certificate, accepted](const WebAnswer& answer) {
        if (answer.accepted) {
          webkit_network_session_allow_tls_certificate_for_host(m_session, certificate,
                                                                host.c_str());
          accepted();
        } else {
          m_events.not_opened(uri, "证书不受信任，已停止访问：" + problem);
        }
        g_object_unref(certificate);
      },
      [certificate] { g_object_unref(certificate); });
}

gboolean WebQuestions::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                        WebQuestions* self) {
  // A page asks before it is left.  When the user asked for the navigation
  // (下载 or 停止网页), the page they cannot see does not hold it: it is
  // left without a question.  A page that moves on by itself still asks.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM &&
      self->m_events.leaving()) {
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
// ends the load with it, the engine loads the address again, and the
// server asks once more, after the start.
gboolean WebQuestions::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                       WebQuestions* self) {
  g_debug("login asked for%s", self->m_load_started ? "" : ", before the load started");
  if (!self->m_load_started) {
    self->forget_early_login();
    self->m_early_login = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
    g_signal_connect(request, "cancelled", G_CALLBACK(&WebQuestions::on_early_login_cancelled),
                     self);
    return TRUE;
  }
  self->ask_login(request);
  return TRUE;
}

void WebQuestions::on_early_login_cancelled(WebKitAuthenticationRequest*, WebQuestions* self) {
  g_debug("login taken back before it was asked");
  self->forget_early_login();
  self->m_events.login_lost();
}

void WebQuestions::forget_early_login() {
  if (!m_early_login) return;
  g_signal_handlers_disconnect_by_data(m_early_login, this);
  g_clear_object(&m_early_login);
}

void WebQuestions::load_started() {
  m_load_started = true;
  // A login question held until now that WebKit has kept is asked.
  if (WebKitAuthenticationRequest* early = m_early_login) {
    g_object_ref(early);
    forget_early_login();
    ask_login(early);
    g_object_unref(early);
  }
}

// A login for this run only: nothing of it is kept once the program ends.
void WebQuestions::ask_login(WebKitAuthenticationRequest* request) {
  m_events.login_asked();
  WebQuestion question;
  question.kind = WebQuestion::Kind::login;
  question.host = webkit_authentication_request_get_host(request);
  if (const char* realm = webkit_authentication_request_get_realm(request); realm && *realm)
    question.message = std::string("服务器说明：") + realm;
  question.retry = webkit_authentication_request_is_retry(request);
  g_object_ref(request);
  // WebKit may give up on the request itself, e.g. for the next navigation.
  g_signal_connect(request, "cancelled", G_CALLBACK(&WebQuestions::on_login_cancelled), this);
  const auto release = [this, request] {
    g_signal_handlers_disconnect_by_data(request, this);
    g_object_unref(request);
  };
  // WebKit ends the load when the login is cancelled, with nothing to show.
  const char* loading = webkit_web_view_get_uri(m_view);
  const std::string uri = loading ? loading : "";
  ask(
      question, request,
      [this, request, release, uri](const WebAnswer& answer) {
        if (answer.accepted) {
          WebKitCredential* credential =
              webkit_credential_new(answer.text.c_str(), answer.password.c_str(),
                                    WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
          webkit_authentication_request_authenticate(request, credential);
          webkit_credential_free(credential);
        } else {
          webkit_authentication_request_cancel(request);
          m_events.not_opened(uri, reason_for_http_status(401));
        }
        release();
      },
      [request, release] {
        webkit_authentication_request_cancel(request);
        release();
      });
}

void WebQuestions::on_login_cancelled(WebKitAuthenticationRequest* request, WebQuestions* self) {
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

}  // namespace platform
