/*
 * Runs one libcurl GET on the GLib main loop through platform::MainLoopTransfer and plays the web
 * view's side toward a download::Download model. on_header keeps the ETag, Last-Modified and
 * Content-Encoding of the latest response. The first body chunk pauses the transfer and queues
 * ask_destination(), which hands the source to the model, opens the part once the model places it,
 * and resumes. Every report to the model (progress, the end, a stop) goes through later(), which
 * batches calls into one idle source. The end is therefore always heard from the loop, after the
 * call that caused it.
 */
#include "tests/support/first_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/download/download.h"
#include "platform/http/main_loop_transfer.h"

namespace test_support {
namespace {

// Lets unique_ptr free the easy handle with curl_easy_cleanup when Impl goes.
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Matches `name` case-insensitively only when a colon follows it directly, then drops leading
// spaces and the trailing CR/LF. For example, "ETag: \"a1\"\r\n" with "ETag" gives "\"a1\"". Any
// other header gives empty. The size check keeps line[name.size()] in range.
std::string_view value_of(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      g_ascii_strncasecmp(line.data(), name.data(), name.size()) != 0)
    return {};
  line.remove_prefix(name.size() + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

struct FirstTransfer::Impl {
  download::Download& model;
  std::string destination;
  Options options;
  std::unique_ptr<CURL, EasyCleanup> easy{curl_easy_init()};
  std::optional<platform::MainLoopTransfer> transfer;
  std::string etag, last_modified, coding;
  // The file's length as announced: 0 when unknown or coded, and then ended() accepts any byte
  // count.
  std::uint64_t length = 0;
  int fd = -1;
  bool asked = false;   // the destination question is out
  bool placed = false;  // the model took the destination: the body goes to the part
  bool paused = false;
  bool over = false;
  bool stopped = false;
  std::uint64_t written = 0;
  platform::MainLoopSource soon;  // the next report to the model

  Impl(download::Download& model, std::string destination, Options options)
      : model(model), destination(std::move(destination)), options(std::move(options)) {}

  ~Impl() {
    if (fd >= 0) close(fd);
  }

  void start(const std::string& url) {
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    // An empty proxy string makes libcurl use no proxy, even one named in the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // As WebKit does, the transfer accepts the codings it can decode and
    // writes the decoded bytes.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    transfer.emplace(handle);
    transfer->start([this](CURLcode code) { ended(code); });
    // The destructor of FirstTransfer clears this hook, so the model cannot call stop() on a freed
    // Impl.
    model.set_on_stop_first_transfer([this] { stop(); });
  }

  // libcurl calls this once per header line, status lines included. With redirects followed, each
  // hop's status line clears the fields, so only the final response's values are kept.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/"))
      self->etag.clear(), self->last_modified.clear(), self->coding.clear();
    if (const auto v = value_of(line, "Content-Encoding"); !v.empty()) self->coding = v;
    if (const auto v = value_of(line, "ETag"); !v.empty()) self->etag = v;
    if (const auto v = value_of(line, "Last-Modified"); !v.empty()) self->last_modified = v;
    return size * count;
  }

  // WebKit asks for the destination when the answer is in, and writes
  // nothing before it has one.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    // CURL_WRITEFUNC_PAUSE makes libcurl keep this chunk and deliver it again after
    // CURLPAUSE_CONT, so nothing is lost while the destination is asked. `asked` keeps it to one
    // question.
    if (!self->placed) {
      if (!self->asked) {
        self->asked = true;
        self->later([](Impl& impl) { impl.ask_destination(); });
      }
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t length = size * count;
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = write(self->fd, data + done, length - done);
      // Returning less than the chunk's size makes libcurl end with a write error, so ended()
      // reports the transfer as not whole.
      if (n <= 0) return 0;
      done += static_cast<std::size_t>(n);
    }
    self->written += length;
    // Chunks between two loop turns lead to one first_progress() with the latest total. The
    // `transfer` check drops it when an end ran earlier in the same batch.
    if (!self->progress_due) {
      self->progress_due = true;
      self->later([](Impl& impl) {
        impl.progress_due = false;
        if (impl.transfer) impl.model.first_progress(impl.written);
      });
    }
    return length;
  }

  void ask_destination() {
    curl_off_t announced = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    char* final_url = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &final_url);
    download::Source source;
    source.url = final_url ? final_url : "";
    // The web adapter leaves out a coded body's length: it is not the file's.
    source.validator = {
        etag, last_modified,
        announced > 0 && coding.empty() ? static_cast<std::uint64_t>(announced) : 0};
    source.content_coding = coding;
    length = source.validator.length;
    source.cookies = options.cookies;
    source.user_agent = options.user_agent;
    source.referrer = options.referrer;
    model.first_answer(source);
    // A refused destination ends the transfer as a stop, and the model hears a cancelled end.
    if (!model.place(destination)) return stop();
    // The web adapter gives WebKit a file beside the part and links the
    // part to it; writing the part itself is the same for the model.
    fd = open(model.part().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    placed = true;
    model.first_progress(0);
    // Resumes only a transfer that is still live and was paused by on_body.
    if (paused && transfer) {
      paused = false;
      curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    }
  }

  void ended(CURLcode code) {
    over = true;
    later([code](Impl& impl) {
      impl.transfer.reset();
      if (impl.fd >= 0) close(impl.fd);
      impl.fd = -1;
      // A clean libcurl end with a known length still counts as broken when fewer bytes were
      // written, e.g. 600 of 1000.
      const bool whole = code == CURLE_OK && (impl.length == 0 || impl.written == impl.length);
      impl.model.first_transfer_ended(whole, whole ? "" : "连接中断");
    });
  }

  // WebKit's cancel is asynchronous: its end comes from the loop.
  void stop() {
    // Once ended() or an earlier stop() has run, a stop does nothing, so the model hears a single
    // end.
    if (over) return;
    over = true;
    stopped = true;
    later([](Impl& impl) {
      impl.transfer.reset();
      if (impl.fd >= 0) close(impl.fd);
      impl.fd = -1;
      impl.model.first_transfer_ended(false, "已取消");
    });
  }

  // Runs `what` from the loop, after whatever is due already.
  void later(std::function<void(Impl&)> what) {
    // `armed` keeps one idle source for any number of calls queued before it runs.
    pending.push_back(std::move(what));
    if (armed) return;
    armed = true;
    // WebKit's signals come at the default priority, among the sockets'.
    soon = platform::MainLoopSource(g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->soon.release();
          self->armed = false;
          // Moving the queue out first means calls queued while these run wait for the next idle
          // turn.
          const auto calls = std::move(self->pending);
          self->pending.clear();
          for (const auto& call : calls) call(*self);
          return G_SOURCE_REMOVE;
        },
        this, nullptr));
  }
  std::vector<std::function<void(Impl&)>> pending;
  bool armed = false;
  bool progress_due = false;
};

FirstTransfer::FirstTransfer(download::Download& download, const std::string& url,
                             std::string destination, Options options)
    : m_impl(std::make_unique<Impl>(download, std::move(destination), std::move(options))) {
  m_impl->start(url);
}

FirstTransfer::~FirstTransfer() { m_impl->model.set_on_stop_first_transfer({}); }

// Turns false as soon as the end or a stop happens, before the model has heard of it.
bool FirstTransfer::running() const { return !m_impl->over; }

bool FirstTransfer::stopped_by_model() const { return m_impl->stopped; }

std::uint64_t FirstTransfer::written() const { return m_impl->written; }

}  // namespace test_support
