// The two commands, driven by real clicks on the real window, against a
// resolver on 127.0.0.1 at the address this test program was built with.
#include <gdk/gdk.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/download.h"
#include "commands/resolve.h"
#include "commands/resolved_address.h"
#include "platform/http/http_fetch.h"
#include "tests/support/main_loop.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

namespace {

using test_support::click;
using test_support::RawHttpServer;
using test_support::Reply;
using test_support::spin_for;
using test_support::spin_until;
using ui::Control;
using ui::EditBox;

// The resolver answers with the page address it was asked about.
Reply echo_page(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string key = "url=";
  const auto start = line.find(key) + key.size();
  return {RawHttpServer::response(200, "direct:" + line.substr(start, line.rfind(' ') - start))};
}

// Each test gets a new window wired to the real resolve and download commands, with every
// navigation the browser view is asked for recorded.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // resolvedAddress is shared by every test in this program, so it is emptied here and an answer
    // from one test cannot satisfy the next.
    resolvedAddress.clear();
    window =
        std::make_unique<ui::MainWindow>(&commands::onResolveClicked, &commands::onDownloadClicked);
    // Recording the requested addresses lets a test check where Download sends the view without
    // waiting for the page to load.
    window->browser_view().signal_navigation_requested().connect(
        [this](const std::string& address) { navigations.push_back(address); });
    // Clicks and key presses go to the real display, so the window must be shown before any test
    // drives it.
    ASSERT_TRUE(test_support::present_and_wait(*window));
  }
  void TearDown() override {
    // The window goes before the HTTP session ends, so the next test starts without this one's
    // session.
    window.reset();
    platform::end_http_session();
  }

  // Types the page into 编辑框1 and clicks 按钮1; the tests read resolvedAddress and 编辑框2 as soon as
  // this returns.
  void resolve(const std::string& page) {
    window->write_content(EditBox::编辑框1, page);
    click(window->control(Control::按钮1));
  }

  std::unique_ptr<ui::MainWindow> window;
  std::vector<std::string> navigations;
};

TEST_F(CommandsTest, QueryIsThePrefixFollowedByThePageAddressUnchanged) {
  // The prefix joins TEST_RESOLVER_PORT at compile time, and query_address appends the page with
  // no escaping, so blanks and "&" arrive unchanged.
  EXPECT_EQ(commands::queryPrefix, "http://127.0.0.1:" TEST_RESOLVER_PORT "/pan/ct.php?url=");
  EXPECT_EQ(commands::query_address(" a b&c "), std::string(commands::queryPrefix) + " a b&c ");
}

TEST_F(CommandsTest, EachResolveShowsAndKeepsTheAnswerInPlaceOfTheLast) {
  // The server listens on the port the prefix names, so the commands reach it.
  RawHttpServer resolver(echo_page, std::stoi(TEST_RESOLVER_PORT));
  resolve("https://pan.example/s/first");
  EXPECT_EQ(resolvedAddress, "direct:https://pan.example/s/first");
  EXPECT_EQ(window->read_content(EditBox::编辑框2), resolvedAddress);

  resolve("https://pan.example/s/second");
  EXPECT_EQ(resolvedAddress, "direct:https://pan.example/s/second");
  EXPECT_EQ(window->read_content(EditBox::编辑框2), resolvedAddress);

  // The request line becomes "GET /pan/ct.php?url= HTTP/1.0", and echo_page answers "direct:".
  resolve("");  // an empty box still asks, with the prefix alone
  EXPECT_EQ(resolvedAddress, "direct:");
  ASSERT_EQ(resolver.requests().size(), 3u);
  EXPECT_TRUE(resolver.requests()[2].starts_with("GET /pan/ct.php?url= HTTP/1.0\r\n"));
}

TEST_F(CommandsTest, AFailedResolveEmptiesTheKeptAddressAndTheBox) {
  {
    // The server stops when this scope ends, so the next resolve finds no one listening.
    RawHttpServer resolver(echo_page, std::stoi(TEST_RESOLVER_PORT));
    resolve("https://pan.example/s/good");
    ASSERT_EQ(resolvedAddress, "direct:https://pan.example/s/good");
  }
  // The same page that worked before now fails, and the failure clears the kept address and the
  // box instead of leaving the last good answer.
  resolve("https://pan.example/s/good");  // nobody listens now
  EXPECT_EQ(resolvedAddress, "");
  EXPECT_EQ(window->read_content(EditBox::编辑框2), "");

  // Download follows the kept address even when it is empty, so the view is asked for "".
  click(window->control(Control::按钮2));
  EXPECT_EQ(navigations, std::vector<std::string>{""});
}

