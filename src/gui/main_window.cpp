/*
 * Builds the main window around a GuiLink. Messages from the link go through handle, which decodes
 * each code with the gui_messages helpers and feeds the tab lists, the log, the progress gauges
 * and the stored settings records. The set of tabs follows the service bits and is rebuilt by
 * build_tabs, which also resets every pointer into the old widgets. Running TFTP transfers are
 * tracked by number in transfers_, tying each to its list row and optional Gauge until its end
 * notice. Closing saves the window position, silences updates and closes the link, stopping the
 * services first when they run in this process.
 */
#include "gui/main_window.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gui/about_dialog.h"
#include "gui/balloon.h"
#include "gui/gui_gauges.h"
#include "gui/gui_link.h"
#include "gui/list_views.h"
#include "gui/log_view.h"
#include "gui/settings_sheet.h"
#include "gui/tftpc_page.h"
#include "records/console_messages.h"
#include "platform/debug_output.h"
#include "platform/profile.h"
#include "tftp/error_simulator.h"

namespace quilo::gui {

namespace {

const QString kTitle = QStringLiteral("Quilo v3.2.0");

// Wall-clock time used for the time columns of the event lists and SYSLOG.
timespec now_ts() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Converts the decoders' byte strings with the local 8-bit codec.
QString q(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }

// Views the payload bytes without copying; the span is valid only while the QByteArray lives
// unchanged.
std::span<const uint8_t> span_of(const QByteArray& p) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.constData()), static_cast<size_t>(p.size()));
}

}  // namespace

// The order of the list is the tab order. DHCP and PDHCP exclude each other, with PDHCP taking
// precedence, and BINL appears only beside one of them. Log comes last whenever any bit of the
// 0x05FF mask is set.
QStringList tabs_for_services(uint32_t s) {
  QStringList t;
  if (s & kBitHttp) t << QStringLiteral("HTTP");
  if (s & kBitFtp) t << QStringLiteral("FTP");
  if (s & kBitTftp) t << QStringLiteral("TFTP");
  if (s & kBitTftpClient) t << QStringLiteral("TFTPC");
  if ((s & kBitDhcp) && !(s & kBitPdhcp)) t << QStringLiteral("DHCP");
  if (s & kBitPdhcp) t << QStringLiteral("PDHCP");
  if ((s & kBitBinl) && (s & (kBitDhcp | kBitPdhcp))) t << QStringLiteral("BINL");
  if (s & kBitDns) t << QStringLiteral("DNS");
  if (s & kBitSntp) t << QStringLiteral("SNTP");
  if (s & kBitSyslog) t << QStringLiteral("SYSLOG");
  if (s & 0x05FF) t << QStringLiteral("Log");
  return t;
}

