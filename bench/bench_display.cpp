// Display: how long the main window takes to show a resolved address in
// 编辑框2, from writing it until the window has drawn it and has nothing
// more to do, and how much memory that takes.  One text per process, so
// that every figure starts from the same fresh window.
//
//   bench_display KIND [--snapshot FILE.png]
//
// KIND is 1k, 16k or 64k (that many bytes of an address without a line
// break) or 64k-html (HTML with line breaks).  Prints "<ms> <KiB> <GTK's
// renderer>".
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/settings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "bench/resident_memory.h"
#include "ui/main_window.h"

namespace {

// A window counts as idle once it has drawn no frame for this long.
constexpr double quiet_ms = 250;

std::string address_text(std::size_t size) {
  std::string text = "http://files.example/d/";
  while (text.size() < size) text += "a1b2c3d4e5f6g7h8i9j0";
  text.resize(size);
  return text;
}

std::string html_text(std::size_t size) {
  std::string text = "<html>\n<head><title>404 Not Found</title></head>\n<body>\n";
  while (text.size() < size)
    text += "<p>The requested share page was not found on this server.</p>\n";
  text.resize(size);
  return text;
}

void save_snapshot(Gtk::Window& window, const char* path) {
  GtkWidget* widget = GTK_WIDGET(window.gobj());
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(widget));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, nullptr);
  gdk_texture_save_to_png(texture, path);
  g_object_unref(texture);
  gsk_render_node_unref(node);
  g_object_unref(paintable);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_display 1k|16k|64k|64k-html [--snapshot FILE.png]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const char* snapshot = argc >= 4 && std::strcmp(argv[2], "--snapshot") == 0 ? argv[3] : nullptr;
  const std::string text = kind == "1k"         ? address_text(1024)
                           : kind == "16k"      ? address_text(16 * 1024)
                           : kind == "64k"      ? address_text(64 * 1024)
                           : kind == "64k-html" ? html_text(64 * 1024)
                                                : std::string();
  if (text.empty()) return 2;

  auto application =
      Gtk::Application::create("org.valdrune.BenchDisplay", Gio::Application::Flags::NON_UNIQUE);
  ui::MainWindow* window = nullptr;
  double drawn_ms = -1;
  long memory_kib = 0;
  std::string renderer;
  application->signal_activate().connect([&] {
    // The caret of 编辑框1 would draw a frame every half second.
    Gtk::Settings::get_default()->property_gtk_cursor_blink() = false;
    window = new ui::MainWindow([](ui::MainWindow&) {}, [](ui::MainWindow&) {});
    application->add_window(*window);

    // Once the window has settled, write the text and follow the frames.
    auto start = std::make_shared<bench::Clock::time_point>();
    auto last_frame = std::make_shared<bench::Clock::time_point>();
    auto before_kib = std::make_shared<long>(0);
    window->signal_map().connect([&, start, last_frame, before_kib] {
      Glib::signal_timeout().connect_once(
          [&, start, last_frame, before_kib] {
            GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->gobj()));
            g_signal_connect_swapped(
                clock, "after-paint",
                G_CALLBACK(+[](bench::Clock::time_point* at) { *at = bench::Clock::now(); }),
                last_frame.get());
            *before_kib = bench::resident_kib();
            *start = bench::Clock::now();
            window->write_content(ui::EditBox::编辑框2, text);
            *last_frame = *start;
            // Done once no frame has come for a while after the last one.
            Glib::signal_timeout().connect(
                [&, start, last_frame, before_kib] {
                  if (*last_frame == *start || bench::milliseconds_since(*last_frame) < quiet_ms)
                    return true;
                  drawn_ms =
                      std::chrono::duration<double, std::milli>(*last_frame - *start).count();
                  memory_kib = bench::resident_kib() - *before_kib;
                  if (snapshot) save_snapshot(*window, snapshot);
                  renderer =
                      G_OBJECT_TYPE_NAME(gtk_native_get_renderer(GTK_NATIVE(window->gobj())));
                  window->close();
                  return false;
                },
                10);
          },
          500);
    });
    window->present();
  });
  application->run(0, nullptr);
  delete window;
  if (drawn_ms < 0) return 1;
  std::printf("%.1f %ld %s\n", drawn_ms, memory_kib, renderer.c_str());
  return 0;
}
