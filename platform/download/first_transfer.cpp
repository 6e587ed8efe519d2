#include "platform/download/first_transfer.h"

#include <glib.h>

#include <filesystem>
#include <system_error>

namespace download {

// WebKit writes INCOMING.wkdownload and moves it over INCOMING when done,
// and deletes its file when a transfer fails; the part is a second name for
// the same bytes, so they survive.
std::string first_transfer_path(const std::string& destination) {
  const std::filesystem::path path(destination);
  return (path.parent_path() / ("." + path.filename().string() + ".incoming")).string();
}

void remove_first_transfer_leftovers(const std::string& destination) {
  const std::string incoming = first_transfer_path(destination);
  std::error_code ignored;
  std::filesystem::remove(incoming, ignored);
  std::filesystem::remove(incoming + ".wkdownload", ignored);
}

FirstTransferRun::~FirstTransferRun() {
  if (m_transfer) m_transfer->set_events({});
}

void FirstTransferRun::take(std::unique_ptr<FirstTransfer> transfer, Events events) {
  m_transfer = std::move(transfer);
  m_events = std::move(events);
  m_transfer->set_events({[this](std::uint64_t written) {
                            if (m_events.progress) m_events.progress(written);
                          },
                          [this](FirstTransfer::Ending ending, const std::string& reason) {
                            on_ended(ending, reason);
                          }});
}

void FirstTransferRun::start() {
  m_stage = Stage::running;
  m_heard_us = g_get_monotonic_time();
}

void FirstTransferRun::heard(std::uint64_t written) {
  m_written = written;
  m_heard_us = g_get_monotonic_time();
}

void FirstTransferRun::stop() {
  if (m_stage != Stage::running) return;
  m_stage = Stage::stopping;
  if (m_transfer) m_transfer->stop();
}

void FirstTransferRun::cancel() {
  if (runs() && m_transfer) m_transfer->cancel();
  let_go();
}

void FirstTransferRun::check_silence(std::chrono::milliseconds limit) {
  if (m_stage != Stage::running || g_get_monotonic_time() - m_heard_us <= limit.count() * 1000)
    return;
  m_silent = true;
  stop();
}

// WebKit writes nothing more: the transfer goes, and with it the need for
// the engine.
void FirstTransferRun::on_ended(FirstTransfer::Ending ending, const std::string& reason) {
  const std::unique_ptr<FirstTransfer> gone = std::move(m_transfer);
  switch (ending) {
    case FirstTransfer::Ending::whole:
      return m_events.ended(true, {});
    case FirstTransfer::Ending::broken:
      return m_events.ended(false, reason);
    case FirstTransfer::Ending::stopped:
      return m_events.ended(false, m_silent ? "连接超时" : reason);
    case FirstTransfer::Ending::cancelled:
      m_events.cancelled();
      let_go();
      return;
  }
}

}  // namespace download