MainWindow::MainWindow(GuiLink* link, const WindowStart& start, QWidget* parent)
    : QMainWindow(parent), link_(link), settings_file_(start.settings_file), in_process_(start.in_process),
      settings_(start.settings), running_(start.running) {
  setWindowTitle(kTitle);
  setWindowIcon(QIcon(QStringLiteral(":/quilo/quilo.svg")));
  setObjectName(QStringLiteral("main"));
  // The stored DHCP record is taken only when its size matches exactly; otherwise dhcp_ keeps its
  // default.
  if (start.dhcp_settings.size() == sizeof dhcp_)
    std::memcpy(&dhcp_, start.dhcp_settings.data(), sizeof dhcp_);
  connect(link_, &GuiLink::message, this, &MainWindow::handle);
  connect(link_, &GuiLink::ended, this, &MainWindow::on_link_ended);
  connect(link_, &GuiLink::lost_changed, this, &MainWindow::on_lost);

  auto* central = new QWidget(this);
  auto* box = new QVBoxLayout(central);
  tabs_ = new QTabWidget(central);
  box->addWidget(tabs_, 1);
  hint_ = new QLabel(QStringLiteral("Please go to 'System Menu/Settings' and configure any one of the available services"), central);
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  box->addWidget(hint_, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Current Directory"), central));
  dir_box_ = new QLineEdit(central);
  dir_box_->setReadOnly(true);
  row->addWidget(dir_box_, 1);
  browse_ = new QPushButton(QStringLiteral("&Browse"), central);
  explorer_ = new QPushButton(QStringLiteral("Explorer"), central);
  auto* show_dir = new QPushButton(QStringLiteral("Show &Dir"), central);
  auto* settings_btn = new QPushButton(QStringLiteral("&Settings"), central);
  auto* help = new QPushButton(QStringLiteral("&Help"), central);
  auto* about = new QPushButton(QStringLiteral("&About"), central);
  for (QPushButton* b : {browse_, explorer_, show_dir, settings_btn, help, about}) row->addWidget(b);
  box->addLayout(row);
  setCentralWidget(central);
  if (std::getenv("QUILO_HOST")) {  // the window may not be on the service's machine
    browse_->setEnabled(false);
    explorer_->setEnabled(false);
  }
  connect(browse_, &QPushButton::clicked, this, [this] {
    QString d = QFileDialog::getExistingDirectory(this, QStringLiteral("Working directory"), working_dir_);
    if (d.isEmpty()) return;
    debug_trace("GUI Set working directory to %s\n", d.toLocal8Bit().constData());
    // The new directory is sent and then requested back; dir_box_ changes only when
    // kMsgWorkingDirectory arrives, not here.
    link_->send_text(kCmdSetWorkingDirectory, d.toStdString());
    debug_trace("Requesting Working Directory\n");
    link_->send(kCmdGetWorkingDirectory);
  });
  connect(explorer_, &QPushButton::clicked, this, [this] {
    QProcess::startDetached(QStringLiteral("xdg-open"), {dir_box_->text()});
  });
  connect(show_dir, &QPushButton::clicked, this, &MainWindow::show_directory);
  connect(settings_btn, &QPushButton::clicked, this, &MainWindow::open_settings);
  connect(help, &QPushButton::clicked, this, [this] { open_help(QString()); });
  connect(about, &QPushButton::clicked, this, [this] { show_about(this); });

  build_menus();
  // The tab set follows the stored service bits in settings_, not the running ones in running_.
  build_tabs(static_cast<uint32_t>(settings_.QUILO_Services));
  resize(960, 520);
  restore_position();
  build_tray();
  // Asks for the working directory and the interface list; the answers arrive later through
  // handle.
  link_->send(kCmdGetWorkingDirectory);
  show_status(QStringLiteral("Retrieving server address"));
  debug_trace("Requesting list of IP interfaces\n");
  link_->send(kCmdGetInterfaces);
  // Messages received before the window existed are replayed through handle only now, after
  // build_tabs, so their lists and the log exist to take them.
  for (const auto& m : start.early)
    handle(m.code, QByteArray(reinterpret_cast<const char*>(m.payload.data()), static_cast<qsizetype>(m.payload.size())));

  // After 500 ms, a log warning is added when the TFTP error-simulator rule parses to 1. The About
  // box and a tray balloon appear when no bit of 0x07FF is set in the services, and the port is
  // then shown as status.
  QTimer::singleShot(500, this, [this] {
    const uint32_t services = static_cast<uint32_t>(settings_.QUILO_Services);
    if (services & kBitTftp) {
      std::string rule = settings_.TFTP_ErrorSimulator;
      tftp::SimulatorConfig cfg;
      if (!rule.empty() && tftp::error_simulator_parse(rule, &cfg) == 1 && log_)
        log_->append_line(q("TFTP Warn: The Error Simulation engine is ON; " + rule));
    }
    if ((services & 0x07FF) == 0) {
      show_about(this);
      if (tray_) tray_->showMessage(kTitle, QStringLiteral(" Click icon for menu\n Double-click for settings."));
    }
    show_status(QStringLiteral("Listening on port %1").arg(settings_.TFTP_Port));
  });
}

// Deletes the gauges of the transfers still tracked; the check skips entries whose gauge pointer
// is null.
MainWindow::~MainWindow() {
  for (auto& [n, t] : transfers_)
    if (t.gauge) delete t.gauge.data();
}

void MainWindow::build_menus() {
  QMenu* sys = menuBar()->addMenu(QStringLiteral("&System"));
  QAction* s = sys->addAction(QStringLiteral("Settings"), this, &MainWindow::open_settings);
  sys->setDefaultAction(s);
  tray_action_ = sys->addAction(QStringLiteral("Minimize to Tray"), this, &MainWindow::toggle_tray);
  tray_action_->setCheckable(true);
  sys->addAction(QStringLiteral("Help"), this, [this] { open_help(QString()); });
  sys->addAction(QStringLiteral("About/License"), this, [this] { show_about(this); });
  // Whether a gauge opens is decided when each transfer starts; toggling does not open or close
  // the gauges of running transfers.
  progress_action_ = sys->addAction(QStringLiteral("Show Progress bar"), this, [this](bool on) { set_progress_windows(on); });
  progress_action_->setCheckable(true);
  progress_action_->setChecked(progress_windows_);
  sys->addSeparator();
  sys->addAction(QStringLiteral("Start services"), this, &MainWindow::start_services);
  sys->addAction(QStringLiteral("Suspend services"), this, &MainWindow::suspend_services);
  sys->addAction(QStringLiteral("Restart services"), this, &MainWindow::restart_services);
  sys->addAction(QStringLiteral("Explorer"), this, [this] {
    QProcess::startDetached(QStringLiteral("xdg-open"), {dir_box_->text()});
  })->setEnabled(!std::getenv("QUILO_HOST"));
}

void MainWindow::build_tray() {
  // Without a notification area tray_ stays null; the other uses of tray_ check it first.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    debug_trace("error %d in Shell_NotifyIcon <%s>\n", 0, "no notification area");
    return;
  }
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(kTitle);
  auto* menu = new QMenu(this);
  menu->addAction(QStringLiteral("Settings"), this, &MainWindow::open_settings);
  menu->addAction(QStringLiteral("Minimize to Tray"), this, &MainWindow::toggle_tray);
  menu->addAction(QStringLiteral("Help"), this, [this] { open_help(QString()); });
  menu->addAction(QStringLiteral("About/License"), this, [this] { show_about(this); });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Only a double click restores the window; other activations are ignored here.
    if (r != QSystemTrayIcon::DoubleClick) return;
    showNormal();
    raise();
    activateWindow();
    // Unchecks Minimize to Tray so the menu state matches the shown window.
    tray_action_->setChecked(false);
  });
  tray_->show();
}

