// The dialog windows in which the view's questions are put to the user
// (ask_in_dialog): one window each, modal to the main window.
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/grid.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/window.h>

#include <memory>

#include "platform/web/web_questions.h"

namespace platform {
namespace {

struct Texts {
  const char* title;
  std::string heading;
  const char* cancel;  // nullptr: the dialog has one button
  const char* accept;
};

Texts texts_for(const WebQuestion& q) {
  const std::string& host = q.host.empty() ? std::string("网页") : q.host;
  switch (q.kind) {
    case WebQuestion::Kind::alert:
      return {"网页消息", host + " 显示的消息", nullptr, "确定"};
    case WebQuestion::Kind::confirm:
      return {"网页询问", host + " 询问", "取消", "确定"};
    case WebQuestion::Kind::prompt:
      return {"网页询问", host + " 请你输入", "取消", "确定"};
    case WebQuestion::Kind::leave_page:
      return {"离开此页？", "要离开 " + host + " 的页面吗？", "留下", "离开"};
    case WebQuestion::Kind::login:
      return {"需要登录", host + " 要求输入用户名和密码", "取消", "登录"};
    case WebQuestion::Kind::certificate:
      return {"证书不受信任", host + " 的安全证书不受信任", "仍然继续", "不继续"};
  }
  return {"网页消息", host, nullptr, "确定"};
}

// One question in a window of its own.  It deletes itself once answered or
// withdrawn; `alive` tells the withdrawal whether it still exists.
class QuestionDialog : public Gtk::Window {
 public:
  QuestionDialog(Gtk::Window* parent, const WebQuestion& question, WebAnswerCallback answer)
      : m_question(question), m_answer(std::move(answer)) {
    const Texts texts = texts_for(question);
    set_title(texts.title);
    // A title bar of GTK's own, as the downloads window has, so that title
    // and close box show under any window manager.
    set_titlebar(m_titlebar);
    set_resizable(false);
    set_modal(true);
    if (parent) set_transient_for(*parent);

    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    content->set_margin(18);
    auto* heading = Gtk::make_managed<Gtk::Label>(texts.heading);
    heading->set_xalign(0.0f);
    heading->set_wrap(true);
    heading->set_max_width_chars(40);
    heading->add_css_class("heading");
    content->append(*heading);

    add_message(*content);
    add_fields(*content);

    // Buttons at the end, the answer that goes on last, as GNOME places them.
    // For a certificate the buttons swap meaning: the safe answer, not to go
    // on, is the default one and has the focus.
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttons->set_halign(Gtk::Align::END);
    buttons->set_margin_top(6);
    const bool certificate = question.kind == WebQuestion::Kind::certificate;
    if (texts.cancel) {
      auto* cancel = Gtk::make_managed<Gtk::Button>(texts.cancel);
      cancel->signal_clicked().connect([this, certificate] { finish(certificate); });
      if (certificate) cancel->add_css_class("destructive-action");
      buttons->append(*cancel);
    }
    auto* accept = Gtk::make_managed<Gtk::Button>(texts.accept);
    accept->signal_clicked().connect([this, certificate] { finish(!certificate); });
    accept->add_css_class("suggested-action");
    buttons->append(*accept);
    content->append(*buttons);
    set_child(*content);
    set_default_widget(*accept);
    if (m_first_entry)
      m_first_entry->grab_focus();
    else
      accept->grab_focus();

    // Esc and the close box cancel, as in every dialog.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType) {
          if (keyval != GDK_KEY_Escape) return false;
          finish(false);
          return true;
        },
        false);
    add_controller(keys);
    signal_close_request().connect(
        [this] {
          finish(false);
          return true;
        },
        false);
  }

  std::shared_ptr<bool> alive() const { return m_alive; }

  ~QuestionDialog() override { *m_alive = false; }

 private:
  void add_message(Gtk::Box& content) {
    std::string message = m_question.message;
    if (m_question.kind == WebQuestion::Kind::certificate)
      message +=
          "\n\n继续访问，别人可能看到或篡改与此网站往来的内容。若你信任此网站，可以选择"
          "“仍然继续”，本次运行期间不再就此网站询问。";
    if (m_question.kind == WebQuestion::Kind::login && m_question.retry)
      message = "用户名或密码不正确，请重试。\n" + message;
    if (message.empty()) return;
    auto* label = Gtk::make_managed<Gtk::Label>(message);
    label->set_xalign(0.0f);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_max_width_chars(50);
    label->set_selectable(true);
    label->set_focusable(false);
    content.append(*label);
  }

  void add_fields(Gtk::Box& content) {
    if (m_question.kind == WebQuestion::Kind::prompt) {
      m_text.set_text(m_question.text);
      m_text.set_activates_default(true);
      content.append(m_text);
      m_first_entry = &m_text;
    } else if (m_question.kind == WebQuestion::Kind::login) {
      auto* grid = Gtk::make_managed<Gtk::Grid>();
      grid->set_row_spacing(8);
      grid->set_column_spacing(12);
      auto* user_label = Gtk::make_managed<Gtk::Label>("用户名：");
      auto* password_label = Gtk::make_managed<Gtk::Label>("密码：");
      user_label->set_xalign(1.0f);
      password_label->set_xalign(1.0f);
      user_label->set_mnemonic_widget(m_text);
      password_label->set_mnemonic_widget(m_password);
      m_text.set_hexpand(true);
      m_text.set_activates_default(true);
      m_password.property_activates_default() = true;
      m_password.set_show_peek_icon(true);
      grid->attach(*user_label, 0, 0);
      grid->attach(m_text, 1, 0);
      grid->attach(*password_label, 0, 1);
      grid->attach(m_password, 1, 1);
      content.append(*grid);
      m_first_entry = &m_text;
    }
  }

  void finish(bool accepted) {
    if (m_answered) return;
    m_answered = true;
    *m_alive = false;  // a withdrawal from here on has nothing to close
    WebAnswer answer{accepted, m_text.get_text(), m_password.get_text()};
    // Forget the password as soon as it has been handed on.
    m_password.set_text("");
    set_visible(false);
    const WebAnswerCallback callback = std::move(m_answer);
    Glib::signal_idle().connect_once([this] { delete this; });
    callback(answer);
  }

  WebQuestion m_question;
  WebAnswerCallback m_answer;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  bool m_answered = false;
  Gtk::Entry m_text;
  Gtk::PasswordEntry m_password;
  Gtk::Widget* m_first_entry = nullptr;
  Gtk::HeaderBar m_titlebar;
};

}  // namespace

WebQuestionWithdrawal ask_in_dialog(Gtk::Window* parent, const WebQuestion& question,
                                    WebAnswerCallback answer) {
  auto* dialog = new QuestionDialog(parent, question, std::move(answer));
  dialog->present();
  return [dialog, alive = dialog->alive()] {
    if (*alive) delete dialog;
  };
}

}  // namespace platform
