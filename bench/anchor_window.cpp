// The anchors of the start-up benchmark: the least code that shows a gtkmm
// window with the main window's title and controls at their places.  Built
// twice: without a web view, and with a WebKit view created with the window
// (WITH_WEB_VIEW), as a program that embeds one plainly would.
#include <gtkmm.h>
#ifdef WITH_WEB_VIEW
#include <webkit/webkit.h>
#endif

namespace {

class AnchorWindow : public Gtk::Window {
 public:
  AnchorWindow() {
    set_title("Valdrune—Skellorn专版");
    set_default_size(435, 312);
    set_resizable(false);
    // A caption drawn by GTK, as the main window has, also where no window
    // manager would decorate the window (Xvfb).
    m_titlebar.set_decoration_layout(":minimize,close");
    set_titlebar(m_titlebar);
    put(m_label1, 8, 8, 72, 32);
    put(m_entry, 8, 40, 416, 32);
    put(m_label2, 8, 80, 72, 32);
    put(m_resolve, 336, 80, 80, 24);
    put(m_text_frame, 8, 112, 416, 112);
    put(m_label3, 16, 232, 256, 32);
    put(m_download, 336, 232, 80, 32);
    m_text.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
    m_text_frame.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::EXTERNAL);
    m_text_frame.set_child(m_text);
#ifdef WITH_WEB_VIEW
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    m_view = Glib::wrap(
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr)));
    g_object_unref(session);
    put(*m_view, 104, 288, 280, 24);
#endif
    set_child(m_fixed);
  }

 private:
  void put(Gtk::Widget& widget, int x, int y, int width, int height) {
    widget.set_size_request(width, height);
    m_fixed.put(widget, x, y);
  }

  Gtk::HeaderBar m_titlebar;
  Gtk::Fixed m_fixed;
  Gtk::Label m_label1{"网页地址："};
  Gtk::Entry m_entry;
  Gtk::Label m_label2{"解析地址："};
  Gtk::Button m_resolve{"解析"};
  Gtk::ScrolledWindow m_text_frame;
  Gtk::TextView m_text;
  Gtk::Label m_label3{"原理：利用某网站接口解析出真实的下载地址。"};
  Gtk::Button m_download{"下载"};
#ifdef WITH_WEB_VIEW
  Gtk::Widget* m_view = nullptr;
#endif
};

}  // namespace

int main() {
  auto application =
      Gtk::Application::create("org.valdrune.BenchAnchor", Gio::Application::Flags::NON_UNIQUE);
  return application->make_window_and_run<AnchorWindow>(0, nullptr);
}