void MainWindow::build_tabs(uint32_t services) {
  // Deletes every old page; the lists, the log and the TFTPC page go with them, so every pointer
  // into them is reset below.
  while (tabs_->count()) {
    QWidget* w = tabs_->widget(0);
    tabs_->removeTab(0);
    delete w;
  }
  lists_.clear();
  dns_rows_.clear();
  // Transfer rows were deleted with the TFTP list; update_row skips any transfer whose row is
  // null.
  for (auto& [n, t] : transfers_) t.row = nullptr;
  log_ = nullptr;
  tftpc_ = nullptr;
  for (const QString& t : tabs_for_services(services)) {
    QWidget* view = nullptr;
    // Registers each list under its tab title, which is how list() finds it when messages arrive.
    auto make = [&](std::vector<Column> cols, int max_rows, bool clear_all = true) {
      auto* l = new ListView(cols, max_rows, clear_all, tabs_);
      lists_[t] = l;
      return l;
    };
    if (t == QLatin1String("HTTP") || t == QLatin1String("FTP")) {
      view = make({{"peer", 110}, {"status", 150}, {"resource", 200}, {"time", 185}}, kEventRows);
    } else if (t == QLatin1String("TFTP")) {
      auto* l = make({{"peer", 170}, {"file", 170}, {"start time", 80}, {"progress", 60, Qt::AlignHCenter},
                      {"bytes", 80, Qt::AlignRight}, {"total", 80, Qt::AlignRight}, {"timeouts", 80, Qt::AlignRight}},
                     kEventRows);
      // Stop Transfer is offered only for a focused row whose progress text counts as running; the
      // test runs again when the action fires, since the row may have changed since the menu
      // opened.
      auto focused_running = [l] {
        auto* it = l->currentItem();
        return it && progress_is_running(it->text(3).toStdString());
      };
      l->add_menu_entry({QStringLiteral("Stop Transfer"), focused_running, [this, l, focused_running] {
                           if (!focused_running()) return;
                           // Column 0 holds the transfer number stored by on_transfer_start.
                           cancel_transfer(l->currentItem()->data(0, Qt::UserRole).toUInt());
                         }});
      view = l;
    } else if (t == QLatin1String("TFTPC")) {
      tftpc_ = new TftpcPage(settings_, tabs_);
      tftpc_->on_log = [this](const QString& line) {
        if (log_) log_->append_line(line);
      };
      view = tftpc_;
    } else if (t == QLatin1String("DHCP")) {
      // A limit of 0 keeps every lease, and there is no Clear All; each lease report rebuilds the
      // whole list.
      auto* l = make({{"allocated at", 150}, {"IP", 130}, {"MAC", 200}, {"renewed at", 150}}, 0, false);
      l->add_menu_entry({QStringLiteral("Reclaim Lease/s"), [l] { return !l->selectedItems().isEmpty(); },
                         [this] { reclaim_selected_leases(); }});
      view = l;
    } else if (t == QLatin1String("PDHCP")) {
      view = make({{"client IP", 130}, {"client MAC", 200}, {"siaddr", 130}, {"file", 122}, {"time", 140}}, kEventRows);
    } else if (t == QLatin1String("BINL")) {
      view = make({{"peer", 110}, {"event", 55}, {"payload", 360}, {"time", 140}}, kEventRows);
    } else if (t == QLatin1String("DNS")) {
      view = make({{"hostname", 150}, {"ipv4", 150}, {"ipv6", 150}}, kKeyedRows);
    } else if (t == QLatin1String("SNTP")) {
      view = make({{"peer", 110}, {"time", 200}}, kEventRows);
    } else if (t == QLatin1String("SYSLOG")) {
      view = make({{"text", 250}, {"from", 120}, {"date", 180}}, kKeyedRows);
    } else {
      log_ = new LogView(tabs_);
      log_->on_help = [this] { open_help(QStringLiteral("Log.html")); };
      view = log_;
    }
    tabs_->addTab(view, t);
  }
  // Opens on the last tab, which is the log whenever it exists.
  if (tabs_->count()) tabs_->setCurrentIndex(tabs_->count() - 1);
  // With no tab, the hint asking to configure a service takes their place.
  tabs_->setVisible(tabs_->count() > 0);
  hint_->setVisible(tabs_->count() == 0);
}

