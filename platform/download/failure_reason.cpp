/*
 * Turns a download's failures into the sentence its row shows, paired with an Outlook that says
 * whether retrying may pass, will not pass, needs the user, or needs a fresh link. The inputs are
 * HTTP statuses, network and file errors, link refreshes and odd answers. It also builds the row's
 * texts while connecting or waiting for data. Codes are added in full-width parentheses, so a
 * developer can tell which error it was without it taking over the sentence.
 */
#include "platform/download/failure_reason.h"

#include <cerrno>
#include <cstring>

namespace download {
namespace {

// An empty code leaves the sentence bare.
std::string with_code(const std::string& sentence, const std::string& code) {
  return code.empty() ? sentence : sentence + "（" + code + "）";
}

}  // namespace

// Every answer carries "HTTP nnn". 401, 403, 404 and 410 count as an expired link, so a fresh one
// is asked for. Unlisted statuses fall back by class: 599 may pass, 418 will not, and anything
// below 400 (for example 302 or 200) means the answer was not the file.
Failure http_status_failure(long status) {
  const std::string code = "HTTP " + std::to_string(status);
  const auto failure = [&code](const char* sentence, Outlook outlook) {
    return Failure{with_code(sentence, code), outlook};
  };
  switch (status) {
    case 400:
      return failure("服务器认为这个请求有误", Outlook::will_not_pass);
    case 401:
      return failure("服务器要求登录，没有得到有效的用户名和密码", Outlook::link_expired);
    case 403:
      return failure("服务器拒绝访问，链接可能已经过期，请重新解析", Outlook::link_expired);
    case 404:
      return failure("服务器上没有这个文件，链接可能已经过期，请重新解析", Outlook::link_expired);
    case 410:
      return failure("文件已不在服务器上，链接已经失效，请重新解析", Outlook::link_expired);
    case 407:
      return failure("代理服务器要求登录，请检查代理设置", Outlook::needs_user);
    case 408:
      return failure("服务器等待请求超时", Outlook::may_pass);
    case 416:
      return failure("服务器无法提供文件缺少的部分", Outlook::will_not_pass);
    case 429:
      return failure("请求过于频繁，服务器暂时拒绝", Outlook::may_pass);
    case 501:
    case 505:
      return failure("服务器不支持这个请求", Outlook::will_not_pass);
    case 502:
    case 504:
      return failure("网关或代理服务器出错", Outlook::may_pass);
    case 503:
      return failure("服务器暂时无法处理请求", Outlook::may_pass);
    default:
      if (status >= 500) return failure("服务器出错", Outlook::may_pass);
      if (status >= 400) return failure("服务器拒绝了这个请求", Outlook::will_not_pass);
      return failure("服务器的应答不是文件", Outlook::will_not_pass);
  }
}

// Named kinds carry no code. Certificate, address, port, redirect and answer problems will not
// pass on retry, while the rest may.
Failure network_failure(NetworkFailure kind, const std::string& code) {
  switch (kind) {
    case NetworkFailure::host_not_found:
      return {"找不到服务器：地址中的主机名无法解析", Outlook::may_pass};
    case NetworkFailure::connection_refused:
      return {"连接被拒绝：服务器没有在这个端口上接受连接", Outlook::may_pass};
    case NetworkFailure::could_not_connect:
      return {"无法连接到服务器", Outlook::may_pass};
    case NetworkFailure::unreachable:
      return {"无法到达服务器，请检查网络连接", Outlook::may_pass};
    case NetworkFailure::timed_out:
      return {"连接超时，服务器没有应答", Outlook::may_pass};
    case NetworkFailure::connection_lost:
      return {"连接意外中断", Outlook::may_pass};
    case NetworkFailure::proxy:
      return {"无法通过代理服务器连接，请检查代理设置", Outlook::may_pass};
    case NetworkFailure::secure_connection:
      return {"无法建立安全连接", Outlook::may_pass};
    case NetworkFailure::untrusted_certificate:
      return {"服务器的证书不受信任", Outlook::will_not_pass};
    case NetworkFailure::bad_address:
      return {"这不是可以打开的网址", Outlook::will_not_pass};
    case NetworkFailure::unsupported_address:
      return {"不支持这种地址，只能打开 http 和 https 地址", Outlook::will_not_pass};
    case NetworkFailure::restricted_port:
      return {"出于安全原因，不能连接到这个端口", Outlook::will_not_pass};
    case NetworkFailure::too_many_redirects:
      return {"服务器转向的次数太多，到不了文件", Outlook::will_not_pass};
    case NetworkFailure::bad_answer:
      return {"服务器的应答无法理解", Outlook::will_not_pass};
    case NetworkFailure::cancelled:
      return {"已取消", Outlook::will_not_pass};
    case NetworkFailure::other:
      break;
  }
  // Nothing more precise is known: the user may try again, and the code
  // tells a developer which error it was.
  return {with_code("网络出错", code.empty() ? "" : "错误代码 " + code), Outlook::needs_user};
}

// 0 stands for no known error number. Unlisted numbers are shown by glibc's symbolic name (such as
// EBUSY), or by the number itself when strerrorname_np gives null.
Failure file_failure(int error_number) {
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      return {"磁盘空间不足", Outlook::needs_user};
    case EACCES:
    case EPERM:
      return {"没有权限写入所选的文件夹", Outlook::needs_user};
    case EROFS:
      return {"所选的位置是只读的", Outlook::needs_user};
    case ENOENT:
      return {"所选的文件夹或已下载的部分已不存在", Outlook::needs_user};
    case EIO:
      return {"写入磁盘时出错", Outlook::needs_user};
    case EFBIG:
      return {"文件超过了所选位置允许的大小", Outlook::will_not_pass};
    case ENAMETOOLONG:
      return {"文件名太长", Outlook::will_not_pass};
    case 0:
      return {"无法写入所选的位置", Outlook::needs_user};
    default: {
      const char* name = strerrorname_np(error_number);
      return {with_code("无法写入所选的位置",
                        "错误代码 " + (name ? std::string(name) : std::to_string(error_number))),
              Outlook::needs_user};
    }
  }
}

