// The question asked when the main window is closed while downloads run.
#pragma once

#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Closing the window that the downloads belong to would stop them, so the
// user is asked first, as browsers do: 继续下载 (keep downloading) keeps the
// window open, 退出 (quit) closes it.  Where the program keeps a list of its
// unfinished downloads, the question says that they continue at the next
// start.
class ClosingQuestion {
 public:
  // `unfinished` counts the downloads that closing would stop.
  explicit ClosingQuestion(std::function<int()> unfinished);
  ClosingQuestion(const ClosingQuestion&) = delete;
  ClosingQuestion& operator=(const ClosingQuestion&) = delete;
  ~ClosingQuestion();

  // Asks before `window` closes from now on (one window at a time).
  void watch(Gtk::Window* window);
  // Whether the downloads that closing stops continue by themselves at the
  // program's next start; false until said otherwise.
  void set_continued_at_next_start(bool continued) { m_continued_at_next_start = continued; }
  // The dialog; null before it was first asked.  Its two buttons answer
  // with Gtk::ResponseType::CANCEL (继续下载) and ACCEPT (退出).
  Gtk::Window* dialog() { return m_dialog.get(); }

 private:
  bool on_close_request();

  std::function<int()> m_unfinished;
  Gtk::Window* m_watched = nullptr;
  sigc::connection m_closing;
  std::unique_ptr<Gtk::Window> m_dialog;
  bool m_quitting = false;
  bool m_continued_at_next_start = false;
};

}  // namespace platform
