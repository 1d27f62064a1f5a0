/*
 * Builds the TFTP client tab and runs one transfer at a time from the window's event loop. start
 * turns the fields into client options, creates the engine and a read notifier on its socket. Each
 * datagram or timer expiry feeds the engine and then calls pump, which re-arms the single-shot
 * timer from the engine's deadline or, once the engine says finished, calls end. end tears down
 * the notifier and engine, restores the buttons and records and shows the outcome. cancel asks the
 * engine to stop and pumps, so a broken transfer ends by the same path.
 */
#include "gui/tftpc_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "platform/clock.h"

namespace quilo::gui {

namespace {
// The array may be full with no terminator; strnlen stops at cap so the read never runs past it.
QString field(const char* s, size_t cap) { return QString::fromLocal8Bit(s, static_cast<int>(strnlen(s, cap))); }
}  // namespace

// The inter-frame delay is read once here and used for every transfer this page starts.
TftpcPage::TftpcPage(const GlobalSettings& g, QWidget* parent) : QWidget(parent), delay_us_(static_cast<uint32_t>(g.TFTPC_MinInterFrameDelay)) {
  setObjectName(QStringLiteral("tftpc"));
  auto* box = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  server_ = new QLineEdit(field(g.TFTPC_Server, sizeof g.TFTPC_Server), this);
  server_->setMaxLength(255);
  remote_ = new QLineEdit(field(g.TFTPC_RemoteFile, sizeof g.TFTPC_RemoteFile), this);
  remote_->setMaxLength(255);
  local_ = new QLineEdit(field(g.TFTPC_LocalFile, sizeof g.TFTPC_LocalFile), this);
  local_->setMaxLength(255);
  blksize_ = new QComboBox(this);
  blksize_->setEditable(true);
  blksize_->addItems({"512", "1024", "1468", "2048", "4096", "8192", "16384"});
  // A stored size of zero or less falls back to 1468; the box is editable, so any typed text
  // reaches the engine as a string.
  blksize_->setCurrentText(g.TFTPC_Blksize > 0 ? QString::number(g.TFTPC_Blksize) : QStringLiteral("1468"));
  windowsize_ = new QComboBox(this);
  windowsize_->setEditable(true);
  windowsize_->addItems({"1", "2", "4", "8", "16", "32", "64"});
  windowsize_->setCurrentText(g.TFTPC_Windowsize > 0 ? QString::number(g.TFTPC_Windowsize) : QStringLiteral("8"));
  full_path_ = new QCheckBox(QStringLiteral("Send full path to server"), this);
  form->addRow(QStringLiteral("Host"), server_);
  form->addRow(QStringLiteral("Remote File"), remote_);
  form->addRow(QStringLiteral("Local File"), local_);
  form->addRow(QStringLiteral("Block size"), blksize_);
  form->addRow(QStringLiteral("Window size"), windowsize_);
  form->addRow(full_path_);
  box->addLayout(form);
  auto* row = new QHBoxLayout;
  get_ = new QPushButton(QStringLiteral("GET"), this);
  put_ = new QPushButton(QStringLiteral("PUT"), this);
  break_ = new QPushButton(QStringLiteral("Break"), this);
  break_->setEnabled(false);
  row->addWidget(get_);
  row->addWidget(put_);
  row->addWidget(break_);
  box->addLayout(row);
  bar_ = new QProgressBar(this);
  // A range of 0 to 0 makes the bar a busy indicator with no percentage.
  bar_->setRange(0, 0);
  bar_->setVisible(false);
  blocks_ = new QLabel(this);
  box->addWidget(bar_);
  box->addWidget(blocks_);
  box->addStretch(1);
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    // The engine handles its expired deadline first; pump then re-arms the timer or ends the
    // transfer.
    if (client_) client_->on_timer();
    pump();
  });
  connect(get_, &QPushButton::clicked, this, [this] { start(tftp::kClientGet); });
  connect(put_, &QPushButton::clicked, this, [this] { start(tftp::kClientPut); });
  connect(break_, &QPushButton::clicked, this, &TftpcPage::cancel);
}

