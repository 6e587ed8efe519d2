// The fetch and a download's own connections while the desktop's proxy
// settings are slow to answer, as an automatic configuration that fetches
// and runs a script is: the wait for them must not block the main loop, and
// a cancel must end it.  GLib's own
// resolvers cannot be made slow, so this program installs one of its own as
// the default, before anything asks for it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/download/download.h"
#include "platform/download/part.h"
#include "platform/http/http_fetch.h"
#include "tests/support/main_context.h"
#include "tests/support/raw_http_server.h"

namespace {

using test_support::RawHttpServer;
using test_support::Reply;
using test_support::spin_until;

constexpr int answer_delay_ms = 300;

// What the resolver has been asked and has answered so far: lookups still
// open, and answers whose callback has run.
int lookups_open = 0;
int answers_delivered = 0;

// Answers "direct://" for every address, after answer_delay_ms.
struct SlowResolver {
  GObject parent;
};
struct SlowResolverClass {
  GObjectClass parent;
};

void slow_resolver_interface_init(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(SlowResolver, slow_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, slow_resolver_interface_init))

void slow_resolver_init(SlowResolver*) {}
void slow_resolver_class_init(SlowResolverClass*) {}

gboolean is_supported(GProxyResolver*) { return TRUE; }

gchar** direct() {
  gchar** proxies = g_new0(gchar*, 2);
  proxies[0] = g_strdup("direct://");
  return proxies;
}

gchar** lookup(GProxyResolver*, const gchar*, GCancellable*, GError**) {
  g_usleep(answer_delay_ms * 1000);
  ++answers_delivered;
  return direct();
}

void lookup_async(GProxyResolver* resolver, const gchar*, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  ++lookups_open;
  // A task notifies "completed" once its callback has run.
  g_signal_connect(task, "notify::completed", G_CALLBACK(+[](GTask*, GParamSpec*, gpointer) {
                     --lookups_open;
                     ++answers_delivered;
                   }),
                   nullptr);
  g_timeout_add(
      answer_delay_ms,
      [](gpointer task) -> gboolean {
        g_task_return_pointer(G_TASK(task), direct(), reinterpret_cast<GDestroyNotify>(g_strfreev));
        g_object_unref(task);
        return G_SOURCE_REMOVE;
      },
      task);
}

gchar** lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void slow_resolver_interface_init(GProxyResolverInterface* iface) {
  iface->is_supported = is_supported;
  iface->lookup = lookup;
  iface->lookup_async = lookup_async;
  iface->lookup_finish = lookup_finish;
}

class SlowProxySettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, slow_resolver_get_type(),
                                   "valdrune-slow-test", 1000);
    ASSERT_EQ(G_OBJECT_TYPE(g_proxy_resolver_get_default()), slow_resolver_get_type());
  }
  void TearDown() override { platform::end_http_session(); }
};

// Counts its own runs every 20 ms, while a lookup is open, until removed.
struct Ticker {
  Ticker()
      : id(g_timeout_add(
            20,
            [](gpointer ticks) -> gboolean {
              if (lookups_open > 0) ++*static_cast<int*>(ticks);
              return G_SOURCE_CONTINUE;
            },
            &ticks)) {}
  ~Ticker() { g_source_remove(id); }
  int ticks = 0;
  guint id;
};

// Runs the main loop until the resolver has delivered `count` answers in all.
void wait_for_answers(int count) {
  while (answers_delivered < count) g_main_context_iteration(nullptr, TRUE);
}

TEST_F(SlowProxySettings, AreWaitedForOnTheMainLoop) {
  RawHttpServer server(Reply{RawHttpServer::response(200, "answer")});
  Ticker ticker;
  EXPECT_EQ(platform::fetch(server.url()), "answer");
  // The loop ran other work while the lookup was open: a lookup that
  // blocked it would leave none.
  EXPECT_GE(ticker.ticks, 1);
}

TEST_F(SlowProxySettings, ACancelDuringTheirLookupSendsNothing) {
  RawHttpServer server(Reply{RawHttpServer::response(200, "answer")});
  g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        platform::cancel_fetch();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const int answers_before = answers_delivered;
  EXPECT_EQ(platform::fetch(server.url()), "");
  EXPECT_EQ(server.connections(), 0);
  // The lookup's late answer finds nothing waiting for it, and the next fetch
  // works.
  wait_for_answers(answers_before + 1);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(platform::fetch(server.url()), "answer");
}

// A download that continues an empty part of `url`'s file, kept at
// `destination` as a run that ended early leaves it.
std::unique_ptr<download::Download> kept_download(const std::string& url,
                                                  const std::string& destination,
                                                  std::uint64_t length) {
  const std::string part = download::part_path(destination);
  std::ofstream(part, std::ios::binary).flush();
  download::store_validator(part, {"\"v1\"", "", length});
  download::store_source(part, {url, "", "", "ValdruneTest/1", false});
  download::store_ranges(part, {});
  return download::Download::from_part(destination);
}

TEST_F(SlowProxySettings, AreWaitedForOnTheMainLoopByADownload) {
  const std::string contents = "the whole file";
  RawHttpServer server([&](const std::string& request) {
    if (auto ranged = RawHttpServer::range_response(contents, request, "ETag: \"v1\"\r\n"))
      return Reply{ranged->bytes};
    return Reply{RawHttpServer::response(200, contents)};
  });
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("valdrune-proxy-wait-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string destination = (folder / "file.bin").string();
  auto model = kept_download(server.url("/file"), destination, contents.size());
  ASSERT_TRUE(model);
  Ticker ticker;
  model->resume();
  const auto over = [&] {
    return model->state() == download::Download::State::saved ||
           model->state() == download::Download::State::failed;
  };
  ASSERT_TRUE(spin_until(over));
  ASSERT_EQ(model->state(), download::Download::State::saved) << model->reason();
  // The loop ran other work while the lookup was open: a lookup that
  // blocked it would leave none.
  EXPECT_GE(ticker.ticks, 1);
  std::ifstream in(destination, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the whole file");
  std::filesystem::remove(destination);

  // One let go of during the lookup asks nothing and reports nothing.
  model = kept_download(server.url("/file"), destination, contents.size());
  ASSERT_TRUE(model);
  int changes = 0;
  model->set_on_change([&] { ++changes; });
  const int answers_then = answers_delivered;
  model->resume();
  ASSERT_TRUE(spin_until([] { return lookups_open > 0; }));
  const int changes_then = changes;
  model.reset();
  wait_for_answers(answers_then + 1);
  EXPECT_EQ(changes, changes_then);
  EXPECT_EQ(server.connections(), 1);
  // The part stays for a later run, as any download's part does.
  EXPECT_TRUE(std::filesystem::exists(download::part_path(destination)));
  std::filesystem::remove_all(folder);
}

}  // namespace