// kept holds the bytes of the answer, while shown holds what 编辑框2 displays once those bytes are
// read as UTF-8.
struct BodyCase {
  const char* name;
  std::string body;
  std::string kept;   // resolvedAddress
  std::string shown;  // 编辑框2
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ResponseBody : public CommandsTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ResponseBody, IsKeptAsBytesUpToTheFirstZeroByte) {
  RawHttpServer resolver(Reply{RawHttpServer::response(200, GetParam().body)},
                         std::stoi(TEST_RESOLVER_PORT));
  resolve("https://pan.example/s/x");
  EXPECT_EQ(resolvedAddress, GetParam().kept);
  EXPECT_EQ(window->read_content(EditBox::编辑框2), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ResponseBody,
    ::testing::Values(
        BodyCase{"Plain", "http://f.example/a.zip", "http://f.example/a.zip",
                 "http://f.example/a.zip"},
        BodyCase{"BlanksAndLineBreakKept", "  http://f/a \r\n", "  http://f/a \r\n",
                 "  http://f/a \r\n"},
        BodyCase{"CutAtZeroByte", std::string("http://f/a\0tail", 15), "http://f/a", "http://f/a"},
        BodyCase{"ZeroByteFirst", std::string("\0http://f/a", 11), "", ""},
        BodyCase{"InvalidUtf8KeptButShownReplaced", "http://f/\xe4\xb8", "http://f/\xe4\xb8",
                 "http://f/\uFFFD\uFFFD"},  // one U+FFFD per byte, as GLib does
        BodyCase{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bad input from the user or the resolver: the resolve ends, the window
// keeps answering, and the next resolve works.
struct BadInputCase {
  const char* name;
  std::string page;            // typed into 编辑框1
  Reply reply;                 // the resolver's answer
  std::size_t kept_bytes;      // of resolvedAddress afterwards
  std::string request_target;  // what the request line carries; empty: no request
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public CommandsTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, LeavesTheWindowResponsiveAndTheNextResolveWorking) {
  // A reference into the parameter, read by the server's handler on its own thread while the test
  // runs.
  const BadInputCase& bad = GetParam();
  RawHttpServer resolver(
      [&](const std::string& request) {
        // Only the follow-up resolve of "next" gets a good answer; every other request gets the
        // case's bad reply.
        if (request.starts_with("GET /pan/ct.php?url=next "))
          return Reply{RawHttpServer::response(200, "http://files.example/next")};
        return bad.reply;
      },
      std::stoi(TEST_RESOLVER_PORT));
  resolve(bad.page);
  // Only sizes are compared. MegabyteAnswer, for example, keeps 64 × 1024 bytes out of 1 MiB, and
  // the box must show the same count.
  EXPECT_EQ(resolvedAddress.size(), bad.kept_bytes);
  EXPECT_EQ(window->read_content(EditBox::编辑框2).size(), bad.kept_bytes);
  // An empty target means the command gave up before sending anything: the 100 KiB address makes
  // no request and keeps 0 bytes.
  if (bad.request_target.empty()) {
    EXPECT_TRUE(resolver.requests().empty());
  } else {
    ASSERT_EQ(resolver.requests().size(), 1u);
    EXPECT_TRUE(resolver.requests()[0].starts_with("GET " + bad.request_target + " HTTP/1.0\r\n"));
  }

  // Typing into a cleared box shows that the window still takes keyboard input after the bad case.
  window->write_content(EditBox::编辑框1, "");
  window->control(Control::编辑框1).grab_focus();
  test_support::press_key("z");
  EXPECT_EQ(window->read_content(EditBox::编辑框1), "z");
  resolve("next");
  EXPECT_EQ(resolvedAddress, "http://files.example/next");
}

// Shared by the cases below: the good answer, its body, and the start of every request target.
const std::string ok_body = "http://files.example/ok";
const std::string ok_answer = RawHttpServer::response(200, ok_body);
const std::string query_target = "/pan/ct.php?url=";

// The expected targets show how typed text is sent: control bytes become %01, %1B and %7F while
// "[" stays as typed, and each invalid byte becomes U+FFFD, sent as %EF%BF%BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadInputCase{"OverLongAddress", std::string(100 * 1024, 'a'), {ok_answer}, 0, ""},
        BadInputCase{"ControlBytes",
                     "a\x01\x1b[2Jb\x7f",
                     {ok_answer},
                     ok_body.size(),
                     query_target + "a%01%1B[2Jb%7F"},
        BadInputCase{"InvalidUtf8Typed",
                     "\xff\xfeok",
                     {ok_answer},
                     ok_body.size(),
                     query_target + "%EF%BF%BD%EF%BF%BDok"},
        BadInputCase{"MegabyteAnswer",
                     "https://pan.example/s/big",
                     {RawHttpServer::response(200, std::string(1024 * 1024, 'b'))},
                     64 * 1024,
                     query_target + "https://pan.example/s/big"},
        BadInputCase{"ZeroByteFirst",
                     "https://pan.example/s/z",
                     {RawHttpServer::response(200, std::string("\0http://f/", 10))},
                     0,
                     query_target + "https://pan.example/s/z"},
        BadInputCase{"AnswerThatNeverEnds",
                     "https://pan.example/s/endless",
                     {"HTTP/1.0 200 OK\r\n\r\n", false, true},
                     64 * 1024,
                     query_target + "https://pan.example/s/endless"}),
    [](const auto& info) { return std::string(info.param.name); });

// The name of the cursor that the pointer shows over `window` now.
std::string pointer_cursor(Gtk::Window& window) {
  // Asks GDK for the cursor set on the window's surface for the default seat's pointer; a missing
  // cursor, or one without a name, gives "".
  GdkSurface* surface = window.get_surface()->gobj();
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  GdkCursor* cursor = gdk_surface_get_device_cursor(surface, pointer);
  return cursor && gdk_cursor_get_name(cursor) ? gdk_cursor_get_name(cursor) : "";
}

// While the resolver holds its answer back, the test acts as an impatient
// user: it clicks into 编辑框1 and types, presses Return and Space where
// 按钮1 had the focus, and clicks 按钮1 again.
TEST_F(CommandsTest, WhileAResolveWaitsTheWindowDrawsButItsControlsTakeNoInput) {
  // release ends the handler's wait early; without it, the answer is held back for at most 1000 ×
  // 10 ms, or 10 s.
  std::atomic<bool> release{false};
  RawHttpServer resolver(
      [&](const std::string&) {
        for (int i = 0; i < 1000 && !release; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Reply{RawHttpServer::response(200, "http://files.example/slow"), false, false,
                     std::chrono::milliseconds(20)};
      },
      std::stoi(TEST_RESOLVER_PORT));
  const std::string page = "https://pan.example/s/slow";
  // Both start at "old", so any change made while the answer is held back shows up in the checks.
  resolvedAddress = "old";
  window->write_content(EditBox::编辑框2, "old");
  window->write_content(EditBox::编辑框1, page);

  int frames = 0;
  // Counts the frames the window draws; returning true keeps the callback running until it is
  // removed.
  const guint ticker = window->add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
    ++frames;
    return true;
  });
  struct {
    bool acted = false;
    int frames = 0;
    std::string cursor, kept, shown;
  } during;
  // Runs every 50 ms and does nothing until the server holds the request, which means the resolve
  // is waiting. It then acts once and returns false to stop.
  auto user = Glib::signal_timeout().connect(
      [&] {
        if (resolver.requests().empty()) return true;  // not waiting yet
        const int frames_before = frames;
        click(window->control(Control::编辑框1));
        during.cursor = pointer_cursor(*window);
        test_support::press_key("x");
        test_support::press_key("Return");
        test_support::press_key("space");
        click(window->control(Control::按钮1));
        // The window keeps drawing while the answer is held back.
        spin_until([&] { return frames - frames_before > 5; });
        during.frames = frames - frames_before;
        during.kept = resolvedAddress;
        during.shown = window->read_content(EditBox::编辑框2);
        during.acted = true;
        // The answer is released only after the values have been recorded, so they describe the
        // window while it waits.
        release = true;
        return false;
      },
      50);
  // Starts the resolve; spin_until below keeps the loop running so the timeout can fire.
  click(window->control(Control::按钮1));
  ASSERT_TRUE(spin_until([&] { return during.acted && resolvedAddress != "old"; }));
  // Input queued during the wait has time to be handled here, so a late "x" or a second click
  // would show in the checks below.
  spin_for(std::chrono::milliseconds(300));  // time for anything held back to come out
  user.disconnect();
  window->remove_tick_callback(ticker);

  EXPECT_GT(during.frames, 5);
  EXPECT_EQ(during.cursor, "progress");
  EXPECT_EQ(during.kept, "old");
  EXPECT_EQ(during.shown, "old");
  EXPECT_EQ(resolvedAddress, "http://files.example/slow");
  EXPECT_EQ(window->read_content(EditBox::编辑框2), resolvedAddress);
  EXPECT_EQ(window->read_content(EditBox::编辑框1), page);
  // A single request shows that neither the second click nor Return and Space started another
  // resolve.
  EXPECT_EQ(resolver.requests().size(), 1u);
  // The focus is back on 按钮1, and the pointer, last over it, shows the
  // default arrow again.
  EXPECT_TRUE(window->control(Control::按钮1).has_focus());
  EXPECT_EQ(pointer_cursor(*window), "");
}

TEST_F(CommandsTest, DownloadNavigatesToTheKeptAddressNotTheBoxContent) {
  // With no resolve yet, the kept address is still the empty one from SetUp.
  click(window->control(Control::按钮2));  // before any resolve
  ASSERT_EQ(navigations, std::vector<std::string>{""});

  // One server plays both parts: the resolver's answer points back at this same server's
  // /files/report.html.
  RawHttpServer files(
      [](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(
              200, "http://127.0.0.1:" TEST_RESOLVER_PORT "/files/report.html")};
        return Reply{RawHttpServer::response(200, "<html><body>report</body></html>",
                                             "Content-Type: text/html\r\n")};
      },
      std::stoi(TEST_RESOLVER_PORT));
  resolve("https://pan.example/s/report");
  // Overwriting the box shows that Download ignores what 编辑框2 displays.
  window->write_content(EditBox::编辑框2, "http://typed.example/by/the/user");
  click(window->control(Control::按钮2));
  click(window->control(Control::按钮2));

  const std::string kept = "http://127.0.0.1:" TEST_RESOLVER_PORT "/files/report.html";
  // Each click asks for a navigation, so two clicks give the kept address twice.
  EXPECT_EQ(navigations, (std::vector<std::string>{"", kept, kept}));
  // The real view loads it: the server sees WebKit's request.
  EXPECT_TRUE(spin_until([&] {
    for (const std::string& r : files.requests())
      if (r.starts_with("GET /files/report.html ")) return true;
    return false;
  }));
  // The view's address follows WebKit's own messages, which may come after
  // the network process has sent the request.
  EXPECT_TRUE(spin_until([&] { return window->browser_view().current_address() == kept; }))
      << window->browser_view().current_address();
}

TEST_F(CommandsTest, BothCommandsWorkFromTheKeyboardAlone) {
  RawHttpServer resolver(echo_page, std::stoi(TEST_RESOLVER_PORT));
  window->write_content(EditBox::编辑框1, "https://pan.example/s/keys");
  // From 编辑框1: Tab, Tab reaches 按钮1; Space presses it.
  test_support::press_key("Tab");
  test_support::press_key("Tab");
  test_support::press_key("space");
  // Key presses arrive through the display, so the result is awaited rather than read at once.
  EXPECT_TRUE(spin_until([] { return resolvedAddress == "direct:https://pan.example/s/keys"; }));
  // Then Tab past the web view to 按钮2.
  test_support::press_key("Tab");
  test_support::press_key("Tab");
  test_support::press_key("space");
  EXPECT_TRUE(spin_until([&] { return !navigations.empty(); }));
  EXPECT_EQ(navigations, std::vector<std::string>{"direct:https://pan.example/s/keys"});
}

}  // namespace