QStringList MainWindow::tab_titles() const {
  QStringList out;
  for (int i = 0; i < tabs_->count(); ++i) out << tabs_->tabText(i);
  return out;
}

ListView* MainWindow::list(const QString& tab) const {
  auto it = lists_.find(tab);
  return it == lists_.end() ? nullptr : it->second;
}

Gauge* MainWindow::gauge(uint32_t transfer) const {
  auto it = transfers_.find(transfer);
  return it == transfers_.end() ? nullptr : it->second.gauge.data();
}

QString MainWindow::status_text() const { return status_; }
QString MainWindow::directory_text() const { return dir_box_->text(); }

void MainWindow::show_status(const QString& s) {
  if (link_lost_) return;  // the lost-link notice stays until the service answers again
  status_ = s;
  statusBar()->showMessage(s);
}

void MainWindow::box(const QString& text) {
  // boxes_ keeps every text shown; each box is modeless and deletes itself when closed.
  boxes_ << text;
  auto* b = new QMessageBox(QMessageBox::Warning, kTitle, text, QMessageBox::Ok, this);
  b->setAttribute(Qt::WA_DeleteOnClose);
  b->setModal(false);
  b->show();
}

void MainWindow::handle(uint32_t code, const QByteArray& payload) {
  auto p = span_of(payload);
  switch (code) {
    case kMsgLogLine:
      // Text messages are read up to their first NUL or the end of the payload. Once quiet_ is set
      // during closing, log, transfer, list and settings messages are dropped, while boxes, the
      // working directory and the service bits are still taken.
      if (!quiet_ && log_) log_->append_line(q(field_text(p, 0, p.size())));
      break;
    case kMsgNoticeBox:
    case kMsgErrorBox:
      box(q(field_text(p, 0, p.size())));
      break;
    case kMsgTransferStart:
      if (!quiet_) on_transfer_start(payload);
      break;
    case kMsgTransferEnd:
      if (!quiet_) on_transfer_end(payload);
      break;
    case kMsgTransferStats:
      if (!quiet_) on_statistics(payload);
      break;
    case kMsgLeaseList:
      if (!quiet_) on_leases(payload);
      break;
    case kMsgGlobalSettings:
      // A settings record is copied only when the payload has exactly its size; any other length
      // is ignored.
      if (!quiet_ && p.size() == sizeof settings_) {
        debug_trace("GUI: receive TFTP settings\n");
        std::memcpy(&settings_, p.data(), sizeof settings_);
      }
      break;
    case kMsgDhcpSettings:
      if (!quiet_ && p.size() == sizeof dhcp_) {
        debug_trace("GUI: receive DHCP settings\n");
        std::memcpy(&dhcp_, p.data(), sizeof dhcp_);
      }
      break;
    case kMsgWorkingDirectory:
      debug_trace("GUI: receive working directory\n");
      working_dir_ = q(field_text(p, 0, p.size()));
      dir_box_->setText(working_dir_);
      break;
    case kMsgSyslog:
      if (!quiet_) {
        auto n = decode_syslog(p);
        auto* l = list(QStringLiteral("SYSLOG"));
        if (n && l) {
          // The list follows new lines only while nothing is selected, so a selection the user
          // made is not scrolled away.
          const bool follow = l->selectedItems().isEmpty();
          auto* it = l->add_row({q(n->text), q(n->from), q(syslog_time_text(now_ts()))});
          if (follow) l->scrollToItem(it);
        }
      }
      break;
    case kMsgRunningServices:
      // The first 4 bytes are copied into running_; shorter payloads are dropped.
      if (p.size() >= 4) {
        std::memcpy(&running_, p.data(), 4);
        debug_trace("GUI: Receive running services (%04X)", running_);
      }
      break;
    case kMsgAddressList: {
      debug_trace("GUI: receive IP address notification\n");
      // Each notice replaces the whole address list that is handed to the settings sheet.
      addresses_.clear();
      for (const auto& a : decode_addresses(p)) addresses_ << q(a);
      break;
    }
    case kMsgEndOfInit:
      debug_trace("GUI: receive end of init notifications\n");
      break;
    case kMsgDirectory: {
      debug_trace("GUI: receive remote directory\n");
      // Each directory answer opens its own non-modal window, titled with the current working
      // directory and deleted on close.
      auto* d = new QDialog(this);
      d->setAttribute(Qt::WA_DeleteOnClose);
      d->setObjectName(QStringLiteral("directory"));
      d->setWindowTitle(working_dir_);
      auto* lay = new QVBoxLayout(d);
      auto* lines = new QListWidget(d);
      for (const auto& s : decode_directory(p)) lines->addItem(q(s));
      lay->addWidget(lines);
      d->resize(520, 360);
      d->show();
      break;
    }
    case kMsgDnsEntry:
      if (!quiet_) on_dns(payload);
      break;
    case kMsgBinlEntry:
      if (!quiet_)
        if (auto* l = list(QStringLiteral("BINL"))) {
          auto f = decode_fields(p, {16, 40, 500});
          l->add_row({q(f[0]), q(f[1]), q(f[2]), q(event_time_text(now_ts()))});
        }
      break;
    case kMsgPxeBoot:
      if (!quiet_)
        if (auto* l = list(QStringLiteral("PDHCP"))) {
          auto f = decode_fields(p, {16, 27, 16, 129});
          l->add_row({q(f[0]), q(f[1]), q(f[2]), q(f[3]), q(event_time_text(now_ts()))});
        }
      break;
    case kMsgFtpEntry:
    case kMsgHttpEntry:
      if (!quiet_)
        if (auto* l = list(code == kMsgFtpEntry ? QStringLiteral("FTP") : QStringLiteral("HTTP"))) {
          auto f = decode_fields(p, {16, 260, 400});  // address, resource, status
          // The resource and status fields swap places here: status shows in the second column,
          // resource in the third.
          l->add_row({q(f[0]), q(f[2]), q(f[1]), q(event_time_text(now_ts()))});
        }
      break;
    case kMsgSntpEntry:
      if (!quiet_)
        if (auto* l = list(QStringLiteral("SNTP")))
          l->add_row({q(field_text(p, 0, 16)), q(event_time_text(now_ts()))});
      break;
    default:
      debug_trace("GUI received unknown message %d, length %d\n", static_cast<int>(code), static_cast<int>(p.size()));
      break;
  }
}

