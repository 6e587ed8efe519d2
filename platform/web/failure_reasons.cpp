#include "platform/web/failure_reasons.h"

#include <webkit/webkit.h>

namespace platform {
namespace {

// The code as a reader can look it up: "（错误 g-io-error-quark 39）".
std::string error_code(const GError* error) {
  return "（错误 " + std::string(g_quark_to_string(error->domain)) + " " +
         std::to_string(error->code) + "）";
}

const char* io_reason(int code) {
  switch (code) {
    case G_IO_ERROR_HOST_NOT_FOUND:
      return "找不到服务器：地址中的主机名无法解析";
    case G_IO_ERROR_CONNECTION_REFUSED:
      return "服务器拒绝连接";
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return "无法到达服务器，请检查网络连接";
    case G_IO_ERROR_TIMED_OUT:
      return "连接超时，服务器没有应答";
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_PARTIAL_INPUT:
      return "连接意外中断";
    case G_IO_ERROR_CANCELLED:
      return "已取消";
    case G_IO_ERROR_PROXY_FAILED:
    case G_IO_ERROR_PROXY_AUTH_FAILED:
    case G_IO_ERROR_PROXY_NEED_AUTH:
    case G_IO_ERROR_PROXY_NOT_ALLOWED:
      return "代理服务器无法连接到目标";
    case G_IO_ERROR_NO_SPACE:
      return "磁盘空间不足";
    case G_IO_ERROR_PERMISSION_DENIED:
      return "没有写入权限";
    default:
      return "网络或文件出错";
  }
}

}  // namespace

std::string reason_for_http_status(unsigned status) {
  std::string reason;
  switch (status) {
    case 401:
      reason = "服务器要求登录，没有得到有效的用户名和密码";
      break;
    case 403:
    case 404:
    case 410:
      reason = "链接可能已经过期，请重新解析";
      break;
    case 407:
      reason = "代理服务器要求登录";
      break;
    case 429:
      reason = "请求过于频繁，服务器暂时拒绝，请稍后再试";
      break;
    default:
      reason = status >= 500 ? "服务器出错，请稍后再试" : "服务器拒绝了这个请求";
  }
  return reason + "（HTTP " + std::to_string(status) + "）";
}

std::string reason_for_error(const GError* error) {
  if (!error) return "未知错误";
  std::string reason;
  if (error->domain == G_IO_ERROR) {
    reason = io_reason(error->code);
  } else if (error->domain == G_RESOLVER_ERROR) {
    reason = "找不到服务器：地址中的主机名无法解析";
  } else if (error->domain == G_TLS_ERROR) {
    reason = "无法建立安全连接";
  } else if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        reason = "已取消";
        break;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        reason = "不支持这种地址";
        break;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        reason = "文件不存在";
        break;
      default:
        reason = "网络出错，连接可能已中断";
    }
  } else if (error->domain == WEBKIT_POLICY_ERROR) {
    reason = error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT
                 ? "出于安全原因，不能连接到这个端口"
             : error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI ? "这不是可以打开的网址"
                                                                  : "无法打开这个地址";
  } else if (error->domain == WEBKIT_DOWNLOAD_ERROR) {
    switch (error->code) {
      case WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER:
        reason = "已取消";
        break;
      case WEBKIT_DOWNLOAD_ERROR_DESTINATION:
        reason = "无法写入所选的位置";
        break;
      default:
        reason = "网络出错，连接意外中断";
    }
  } else if (error->domain == g_quark_try_string("soup-session-error-quark")) {
    reason = "服务器的应答无法理解";
  } else {
    reason = "无法打开这个地址";
  }
  return reason + error_code(error);
}

}  // namespace platform
