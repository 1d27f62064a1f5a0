// gui_gauges: the small progress window of one TFTP transfer: title "<file> to|from <client>",
// the file size, a bar and the bytes and rate line; "Abort Transfer" cancels the transfer.
// The windows are tiled over the main window in columns of at least three.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

#include "gui/gui_messages.h"

class QLabel;
class QProgressBar;

namespace quilo::gui {

class Gauge : public QWidget {
  Q_OBJECT
 public:
  Gauge(const TransferStart& start, std::function<void(uint32_t)> abort, QWidget* owner);
  void update_from(const tftp::TransferEntry& e);
  uint32_t transfer() const { return start_.entry.number; }
  int percent() const;
  QString rate_text() const;

 private:
  TransferStart start_;
  int64_t opened_s_;
  QLabel* size_ = nullptr;
  QLabel* rate_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

// Places a gauge in the index-th free cell over area (global coordinates).
void place_gauge(Gauge* g, int index, const QRect& area);

}  // namespace quilo::gui
