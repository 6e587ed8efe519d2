/*
 * Asks the user, in a modal dialog made on the first close request and then reused, whether to
 * quit while downloads are unfinished. A close request passes untouched when nothing is unfinished
 * or after 退出 was chosen.
 */
#include "platform/web/closing_question.h"

#include <gtkmm/messagedialog.h>

namespace platform {

ClosingQuestion::ClosingQuestion(std::function<int()> unfinished)
    : m_unfinished(std::move(unfinished)) {}

ClosingQuestion::~ClosingQuestion() { m_closing.disconnect(); }

void ClosingQuestion::watch(Gtk::Window* window) {
  // A null window or the window already watched changes nothing; otherwise the old window's
  // handler is dropped first, so only one window asks.
  if (!window || window == m_watched) return;
  m_closing.disconnect();
  m_watched = window;
  // Connected before the default handler (the false argument), so a true return from
  // on_close_request stops the close.
  m_closing = window->signal_close_request().connect([this] { return on_close_request(); }, false);
}

bool ClosingQuestion::on_close_request() {
  if (m_quitting || m_unfinished() == 0) return false;
  if (!m_dialog) {
    auto question = std::make_unique<Gtk::MessageDialog>(
        *m_watched, "", false, Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
    question->add_button("继续下载", static_cast<int>(Gtk::ResponseType::CANCEL));
    question->add_button("退出", static_cast<int>(Gtk::ResponseType::ACCEPT));
    question->set_default_response(static_cast<int>(Gtk::ResponseType::CANCEL));
    question->set_hide_on_close(true);
    question->signal_response().connect([this](int response) {
      m_dialog->hide();
      // Any answer but ACCEPT leaves the window open.
      if (response != static_cast<int>(Gtk::ResponseType::ACCEPT)) return;
      // The downloads stop with the program; their parts stay.
      m_quitting = true;
      if (m_watched) m_watched->close();
    });
    m_dialog = std::move(question);
  }
  auto& question = static_cast<Gtk::MessageDialog&>(*m_dialog);
  std::string detail =
      "退出后，已收到的部分会保留；下次把同一文件下载到同一位置时，会从中断处继续。";
  // The texts are set at each asking, so the count and the next-start sentence are current even
  // when the dialog is reused.
  if (m_continued_at_next_start) detail += "未完成的下载将在下次启动时继续。";
  question.set_secondary_text(detail);
  question.set_message("有 " + std::to_string(m_unfinished()) + " 个下载尚未完成");
  m_dialog->present();
  return true;
}

}  // namespace platform
