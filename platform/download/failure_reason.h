// Why a download or an address failed, in sentences the user reads, and
// whether trying the same address again can help.  One table for the web
// view's rows and the download model's own connections alike: it needs
// neither WebKit nor a display, and each side only says which kind of
// failure it met.
#pragma once

#include <string>

namespace download {

// What may mend a failure.
enum class Outlook {
  may_pass,       // the same address may work later: tried again by itself
  needs_user,     // waiting will not mend it, the user may (free space, ...)
  link_expired,   // the address no longer gives the file: resolve it again
  will_not_pass,  // the same address will fail the same way
};

struct Failure {
  std::string reason;  // a sentence in Chinese, with a code only where it helps
  Outlook outlook;
  // Whether trying the same address again (继续) may help.
  bool resumable() const { return outlook == Outlook::may_pass || outlook == Outlook::needs_user; }
  bool operator==(const Failure&) const = default;
};

// Failures of a connection or of an exchange, whichever library met them.
enum class NetworkFailure {
  host_not_found,
  connection_refused,
  could_not_connect,  // refused or unreachable: the library did not say which
  unreachable,
  timed_out,
  connection_lost,
  proxy,
  secure_connection,
  untrusted_certificate,
  bad_address,
  unsupported_address,
  restricted_port,
  too_many_redirects,
  bad_answer,
  cancelled,
  other,
};

// An answer with this HTTP status (400 or more) instead of the file; the
// status is named at the end.
Failure http_status_failure(long status);

// A network failure of `kind`.  `code` names the library's error for a
// developer ("libcurl 56"); it is shown only for `other`, whose sentence
// says nothing more precise.
Failure network_failure(NetworkFailure kind, const std::string& code = {});

// A failure to write the file, from its errno value (0 when the cause is
// not known).
Failure file_failure(int error_number);

// A web page came where the file was: a host's login or "link expired" page.
Failure page_instead_of_file();

// What a row says of a navigation (下载) that has had no answer yet: that
// it connects to `host`, and then, from a request of the program's own to
// the same address, what the host answered (its HTTP status).
std::string connecting_text(const std::string& host);
std::string host_answered_text(long status);
// A host that has sent nothing useful for `seconds`: no answer at all, or
// (`answered`) an answer with too few bytes of its body to go on.
Failure silent_host_failure(int seconds, bool answered);

// Why a download whose link expired did not get a fresh one from the
// resolver, or could not go on with it.
enum class RefreshFailure {
  no_answer,       // the resolver could not be reached, or said nothing
  not_an_address,  // its answer is not an http or https address
  too_often,       // the link has expired too many times within the hour
  other_file,      // the fresh link gives another file than the part holds
};
Failure refresh_failure(RefreshFailure kind);

// Answers to the download's own requests that cannot go into the part.
enum class AnswerFailure {
  coded_only,       // the server sends the file only under a content coding
  range_elsewhere,  // the server sends other bytes than those asked, nowhere in the file
};
Failure answer_failure(AnswerFailure kind);

// What a row says beside its progress about how the download went, when
// the host made it take another way than asked.
enum class DownloadNote {
  coded_fetched_again,  // a coded transfer broke: the file is fetched again, uncoded
  range_elsewhere,      // the host answered another range than the one asked for
};
std::string download_note(DownloadNote kind);

}  // namespace download
