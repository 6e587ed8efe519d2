// Starts a program and measures, from outside, how long it takes until its
// window's first frame is on the X display, and how much memory the program
// and its child processes hold at that moment.
//
//   first_frame TITLE PROGRAM [ARGS...]
//
// prints "<milliseconds> <own RSS KiB> <children's RSS KiB>" and ends the
// program (its whole process group).  A window counts as drawn once its
// image holds a large white area, as the main window's text box and its
// anchors' do; the X server reports each update through the DAMAGE extension,
// so nothing polls while the program starts.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident_memory.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A white area this large is the text box of the window, drawn.
constexpr long drawn_white_pixels = 20000;
constexpr auto give_up_after = std::chrono::seconds(30);

std::string window_title(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

long white_pixels(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    return 0;
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  long white = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x)
      if ((XGetPixel(image, x, y) & 0xffffff) == 0xffffff) ++white;
  XDestroyImage(image);
  return white;
}

// Ends the program and the processes it started, which may sit in process
// groups of their own (WebKit's sandbox), and returns once all are gone: a
// process still shutting down would slow the next measurement.
void end_all(pid_t program, const std::vector<pid_t>& helpers) {
  kill(-program, SIGTERM);
  for (pid_t helper : helpers) kill(helper, SIGTERM);
  waitpid(program, nullptr, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (pid_t helper : helpers) {
    while (kill(helper, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(helper, SIGKILL);
  }
}

bool wait_for_event(Display* display, Clock::time_point deadline) {
  if (XPending(display)) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_frame TITLE PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "first_frame: no X display\n");
    return 2;
  }
  int damage_event, damage_error;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "first_frame: the X server has no DAMAGE extension\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  // The program gets a process group of its own, so that it can be ended
  // together with whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const Clock::time_point started = Clock::now();
  if (posix_spawn(&pid, argv[2], nullptr, &attributes, argv + 2, environ) != 0) {
    std::perror("first_frame: cannot start the program");
    return 2;
  }
  posix_spawnattr_destroy(&attributes);

  const Clock::time_point deadline = started + give_up_after;
  Window window = None;
  Damage damage = None;
  Clock::time_point drawn{};
  while (drawn == Clock::time_point{} && wait_for_event(display, deadline)) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && window == None &&
        window_title(display, event.xmap.window).find(title) != std::string::npos) {
      window = event.xmap.window;
      damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    } else if (event.type == damage_event + XDamageNotify) {
      XDamageSubtract(display, damage, None, None);
    } else {
      continue;
    }
    if (white_pixels(display, window) >= drawn_white_pixels) drawn = Clock::now();
  }

  long own = 0, children = 0;
  const std::vector<pid_t> helpers = bench::descendants(pid);
  if (drawn != Clock::time_point{}) {
    own = bench::resident_kib(std::to_string(pid));
    for (pid_t child : helpers) children += bench::resident_kib(std::to_string(child));
  }
  end_all(pid, helpers);
  XCloseDisplay(display);

  if (drawn == Clock::time_point{}) {
    std::fprintf(stderr, "first_frame: no drawn window titled \"%s\" within %lld s\n",
                 title.c_str(), static_cast<long long>(give_up_after.count()));
    return 1;
  }
  std::printf("%.1f %ld %ld\n", std::chrono::duration<double, std::milli>(drawn - started).count(),
              own, children);
  return 0;
}
