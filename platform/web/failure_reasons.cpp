/*
 * Turns a GError from a load or download into a download::Failure and returns that failure's
 * reason sentence. failure_of chooses by error domain and hands GIO errors to io_failure. Any code
 * it does not map becomes NetworkFailure::other, carrying the short code from code_of. Disk errors
 * become file failures with a matching errno value; the rest become network failures.
 */
#include "platform/web/failure_reasons.h"

#include <webkit/webkit.h>

#include <cerrno>

#include "platform/download/failure_reason.h"

namespace platform {
namespace {

using download::Failure;
using download::file_failure;
using download::network_failure;
using download::NetworkFailure;

// A code a developer can look up, without GLib's quark names: the domain's
// short name and the error's number.
std::string code_of(const GError* error) {
  const struct {
    GQuark domain;
    const char* name;
  } domains[] = {
      {G_IO_ERROR, "GIO"},
      {G_RESOLVER_ERROR, "GResolver"},
      {G_TLS_ERROR, "GTls"},
      {SOUP_SESSION_ERROR, "Soup"},
      {WEBKIT_NETWORK_ERROR, "WebKitNetwork"},
      {WEBKIT_POLICY_ERROR, "WebKitPolicy"},
      {WEBKIT_DOWNLOAD_ERROR, "WebKitDownload"},
  };
  // The first matching domain wins, so a GIO error with code 14 is named "GIO 14".
  for (const auto& known : domains)
    if (error->domain == known.domain)
      return std::string(known.name) + " " + std::to_string(error->code);
  // A domain outside the table is named only by its number, e.g. "14".
  return std::to_string(error->code);
}

// Called only for the G_IO_ERROR domain. Related codes share one NetworkFailure, e.g. host
// unreachable and network unreachable both become unreachable.
Failure io_failure(const GError* error) {
  switch (error->code) {
    case G_IO_ERROR_HOST_NOT_FOUND:
      return network_failure(NetworkFailure::host_not_found);
    case G_IO_ERROR_CONNECTION_REFUSED:
      return network_failure(NetworkFailure::connection_refused);
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return network_failure(NetworkFailure::unreachable);
    case G_IO_ERROR_TIMED_OUT:
      return network_failure(NetworkFailure::timed_out);
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_PARTIAL_INPUT:
    case G_IO_ERROR_NOT_CONNECTED:
      return network_failure(NetworkFailure::connection_lost);
    case G_IO_ERROR_CANCELLED:
      return network_failure(NetworkFailure::cancelled);
    case G_IO_ERROR_PROXY_FAILED:
    case G_IO_ERROR_PROXY_AUTH_FAILED:
    case G_IO_ERROR_PROXY_NEED_AUTH:
    case G_IO_ERROR_PROXY_NOT_ALLOWED:
      return network_failure(NetworkFailure::proxy);
    // A full disk, denied access and read-only media concern the destination, not the network, so
    // they become file failures carrying the errno value that names each one.
    case G_IO_ERROR_NO_SPACE:
      return file_failure(ENOSPC);
    case G_IO_ERROR_PERMISSION_DENIED:
      return file_failure(EACCES);
    case G_IO_ERROR_READ_ONLY:
      return file_failure(EROFS);
    // Any other GIO code keeps its "GIO n" code, so a developer can still tell these reasons
    // apart.
    default:
      return network_failure(NetworkFailure::other, code_of(error));
  }
}

Failure failure_of(const GError* error) {
  if (error->domain == G_IO_ERROR) return io_failure(error);
  // Every resolver error reads as host not found, whatever its code.
  if (error->domain == G_RESOLVER_ERROR) return network_failure(NetworkFailure::host_not_found);
  // Only a bad certificate is told apart; every other TLS error reads as a failed secure
  // connection.
  if (error->domain == G_TLS_ERROR)
    return network_failure(error->code == G_TLS_ERROR_BAD_CERTIFICATE
                               ? NetworkFailure::untrusted_certificate
                               : NetworkFailure::secure_connection);
  // Redirect loops and restart loops share one reason; any other Soup session error means the
  // server's answer could not be used.
  if (error->domain == SOUP_SESSION_ERROR)
    return network_failure(error->code == SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS ||
                                   error->code == SOUP_SESSION_ERROR_TOO_MANY_RESTARTS
                               ? NetworkFailure::too_many_redirects
                               : NetworkFailure::bad_answer);
  // In the three WebKit domains, a code without a case leaves its switch and reaches the generic
  // fallback at the end.
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return network_failure(NetworkFailure::cancelled);
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        return network_failure(NetworkFailure::unsupported_address);
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        return network_failure(NetworkFailure::bad_address);
      case WEBKIT_NETWORK_ERROR_FAILED:
      case WEBKIT_NETWORK_ERROR_TRANSPORT:
        return network_failure(NetworkFailure::connection_lost);
    }
  } else if (error->domain == WEBKIT_POLICY_ERROR) {
    switch (error->code) {
      case WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT:
        return network_failure(NetworkFailure::restricted_port);
      case WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI:
        return network_failure(NetworkFailure::bad_address);
      case WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE:
        return network_failure(NetworkFailure::cancelled);
    }
  } else if (error->domain == WEBKIT_DOWNLOAD_ERROR) {
    switch (error->code) {
      case WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER:
        return network_failure(NetworkFailure::cancelled);
      case WEBKIT_DOWNLOAD_ERROR_DESTINATION:
        // The destination could not be written, but no errno value is known, so 0 is passed.
        return file_failure(0);
      case WEBKIT_DOWNLOAD_ERROR_NETWORK:
        return network_failure(NetworkFailure::connection_lost);
    }
  }
  // Reached for unknown domains and for WebKit codes that have no case above.
  return network_failure(NetworkFailure::other, code_of(error));
}

}  // namespace

// Delegates to the download module's table; the status value is not checked here.
std::string reason_for_http_status(unsigned status) {
  return download::http_status_failure(status).reason;
}

// A null error still yields a sentence: the generic one, without a code.
std::string reason_for_error(const GError* error) {
  if (!error) return network_failure(NetworkFailure::other).reason;
  return failure_of(error).reason;
}

}  // namespace platform
