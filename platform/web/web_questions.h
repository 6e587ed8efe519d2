// The questions a web page or server puts to the user while the view loads
// it: a script's alert, confirm and prompt, the question before leaving a
// page, a login, and a certificate that cannot be trusted.  The view itself
// lies out of sight, so they are asked in windows of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitAuthenticationRequest WebKitAuthenticationRequest;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _GTlsCertificate GTlsCertificate;

namespace Gtk {
class Window;
}  // namespace Gtk

namespace platform {

struct WebQuestion {
  enum class Kind { alert, confirm, prompt, leave_page, login, certificate };
  Kind kind = Kind::alert;
  // The host of the page that asks, or of the server that wants a login or
  // sent the certificate.
  std::string host;
  // The page's message, the server's realm, or what is wrong with the
  // certificate, in plain words.
  std::string message;
  // A prompt's suggested answer.
  std::string text;
  // For a login: the user name or password just given was refused.
  bool retry = false;
};

struct WebAnswer {
  // OK, log in, leave the page, or go on despite the certificate; false for
  // cancel, the close box and Esc.
  bool accepted = false;
  std::string text;  // a prompt's answer, or the user name of a login
  std::string password;
};

using WebAnswerCallback = std::function<void(const WebAnswer& answer)>;
// Takes a question back when the view moves on before it was answered: the
// dialog closes and its answer is never given.
using WebQuestionWithdrawal = std::function<void()>;
// Asks `question` on behalf of `parent` and calls the callback once with the
// answer, now or later, unless the question is withdrawn first.
using WebQuestionAsker = std::function<WebQuestionWithdrawal(
    Gtk::Window* parent, const WebQuestion& question, WebAnswerCallback answer)>;

// The asker the view uses unless told otherwise: a dialog window, transient
// for `parent` and modal to it, with Chinese texts.  Enter gives the
// dialog's default answer, Esc and the close box cancel; a certificate's
// default answer is not to go on.
WebQuestionWithdrawal ask_in_dialog(Gtk::Window* parent, const WebQuestion& question,
                                    WebAnswerCallback answer);

// The questions of one WebKit view, asked through an asker and answered to
// WebKit: its script dialogs, its servers' logins and the certificates it
// cannot trust.  The engine tells it when a navigation starts and when its
// load starts; it tells the engine what becomes of a navigation through
// Events.  Every question still open is withdrawn when the view moves on
// and when this object goes.
class WebQuestions {
 public:
  struct Events {
    // Whether a navigation that the user asked for waits for its answer:
    // the page is then left without asking whether it may be.
    std::function<bool()> leaving;
    // `uri` was not opened: the user refused a login or a certificate.
    std::function<void(const std::string& uri, const std::string& reason)> not_opened;
    // WebKit took back a login question before it could be asked, and ends
    // the load with it.
    std::function<void()> login_lost;
    // A login is asked for: the navigation has its answer from the server.
    std::function<void()> login_asked;
  };

  WebQuestions(WebKitWebView* view, std::function<Gtk::Window*()> parent, WebQuestionAsker asker,
               Events events);
  WebQuestions(const WebQuestions&) = delete;
  WebQuestions& operator=(const WebQuestions&) = delete;
  ~WebQuestions();

  // Whether a question waits for the user.
  bool any_open() const { return !m_questions.empty(); }
  // Whether a login question that came before the load started is held
  // until that start.
  bool login_held() const { return m_early_login != nullptr; }

  // A navigation replaces the page: every question is taken back, and the
  // load that follows has not started yet.
  void navigation_replaced();
  // The load of the navigation has started: a login that came before it is
  // asked now.
  void load_started();

  // Asks whether to go on despite `certificate` of `uri`; when the user
  // accepts, the host's certificate is allowed for the run and `accepted`
  // runs; otherwise the navigation counts as not opened.
  void ask_certificate(const std::string& uri, GTlsCertificate* certificate, unsigned errors,
                       std::function<void()> accepted);

 private:
  struct OpenQuestion {
    void* subject;  // the WebKit object that waits for the answer
    std::function<void(const WebAnswer&)> answered;
    std::function<void()> withdrawn;  // tells WebKit that no answer comes
    WebQuestionWithdrawal withdraw;   // closes the dialog
  };

  void ask(const WebQuestion& question, void* subject,
           std::function<void(const WebAnswer&)> answered, std::function<void()> withdrawn);
  void deliver(unsigned id, const WebAnswer& answer);
  void withdraw_question(void* subject);
  void withdraw_questions();
  void forget_early_login();
  void ask_login(WebKitAuthenticationRequest* request);

  static int on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, WebQuestions* self);
  static int on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request,
                             WebQuestions* self);
  static void on_early_login_cancelled(WebKitAuthenticationRequest* request, WebQuestions* self);
  static void on_login_cancelled(WebKitAuthenticationRequest* request, WebQuestions* self);

  WebKitWebView* m_view;
  WebKitNetworkSession* m_session;
  std::function<Gtk::Window*()> m_parent;
  WebQuestionAsker m_asker;
  Events m_events;
  std::map<unsigned, OpenQuestion> m_questions;
  unsigned m_last_question = 0;
  bool m_asking = false;  // inside the asker
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  // Whether the load of the navigation asked for last has started.
  bool m_load_started = true;
  // A login question that came before that start (a reference of our own).
  WebKitAuthenticationRequest* m_early_login = nullptr;
};

}  // namespace platform
