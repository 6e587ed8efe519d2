// The table of reasons without a display: what each failure says, whether
// trying the same address again is offered, and that the web view's errors
// reach the user as sentences, never as GLib's domains or English messages.
#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <cerrno>

#include "platform/download/failure_reason.h"
#include "platform/text.h"
#include "platform/web/failure_reasons.h"

namespace {

using download::Failure;
using download::NetworkFailure;
using download::Outlook;

// One row of the table: a label for the trace, a Failure built by a download helper, fragments
// that must each appear somewhere in its reason, and the outlook it must carry.
struct Case {
  const char* what;
  Failure failure;
  // Each fragment is found with find, so their order and position in the reason do not matter, but
  // every one must be present.
  std::vector<std::string> says;
  Outlook outlook;
};

// Nothing a user cannot read: no quark names, no English sentences.
void expect_readable(const std::string& reason) {
  // A GLib domain name such as the test's own "…-error-quark" would trip this check and the next
  // one. Together they catch a domain name or an English error text leaking into what the user
  // reads.
  EXPECT_EQ(reason.find("quark"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("error"), std::string::npos) << reason;
  // An empty reason would pass both find checks above, so emptiness needs its own check.
  EXPECT_FALSE(reason.empty());
}

TEST(FailureReason, EachFailureSaysWhyAndWhetherTryingAgainMayHelp) {
  // HTTP rows expect the status written as "HTTP n". Unknown network and file failures expect
  // their own code in the text, here "libcurl 56" and "EXDEV". The first five rows all expect
  // link_expired, and certificate and restricted port expect will_not_pass like 400, 405 and 501.
  const std::vector<Case> cases = {
      {"401", download::http_status_failure(401), {"登录", "HTTP 401"}, Outlook::link_expired},
      {"403",
       download::http_status_failure(403),
       {"过期", "重新解析", "HTTP 403"},
       Outlook::link_expired},
      {"404", download::http_status_failure(404), {"过期", "HTTP 404"}, Outlook::link_expired},
      {"410", download::http_status_failure(410), {"失效", "HTTP 410"}, Outlook::link_expired},
      {"a page instead of the file",
       download::page_instead_of_file(),
       {"网页", "重新解析"},
       Outlook::link_expired},
      {"400", download::http_status_failure(400), {"HTTP 400"}, Outlook::will_not_pass},
      {"405", download::http_status_failure(405), {"拒绝", "HTTP 405"}, Outlook::will_not_pass},
      {"501", download::http_status_failure(501), {"不支持", "HTTP 501"}, Outlook::will_not_pass},
      {"407", download::http_status_failure(407), {"代理", "HTTP 407"}, Outlook::needs_user},
      {"408", download::http_status_failure(408), {"超时", "HTTP 408"}, Outlook::may_pass},
      {"429", download::http_status_failure(429), {"频繁", "HTTP 429"}, Outlook::may_pass},
      {"500", download::http_status_failure(500), {"服务器出错", "HTTP 500"}, Outlook::may_pass},
      {"503", download::http_status_failure(503), {"HTTP 503"}, Outlook::may_pass},
      {"no such host",
       download::network_failure(NetworkFailure::host_not_found),
       {"找不到服务器"},
       Outlook::may_pass},
      {"refused",
       download::network_failure(NetworkFailure::connection_refused),
       {"连接被拒绝"},
       Outlook::may_pass},
      {"timed out",
       download::network_failure(NetworkFailure::timed_out),
       {"连接超时"},
       Outlook::may_pass},
      {"cut off",
       download::network_failure(NetworkFailure::connection_lost),
       {"连接意外中断"},
       Outlook::may_pass},
      {"certificate",
       download::network_failure(NetworkFailure::untrusted_certificate),
       {"证书不受信任"},
       Outlook::will_not_pass},
      {"restricted port",
       download::network_failure(NetworkFailure::restricted_port),
       {"端口"},
       Outlook::will_not_pass},
      {"unknown libcurl error",
       download::network_failure(NetworkFailure::other, "libcurl 56"),
       {"网络出错", "（错误代码 libcurl 56）"},
       Outlook::needs_user},
      {"full disk", download::file_failure(ENOSPC), {"磁盘空间不足"}, Outlook::needs_user},
      {"no permission", download::file_failure(EACCES), {"没有权限"}, Outlook::needs_user},
      {"read-only", download::file_failure(EROFS), {"只读"}, Outlook::needs_user},
      {"another errno",
       download::file_failure(EXDEV),
       {"无法写入", "（错误代码 EXDEV）"},
       Outlook::needs_user},
      {"a host that never answers",
       download::silent_host_failure(30, false),
       {"服务器 30 秒内没有应答"},
       Outlook::may_pass},
      {"a host that answers and then drips",
       download::silent_host_failure(30, true),
       {"已应答", "30 秒内几乎没有发来数据"},
       Outlook::may_pass},
  };
  for (const Case& c : cases) {
    // Any failed expectation in this pass is labelled with c.what, so a broken row can be told
    // apart from the others.
    SCOPED_TRACE(c.what);
    for (const std::string& words : c.says)
      EXPECT_NE(c.failure.reason.find(words), std::string::npos) << c.failure.reason;
    expect_readable(c.failure.reason);
    // The outlook and resumable() are checked separately. resumable() must be true for may_pass
    // and needs_user and false for link_expired and will_not_pass.
    EXPECT_EQ(c.failure.outlook, c.outlook) << c.failure.reason;
    // 继续 is offered only where trying the same address may help.
    EXPECT_EQ(c.failure.resumable(),
              c.outlook == Outlook::may_pass || c.outlook == Outlook::needs_user);
  }
}

// One web view error: a GError domain and code, and a single fragment that the reason built from
// them must contain.
struct ErrorCase {
  GQuark domain;
  int code;
  std::string says;
};

TEST(FailureReason, TheWebViewsErrorsAreSentencesWithoutTheirDomains) {
  // A domain the reason function cannot know. Its row expects the generic sentence with the bare
  // code 7. Its name contains "error-quark", so echoing it would also fail expect_readable.
  const GQuark foreign = g_quark_from_static_string("valdrune-test-error-quark");
  // Both resolver codes must give the same sentence. G_IO_ERROR_WOULD_MERGE is a code of a known
  // domain without its own sentence, so its row expects "GIO" followed by its numeric value.
  const std::vector<ErrorCase> cases = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "找不到服务器"},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, "找不到服务器"},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "连接被拒绝"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "连接超时"},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "无法到达服务器"},
      {G_IO_ERROR, G_IO_ERROR_NO_SPACE, "磁盘空间不足"},
      {G_IO_ERROR, G_IO_ERROR_WOULD_MERGE,
       "（错误代码 GIO " + std::to_string(G_IO_ERROR_WOULD_MERGE) + "）"},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "证书不受信任"},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, "无法建立安全连接"},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, "转向的次数太多"},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, "不能连接到这个端口"},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, "这不是可以打开的网址"},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, "不支持这种地址"},
      {WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK, "连接意外中断"},
      {WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION, "无法写入所选的位置"},
      {foreign, 7, "网络出错（错误代码 7）"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(g_quark_to_string(c.domain) + std::string(" ") + std::to_string(c.code));
    // Every error carries the same English message, so the check below shows the message is never
    // copied into the reason.
    GError* error = g_error_new_literal(c.domain, c.code, "An English message");
    const std::string reason = platform::reason_for_error(error);
    // The reason is a std::string of its own, so freeing the GError here leaves it intact for the
    // checks that follow.
    g_error_free(error);
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    EXPECT_EQ(reason.find("English"), std::string::npos) << reason;
    expect_readable(reason);
  }
  // Navigation rows and the model's own connections say the same of the same status.
  EXPECT_EQ(platform::reason_for_http_status(403), download::http_status_failure(403).reason);
}

// A row's amounts never read as English words, whatever the language of
// the desktop: GLib's "bytes" below a KiB is the program's own word.
TEST(FailureReason, AmountsInRowsAreWrittenTheProgramsWay) {
  // A byte count and the exact text that format_size must give for it.
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  // Below one KiB the whole text is fixed, from 0 up to the edge at 1023, so the program's own
  // word must appear and not GLib's.
  for (const Row& row : {Row{0, "0 字节"}, Row{1, "1 字节"}, Row{1023, "1023 字节"}})
    EXPECT_EQ(platform::format_size(row.bytes), row.text);
  // From 1024 up (1 KiB, 5 MiB, 3 GiB) only the form is checked: an "iB" unit and no "byte". How
  // the number itself is written is left to GLib.
  for (const std::uint64_t bytes :
       {std::uint64_t{1024}, std::uint64_t{5} << 20, std::uint64_t{3} << 30}) {
    const std::string text = platform::format_size(bytes);
    EXPECT_EQ(text.find("byte"), std::string::npos) << text;
    EXPECT_NE(text.find("iB"), std::string::npos) << text;
  }
}

}  // namespace
