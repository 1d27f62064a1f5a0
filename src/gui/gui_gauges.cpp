/*
 * Builds one progress window per TFTP transfer, refreshes it from transfer entries and tiles it
 * over an area; the abort button hands the transfer's number to the caller's callback.
 */
#include "gui/gui_gauges.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <ctime>

namespace quilo::gui {

Gauge::Gauge(const TransferStart& start, std::function<void(uint32_t)> abort, QWidget* owner)
    : QWidget(owner, Qt::Tool), start_(start), opened_s_(static_cast<int64_t>(std::time(nullptr))) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(gauge_title(start)));
  auto* box = new QVBoxLayout(this);
  const bool known = start.entry.file_size > 0;
  size_ = new QLabel(known ? QStringLiteral("File size : %1").arg(start.entry.file_size)
                           : QStringLiteral("File size : Unknown"), this);
  box->addWidget(size_);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  // A file size of 0 means unknown, so the bar is hidden and the window made shorter.
  bar_->setVisible(known);
  box->addWidget(bar_);
  rate_ = new QLabel(QString::fromStdString(gauge_rate_text(start, 0, 0)), this);
  box->addWidget(rate_);
  auto* stop = new QPushButton(QStringLiteral("Abort Transfer"), this);
  box->addWidget(stop);
  const uint32_t number = start.entry.number;
  connect(stop, &QPushButton::clicked, this, [abort, number] { abort(number); });
  resize(280, known ? 120 : 95);
}

void Gauge::update_from(const tftp::TransferEntry& e) {
  // Bytes divided by one hundredth of the size; sizes of 100 or less are skipped since that
  // hundredth would be 0. Example: 500 of 2000 bytes give 500 / 20 = 25.
  if (e.file_size > 100) bar_->setValue(static_cast<int>(e.bytes / (e.file_size / 100)));
  // Seconds count from the transfer's own start time, or from when the window opened if that is 0.
  int64_t secs = static_cast<int64_t>(std::time(nullptr)) - (e.start_time ? e.start_time : opened_s_);
  rate_->setText(QString::fromStdString(gauge_rate_text(start_, e.bytes, secs)));
}

int Gauge::percent() const { return bar_->value(); }
QString Gauge::rate_text() const { return rate_->text(); }

void place_gauge(Gauge* g, int index, const QRect& area) {
  // The frame height is used once known, else the widget height.
  const int h = g->frameGeometry().height() > 0 ? g->frameGeometry().height() : g->height();
  Cell c = gauge_cell(index, area.height(), h);
  g->move(area.left() + c.column * g->width(), area.top() + c.row * h);
}

}  // namespace quilo::gui