TftpcPage::~TftpcPage() {
  // Stops a transfer still running so the engine ends before the page goes.
  if (client_) client_->cancel();
}

bool TftpcPage::start(int direction) {
  // One transfer at a time; a call while busy does nothing and returns false.
  if (client_) return false;
  tftp::ClientOptions o;
  o.direction = direction;
  QString host = server_->text().trimmed();
  // "host:port" reaches a server off the standard port.
  if (int colon = host.lastIndexOf(QLatin1Char(':')); colon > 0) {
    bool ok = false;
    int port = host.mid(colon + 1).toInt(&ok);
    if (ok && port > 0 && port < 65536) {
      o.port = static_cast<uint16_t>(port);
      host = host.left(colon);
    }
  }
  o.server = host.toStdString();
  o.remote_file = remote_->text().trimmed().toStdString();
  o.local_file = local_->text().trimmed().toStdString();
  o.blksize = blksize_->currentText().trimmed().toStdString();
  o.windowsize = windowsize_->currentText().trimmed().toStdString();
  o.delay_us = delay_us_;
  o.full_path_as_remote = full_path_->isChecked();
  // The question is asked only while boxes are on; with them off an existing file is overwritten
  // silently.
  if (direction == tftp::kClientGet && !o.local_file.empty() && QFile::exists(local_->text().trimmed()) && show_boxes_) {
    if (QMessageBox::question(this, QStringLiteral("Quilo v3.2.0"), QStringLiteral("Local File exists, overwrite it ?")) !=
        QMessageBox::Yes)
      return false;
  }
  auto c = std::make_unique<tftp::TftpClient>([this](int, const std::string& line) {
    if (on_log) on_log(QString::fromStdString(line));
  });
  // On a failed start nothing is kept and the buttons stay as they were; only the engine's message
  // is reported.
  if (!c->start(o)) {
    outcome(QStringLiteral("Quilo v3.2.0"), QString::fromStdString(c->message()));
    return false;
  }
  client_ = std::move(c);
  notifier_ = new QSocketNotifier(static_cast<qintptr>(client_->socket_fd()), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    if (client_) client_->on_datagram();
    pump();
  });
  get_->setEnabled(false);
  put_->setEnabled(false);
  break_->setEnabled(true);
  bar_->setVisible(true);
  // The first pump arms the engine's first deadline, or ends at once if it already finished.
  pump();
  return true;
}

void TftpcPage::pump() {
  if (!client_) return;
  if (client_->finished()) {
    end();
    return;
  }
  const int64_t deadline = client_->timer_deadline_ms();
  if (deadline < 0) {
    timer_->stop();
    return;
  }
  // Example: deadline 5000 ms, now 4200 ms, so the timer fires in 800 ms; an overdue deadline is
  // clamped to 0.
  const int64_t left = deadline - static_cast<int64_t>(monotonic_ms());
  timer_->start(static_cast<int>(left > 0 ? left : 0));
}

void TftpcPage::cancel() {
  if (!client_) return;
  client_->cancel();
  pump();
}

void TftpcPage::end() {
  timer_->stop();
  delete notifier_;
  notifier_ = nullptr;
  // Result and message are taken before reset, which destroys the engine that holds them.
  const bool ok = client_->succeeded();
  const QString text = QString::fromStdString(client_->message());
  client_.reset();
  get_->setEnabled(true);
  put_->setEnabled(true);
  break_->setEnabled(false);
  bar_->setVisible(false);
  blocks_->clear();
  outcome(ok ? QStringLiteral("Transfer OK") : QStringLiteral("Transfer ERR"), text);
  // Emitted after last_title and last_text are set, so listeners can read them.
  Q_EMIT finished(ok);
}

void TftpcPage::outcome(const QString& title, const QString& text) {
  last_title_ = title;
  last_text_ = text;
  if (!show_boxes_) return;
  // Non-modal and deleted on close, so the event loop keeps running while it is shown.
  auto* b = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
  b->setAttribute(Qt::WA_DeleteOnClose);
  b->setModal(false);
  b->show();
}

}  // namespace quilo::gui
