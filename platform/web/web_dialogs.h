// The questions a web page or server puts to the user while the view loads
// it: a script's alert, confirm and prompt, the question before leaving a
// page, a login, and a certificate that cannot be trusted.  The view itself
// lies out of sight, so they are asked in windows of their own.
#pragma once

#include <functional>
#include <string>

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

}  // namespace platform