// Refreshes columns 3 to 6 and the gauge of one transfer from a decoded entry.
void MainWindow::update_row(Transfer& t, const tftp::TransferEntry& e) {
  if (!t.row) return;
  t.row->setText(3, q(transfer_progress_text(e)));
  t.row->setText(4, QString::number(e.bytes));
  t.row->setText(5, q(transfer_total_text(e)));
  t.row->setText(6, QString::number(e.recoveries));
  if (t.gauge) t.gauge->update_from(e);
}

void MainWindow::on_transfer_start(const QByteArray& payload) {
  auto s = decode_transfer_start(span_of(payload));
  if (!s) return;
  debug_trace("GUI: beginning of trf %d\n", static_cast<int>(s->entry.number));
  Transfer t;
  t.start = *s;
  if (auto* l = list(QStringLiteral("TFTP"))) {
    t.row = l->add_row({q(transfer_peer_text(*s)), q(transfer_file_text(*s)), q(clock_text(s->entry.start_time)),
                        q(transfer_progress_text(s->entry)), QString::number(s->entry.bytes),
                        q(transfer_total_text(s->entry)), QString::number(s->entry.recoveries)});
    // The transfer number stored here lets Stop Transfer find the transfer from the focused row.
    t.row->setData(0, Qt::UserRole, s->entry.number);
  }
  if (progress_windows_) {
    ++gauges_total_;
    auto* g = new Gauge(*s, [this](uint32_t n) { cancel_transfer(n); }, this);
    g->show();
    // The cell index cycles through 0 to 63 and restarts at 0 once no transfer remains (see
    // on_transfer_end), so tiles fill from the first cell again.
    place_gauge(g, gauges_opened_++ % 64, geometry());
    t.gauge = g;
  }
  // Keyed by transfer number; end and statistics notices look the record up by it.
  transfers_[s->entry.number] = t;
}