Failure page_instead_of_file() {
  return {"服务器送来的是网页而不是文件，链接可能已经过期，请重新解析", Outlook::link_expired};
}

std::string connecting_text(const std::string& host) {
  return host.empty() ? "正在连接…" : "正在连接 " + host + "…";
}

std::string host_answered_text(long status) {
  // An error status reuses the failure sentence with its HTTP code; any other status says data is
  // awaited.
  if (status >= 400) return "服务器应答：" + http_status_failure(status).reason;
  return "服务器已应答（HTTP " + std::to_string(status) + "），正在等待文件的数据…";
}

// `answered` separates a host that answered but sent almost nothing from one that never answered.
// Both may pass on retry.
Failure silent_host_failure(int seconds, bool answered) {
  const std::string time = std::to_string(seconds) + " 秒";
  return {answered ? "服务器已应答，但 " + time + "内几乎没有发来数据"
                   : "服务器 " + time + "内没有应答",
          Outlook::may_pass};
}

// too_often asks for a fresh link, which the user asks for later. other_file cannot resume, which
// is where offers_start_over() lets the download start over.
Failure refresh_failure(RefreshFailure kind) {
  switch (kind) {
    case RefreshFailure::no_answer:
      return {"链接已过期，无法重新获取：解析服务没有应答", Outlook::may_pass};
    case RefreshFailure::not_an_address:
      return {"链接已过期，无法重新获取：解析服务的应答不是下载地址", Outlook::may_pass};
    case RefreshFailure::too_often:
      return {"链接在一小时内已多次过期，不再自动重新获取，请稍后再继续", Outlook::link_expired};
    case RefreshFailure::other_file:
      return {"重新获取的链接指向另一个文件，已下载的部分不能接续，只能从头下载",
              Outlook::will_not_pass};
  }
  // Reached only for a value outside the listed kinds, as in answer_failure() and download_note()
  // below.
  return {"链接已过期", Outlook::link_expired};
}

Failure answer_failure(AnswerFailure kind) {
  switch (kind) {
    case AnswerFailure::coded_only:
      return {"服务器只肯发送压缩过的数据，中断后无法接续，请重新下载", Outlook::will_not_pass};
    case AnswerFailure::range_elsewhere:
      return {"服务器送来的不是所请求的那一段数据", Outlook::may_pass};
  }
  return {"服务器的应答无法理解", Outlook::will_not_pass};
}

// The row's note for a download that went on in a way other than asked, for example when
// answered_elsewhere() in the model sets range_elsewhere.
std::string download_note(DownloadNote kind) {
  switch (kind) {
    case DownloadNote::coded_fetched_again:
      return "服务器发送的是压缩数据，中断后不能接续，已从头重新下载";
    case DownloadNote::range_elsewhere:
      return "服务器送来的数据段与请求的不同，已按它标明的位置保存";
  }
  return {};
}

}  // namespace download
