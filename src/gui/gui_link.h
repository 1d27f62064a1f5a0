// The window's end of the console link: a connected, verified socket read through a socket
// notifier and parsed as frames arrive, so the window never waits on the service. Writes
// queue and drain when the socket takes them. A watchdog asks for the running services when
// the link has been quiet, and reports the link as lost while no answer comes.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/gui_messages.h"

class QSocketNotifier;

namespace quilo::gui {

class GuiLink : public QObject {
  Q_OBJECT
 public:
  // Quiet time before the watchdog asks, and how long the answer may take.
  static constexpr int kQuietMs = 4000;
  static constexpr int kAnswerMs = 5000;

  explicit GuiLink(QObject* parent = nullptr);
  ~GuiLink() override;

  // Takes over a connected descriptor whose handshake is done.
  void attach(int fd);
  bool connected() const { return fd_ >= 0; }
  bool lost() const { return lost_; }
  void send(uint32_t code, const void* payload = nullptr, size_t length = 0);
  void send_text(uint32_t code, const std::string& text);  // with its NUL
  // Writes what is queued (bounded in time) and closes the socket.
  void close(int flush_ms = 0);

 Q_SIGNALS:
  void message(quint32 code, const QByteArray& payload);
  // The link ended: by_peer when the service closed it, else a socket or framing error.
  void ended(bool by_peer);
  void lost_changed(bool lost);

 private:
  void on_readable();
  void on_writable();
  void on_watchdog();
  void fail(bool by_peer);
  void flush();

  int fd_ = -1;
  QSocketNotifier* read_ = nullptr;
  QSocketNotifier* write_ = nullptr;
  FrameAssembler frames_;
  std::vector<uint8_t> out_;
  QTimer watchdog_;
  int64_t last_rx_ms_ = 0;
  int64_t probe_ms_ = 0;  // when the watchdog asked; 0 while no question is open
  bool lost_ = false;
};

}  // namespace quilo::gui