void MainWindow::on_transfer_end(const QByteArray& payload) {
  auto e = decode_transfer_entry(span_of(payload));
  if (!e) return;
  debug_trace("GUI: end of trf %d\n", static_cast<int>(e->number));
  auto it = transfers_.find(e->number);
  // An end notice for a number not in transfers_ is ignored.
  if (it == transfers_.end()) return;
  update_row(it->second, *e);
  // The row keeps its final figures; only the record and its gauge go.
  if (it->second.gauge) it->second.gauge->close();
  transfers_.erase(it);
  if (transfers_.empty()) gauges_opened_ = 0;
  debug_trace("GUI: transfer destroyed\n");
}

void MainWindow::on_statistics(const QByteArray& payload) {
  // Only transfers still tracked are updated; entries with other numbers are skipped.
  for (const auto& e : decode_statistics(span_of(payload))) {
    auto it = transfers_.find(e.number);
    if (it != transfers_.end()) update_row(it->second, e);
  }
}

void MainWindow::on_leases(const QByteArray& payload) {
  debug_trace("GUI: receiving new DHCP lease\n");
  auto* l = list(QStringLiteral("DHCP"));
  if (!l) return;
  // The selection is remembered by IP text because clear() deletes the items; leases still present
  // after the rebuild are selected again.
  QStringList selected;
  for (auto* it : l->selectedItems()) selected << it->text(1);
  l->clear();
  for (const auto& r : decode_leases(span_of(payload))) {
    auto* it = l->add_row({q(lease_time_text(r.offered)), q(r.address), q(r.mac), q(lease_time_text(r.started))});
    if (selected.contains(it->text(1))) it->setSelected(true);
  }
}

void MainWindow::on_dns(const QByteArray& payload) {
  debug_trace("GUI: receive new DNS entry\n");
  auto* l = list(QStringLiteral("DNS"));
  if (!l) return;
  auto f = decode_fields(span_of(payload), {1025, 16, 48});
  // A hostname already shown gets its ipv4 cell updated in place; the stored pointer is checked
  // against the list because its row may be gone.
  auto it = dns_rows_.find(f[0]);
  if (it != dns_rows_.end() && l->indexOfTopLevelItem(it->second) >= 0) {
    it->second->setText(1, q(f[1]));
    return;
  }
  // At kKeyedRows rows, add_row deletes row 0, so its map entry is dropped first to keep dns_rows_
  // on live rows only.
  if (l->topLevelItemCount() >= kKeyedRows) {
    QTreeWidgetItem* oldest = l->topLevelItem(0);
    for (auto d = dns_rows_.begin(); d != dns_rows_.end(); ++d)
      if (d->second == oldest) {
        dns_rows_.erase(d);
        break;
      }
  }
  // The ipv6 column is left empty.
  dns_rows_[f[0]] = l->add_row({q(f[0]), q(f[1]), QString()});
}

void MainWindow::cancel_transfer(uint32_t number) {
  debug_trace("GUI aborting TFTP transfer %d\n", static_cast<int>(number));
  if (log_) log_->append_line(QStringLiteral("Transfer %1 cancel by user").arg(number));
  // The number goes to the service as 4 raw bytes in host order.
  link_->send(kCmdCancelTransfer, &number, 4);
}

void MainWindow::reclaim_selected_leases() {
  auto* l = list(QStringLiteral("DHCP"));
  if (!l) return;
  for (auto* it : l->selectedItems()) {
    in_addr a{};
    // Rows whose IP text is not a dotted IPv4 address are skipped; s_addr is in network byte order
    // and is sent as 4 raw bytes.
    if (inet_pton(AF_INET, it->text(1).toLatin1().constData(), &a) != 1) continue;
    uint32_t key = a.s_addr;
    debug_trace("Deleting DHCP entry %X\n", key);
    link_->send(kCmdDeleteLease, &key, 4);
  }
}

void MainWindow::start_services() {
  debug_trace("GUI Starting all services\n");
  link_->send(kCmdStartServices);
}
void MainWindow::suspend_services() {
  debug_trace("GUI Supsending services\n");
  link_->send(kCmdSuspendServices);
}
void MainWindow::restart_services() {
  suspend_services();
  // Start follows suspend after 1 second, without waiting for any answer.
  QTimer::singleShot(1000, this, &MainWindow::start_services);
}
void MainWindow::show_directory() {
  debug_trace("Requesting Directory Content\n");
  link_->send(kCmdGetDirectory);
}

void MainWindow::set_progress_windows(bool on) {
  progress_windows_ = on;
  if (progress_action_) progress_action_->setChecked(on);
}

void MainWindow::toggle_tray() {
  const bool was_visible = isVisible();
  setVisible(!was_visible);
  // The action is checked exactly when the window is now hidden.
  tray_action_->setChecked(was_visible);
}

SettingsSheet* MainWindow::make_settings_sheet() {
  // Without DHCP or proxyDHCP the service sends no fresh DHCP record: ask for the stored one.
  return new SettingsSheet(settings_, dhcp_, addresses_, this);
}

void MainWindow::open_settings() {
  SettingsSheet* sheet = make_settings_sheet();
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &SettingsSheet::store, this, &MainWindow::store_settings);
  sheet->setModal(true);
  sheet->show();
}

void MainWindow::store_settings(const GlobalSettings& g, const dhcp::DhcpSettingsRecord& d) {
  // The local copies change first, then both records go to the service, global settings before
  // DHCP.
  settings_ = g;
  dhcp_ = d;
  debug_trace("Saving global Settings\n");
  link_->send(kCmdStoreGlobalSettings, &settings_, sizeof settings_);
  debug_trace("Saving DHCP Settings\n");
  link_->send(kCmdStoreDhcpSettings, &dhcp_, sizeof dhcp_);
  // The balloon asking for a restart appears 200 ms later.
  QTimer::singleShot(200, this, [this] {
    show_balloon(kTitle, QStringLiteral("Saving new settings...\nPlease close and restart Quilo."), this);
  });
}

void MainWindow::open_help(const QString& topic) {
  QStringList dirs = {QStringLiteral(QUILO_HELP_DIR), QStringLiteral(QUILO_SOURCE_HELP_DIR),
                      QCoreApplication::applicationDirPath() + QStringLiteral("/../share/quilo/help")};
  // For a topic like "Log.html#keys" the file is Log.html, and "#keys" is appended to the URL
  // below.
  const QString page = topic.isEmpty() ? QStringLiteral("index.html") : topic.section(QLatin1Char('#'), 0, 0);
  // Directories are tried in order; the first one holding the page is opened and the rest are
  // ignored.
  for (const QString& d : dirs) {
    QFileInfo f(d + QLatin1Char('/') + page);
    if (!f.exists()) continue;
    QString url = QUrl::fromLocalFile(f.absoluteFilePath()).toString();
    if (topic.contains(QLatin1Char('#'))) url += QLatin1Char('#') + topic.section(QLatin1Char('#'), 1);
    QProcess::startDetached(QStringLiteral("xdg-open"), {url});
    return;
  }
  box(QStringLiteral("Error:\nQuilo couldn't find \"Quilo.chm\""));
}

void MainWindow::restore_position() {
  auto v = profile_read(settings_file_, "QUILO", "QUILO_LastWindowPos");
  if (!v) return;
  auto r = parse_window_position(*v);
  if (!r) return;
  QRect vs;
  // The virtual screen is the union of the screens' virtual geometries; Rect uses exclusive right
  // and bottom (left + width), the same form save_position writes.
  for (QScreen* s : QGuiApplication::screens()) vs = vs.united(s->virtualGeometry());
  Rect virt{vs.left(), vs.top(), vs.left() + vs.width(), vs.top() + vs.height()};
  // An unparsable, malformed or off-screen rectangle leaves the 960 x 520 size set in the
  // constructor.
  if (!window_position_usable(*r, virt)) return;
  setGeometry(r->left, r->top, r->right - r->left, r->bottom - r->top);
}

void MainWindow::save_position() {
  QRect g = geometry();
  Rect r{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  profile_write(settings_file_, "QUILO", "QUILO_LastWindowPos", format_window_position(r).c_str());
}

void MainWindow::on_link_ended(bool by_peer) {
  // Once closing has begun the link's end is expected, and no box is shown.
  if (closing_) return;
  box(by_peer ? QStringLiteral("Quilo service has ended\nThis session will terminate")
              : QStringLiteral("Quilo has been disconnected from the service\nThis session will terminate"));
  show_status(QStringLiteral("Disconnected from the service"));
  // The window closes when the last message box found is dismissed, or at once when there is none.
  QMessageBox* last = findChildren<QMessageBox*>().isEmpty() ? nullptr : findChildren<QMessageBox*>().back();
  if (last)
    connect(last, &QMessageBox::finished, this, &QWidget::close);
  else
    close();
}

void MainWindow::on_lost(bool lost) {
  // The order matters. The lost notice is shown before link_lost_ starts blocking show_status. On
  // recovery the flag is cleared first, so the restored notice and later statuses get through.
  if (lost) {
    show_status(QStringLiteral("The service does not answer: link lost"));
    link_lost_ = true;
  } else {
    link_lost_ = false;
    show_status(QStringLiteral("Link to the service restored"));
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // closing_ makes the shutdown run once even if a close is requested again, as on_link_ended does
  // after its box.
  if (!closing_) {
    closing_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    save_position();
    quiet_ = true;
    for (auto& [n, t] : transfers_)
      if (t.gauge) t.gauge->close();
    if (link_->connected()) {
      if (in_process_) {
        // The window owns the services of this process: stop them all, the Console thread last.
        debug_trace("------- stopping services\n");
        link_->send(kCmdStopServices);
        link_->close(1100);
        debug_trace("------ services stopped\n");
      } else {
        link_->close(200);  // a separate console leaves the service running
      }
    }
    QApplication::restoreOverrideCursor();
    if (tray_) tray_->hide();
  }
  // The event is always accepted; nothing here cancels the close.
  e->accept();
}

}  // namespace quilo::gui
