// The console window against a real `quilo --headless` started by the test (offscreen Qt
// platform): the tabs of a service mask, a tftp-hpa download in the TFTP list and its progress
// window, persisted leases in the DHCP list and "Reclaim Lease/s", the log and Ctrl+E, the
// settings sheet's refusals and a saved change, the TFTPC page's download, and a service that
// stops answering. Screenshots of the tabs, the settings pages and the TFTPC page go to
// QUILO_SCREENSHOTS.
//
// Run as root, the test first moves into a network namespace of its own (loopback only), so the
// DHCP port and the service ports it uses meet nobody else's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "records/dhcp_validators.h"
#include "gui/balloon.h"
#include "gui/gui_app.h"
#include "gui/gui_gauges.h"
#include "gui/gui_link.h"
#include "gui/list_views.h"
#include "gui/log_view.h"
#include "gui/main_window.h"
#include "gui/settings_rules.h"
#include "gui/settings_sheet.h"
#include "gui/tftpc_page.h"
#include "records/console_messages.h"
#include "platform/profile.h"
#include "platform/udp_socket.h"

namespace quilo::gui {
namespace {

using Ini = std::map<std::string, std::map<std::string, std::string>>;

// Programs come from the directory in QUILO_BIN, or from build/bin relative to the working
// directory when it is unset.
QString bin(const char* name) {
  const char* dir = std::getenv("QUILO_BIN");
  return QString::fromLocal8Bit(dir ? dir : "build/bin") + QLatin1Char('/') + QLatin1String(name);
}

// Tries up to 200 random ports from 20000 to 31999 on loopback and returns the first that binds,
// or 0 when none does.
int free_port(int type) {
  // The seed mixes the process id with the current time, so separate runs draw different port
  // sequences.
  std::mt19937 rng(static_cast<unsigned>(getpid() ^ time(nullptr)));
  for (int i = 0; i < 200; ++i) {
    int port = 20000 + static_cast<int>(rng() % 12000);
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind succeeds only when no socket holds the port; the socket is closed at once, so the
    // port is handed back unbound.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// Waits (running the event loop) until cond holds or ms pass.
bool wait_for(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  // The condition is checked before any wait, so one already true returns at once; qWait runs the
  // event loop so sockets and timers progress meanwhile.
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

void screenshot(QWidget* w, const QString& name) {
  // Nothing is saved unless QUILO_SCREENSHOTS is set; the directory is made as needed and the
  // image saved as name.png.
  const char* dir = std::getenv("QUILO_SCREENSHOTS");
  if (!dir) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// One headless instance on a temporary root and settings file, as the system tests run it.
class Service {
 public:
  // The settings are written in the map's sorted order, one [section] and key=value per line; the
  // log file key is always set to a file in the temporary directory, over any value passed in.
  explicit Service(Ini ini) {
    root_ = dir_.path() + QStringLiteral("/root");
    QDir().mkpath(root_);
    ini_ = dir_.path() + QStringLiteral("/Quilo.ini");
    ini["QUILO"]["QUILO_LogFile"] = (dir_.path() + QStringLiteral("/quilo.log")).toStdString();
    std::ofstream f(ini_.toStdString());
    for (const auto& [section, keys] : ini) {
      f << "[" << section << "]\n";
      for (const auto& [k, v] : keys) f << k << "=" << v << "\n";
    }
  }
  ~Service() { stop(); }
  std::string ini() const { return ini_.toStdString(); }
  QString root() const { return root_; }
  qint64 pid() const { return proc_.processId(); }

  void start() {
    // The window of this test process finds the service the same way: its own runtime
    // directory and console port.
    qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    // Each service gets a console port of its own.
    qputenv("QUILO_CONSOLE_PORT", QByteArray::number(free_port(SOCK_STREAM)));
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The service ends with this test process, even when the test dies.
    proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    proc_.setStandardOutputFile(QProcess::nullDevice());
    // -i names the settings file and -s the root the service serves.
    proc_.start(bin("quilo"), {QStringLiteral("--headless"), QStringLiteral("-i"), ini_, QStringLiteral("-s"), root_});
    ASSERT_TRUE(proc_.waitForStarted(5000));
    // Readiness in two steps: a .port file must appear in the quilo directory under the runtime
    // directory, then quiloctl status must exit with 0, each within 15 s.
    ASSERT_TRUE(wait_for([this] { return QDir(dir_.path() + QStringLiteral("/quilo")).entryList({"*.port"}).size() > 0; }, 15000))
        << "no published console port";
    ASSERT_TRUE(wait_for([this] { return ctl({QStringLiteral("status")}).first == 0; }, 15000)) << "service not ready";
  }
  void stop() {
    // SIGCONT comes first so a service paused by SIGSTOP can act on SIGTERM; after 10 s it is
    // killed and given 5 s more.
    if (proc_.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(proc_.processId()), SIGCONT);
    ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
    if (!proc_.waitForFinished(10000)) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  // Runs quiloctl on the same settings file; returns its exit code and standard output, or -1 and
  // an empty string when it has not finished within 20 s.
  std::pair<int, QString> ctl(const QStringList& args) {
    QProcess p;
    p.start(bin("quiloctl"), QStringList{QStringLiteral("-i"), ini_} + args);
    if (!p.waitForFinished(20000)) return {-1, QString()};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput())};
  }
  // Reads the settings file as it is on disk at the time of the call; a missing key reads as an
  // empty string.
  std::string setting(const char* section, const char* key) const {
    return profile_read(ini(), section, key).value_or("");
  }

 private:
  // Owns the temporary directory that holds the root, the settings file, the log and the runtime
  // directory.
  QTemporaryDir dir_;
  QString root_, ini_;
  QProcess proc_;
};

void write_random_file(const QString& path, size_t size) {
  // The fixed seed gives the same content on every run; each byte keeps the low eight bits of a
  // draw.
  std::string data(size, '\0');
  std::mt19937 rng(42);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path.toStdString(), std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty array.
QByteArray file_bytes(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

// Wraps OpenWindow so that tests reach the MainWindow through -> and get().
struct Window {
  OpenWindow w;
  MainWindow* operator->() { return w.window.get(); }
  MainWindow* get() { return w.window.get(); }
};

// Opens the console window on the service's settings file; the ASSERT only ends this helper, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE. The short wait lets the shown window handle its
// first events.
void open(Service& s, Window* out) {
  GuiRun run;
  run.settings_file = s.ini();
  std::string error;
  ASSERT_TRUE(open_window(run, &out->w, &error)) << error;
  out->w.window->show();
  QTest::qWait(50);
}

// First the mapping from mask to tab titles alone, then a live service whose window must show the
// tabs of the first case.
TEST(ConsoleTabs, TabsFollowTheServiceMask) {
  const struct {
    const char* name;
    uint32_t mask;
    QStringList tabs;
  } cases[] = {
      {"TFTP only", 0x0001, {"TFTP", "Log"}},
      {"DHCP and proxyDHCP", 0x0105, {"TFTP", "PDHCP", "Log"}},
      {"BINL alone", 0x0200, {}},  // BINL is no part of the log's mask either
      {"BINL with DHCP", 0x0204, {"DHCP", "BINL", "Log"}},
      {"every view", 0x03FF, {"HTTP", "FTP", "TFTP", "TFTPC", "PDHCP", "BINL", "DNS", "SNTP", "SYSLOG", "Log"}},
      {"TFTP client only", 0x0002, {"TFTPC", "Log"}},
      {"none", 0x0000, {}},
  };
  // SCOPED_TRACE names the case in any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tabs_for_services(c.mask), c.tabs);
  }
  // QUILO_Services is "1", the same mask as the "TFTP only" case, so the window must show TFTP and
  // Log.
  Service s({{"QUILO", {{"QUILO_Services", "1"}}}, {"TFTP", {{"TFTP_Port", std::to_string(free_port(SOCK_DGRAM))}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  EXPECT_EQ(w->tab_titles(), (QStringList{"TFTP", "Log"}));
  EXPECT_EQ(w->tabs()->tabText(w->tabs()->currentIndex()), QStringLiteral("Log"));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Quilo v3.2.0"));
  EXPECT_TRUE(w->hint()->isHidden());
  // The directory text arrives from the service after the window opens, hence the wait.
  EXPECT_TRUE(wait_for([&] { return !w->directory_text().isEmpty(); }, 5000));
  // Compared as QDir so two spellings of the same directory count as equal.
  EXPECT_TRUE(QDir(w->directory_text()) == QDir(s.root())) << w->directory_text().toStdString();
  // No service at all: the hint instead of the tabs.
  w->build_tabs(0);
  EXPECT_FALSE(w->hint()->isHidden());
  EXPECT_EQ(w->tabs()->count(), 0);
}

TEST(ConsoleTftp, DownloadShowsInTheListAndItsProgressWindowThenLeaves) {
  // The same port goes into the settings and onto the client's command line.
  const int port = free_port(SOCK_DGRAM);
  Service s({{"QUILO", {{"QUILO_Services", "1"}}}, {"TFTP", {{"TFTP_Port", std::to_string(port)}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  // Written after the service has started, into the root it serves: 6 MiB, so the transfer lasts
  // long enough to be seen running.
  write_random_file(s.root() + QStringLiteral("/big.bin"), 6 * 1024 * 1024);
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  ListView* list = w->list(QStringLiteral("TFTP"));
  ASSERT_TRUE(list);
  QTemporaryDir out;
  const QString local = out.path() + QStringLiteral("/big.bin");
  QProcess tftp;  // tftp-hpa, 512-byte blocks without options: a few seconds of transfer
  tftp.start(QStringLiteral("tftp"), {QStringLiteral("-m"), QStringLiteral("binary"), QStringLiteral("127.0.0.1"),
                                      QString::number(port), QStringLiteral("-c"), QStringLiteral("get"),
                                      QStringLiteral("big.bin"), local});
  ASSERT_TRUE(tftp.waitForStarted(5000));
  // The transfer shows as exactly one row while it runs.
  ASSERT_TRUE(wait_for([&] { return list->topLevelItemCount() == 1; }, 10000)) << "no transfer row";
  QTreeWidgetItem* row = list->topLevelItem(0);
  EXPECT_TRUE(row->text(0).startsWith(QStringLiteral("127.0.0.1:")));
  // Column 1 holds the file name between '<' marks, column 5 the total size; column 4 later holds
  // the bytes sent and column 3 the percentage.
  EXPECT_EQ(row->text(1), QStringLiteral("<big.bin<"));
  EXPECT_EQ(row->text(5), QString::number(6 * 1024 * 1024));
  // The transfer's number, kept in column 0's user data, is the key of its progress window.
  const uint32_t number = row->data(0, Qt::UserRole).toUInt();
  EXPECT_EQ(w->gauges_opened_total(), 1);
  // The transfer may already have ended by now, so the checks on its window run only when it is
  // still open.
  if (Gauge* g = w->gauge(number)) {  // still running: its window is open
    EXPECT_TRUE(g->windowTitle().startsWith(QStringLiteral("big.bin to 127.0.0.1")));
    screenshot(g, QStringLiteral("progress-window"));
    w->tabs()->setCurrentWidget(list);
    screenshot(w.get(), QStringLiteral("tab-TFTP-running"));
  }
  // Up to 60 s for the client to exit, then up to 10 s more for the row to reach 100%.
  ASSERT_TRUE(wait_for([&] { return tftp.state() == QProcess::NotRunning; }, 60000));
  ASSERT_TRUE(wait_for([&] { return row->text(3) == QStringLiteral("100%"); }, 10000)) << row->text(3).toStdString();
  EXPECT_EQ(row->text(4), QString::number(6 * 1024 * 1024));
  EXPECT_EQ(w->gauge(number), nullptr);  // the progress window closed with the transfer
  // The downloaded copy must equal the served file byte for byte.
  EXPECT_EQ(file_bytes(local), file_bytes(s.root() + QStringLiteral("/big.bin")));
  // The row stays; only a running transfer of known size offers "Stop Transfer".
  list->setCurrentItem(row);
  // The menu is built with no parent and owned here; the check runs only when the action is
  // present.
  std::unique_ptr<QMenu> menu(list->build_menu(nullptr));
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("Stop Transfer")) {
      EXPECT_FALSE(a->isEnabled());
    }
  w->tabs()->setCurrentWidget(list);
  screenshot(w.get(), QStringLiteral("tab-TFTP"));
}

TEST(ConsoleLog, FillsAndCtrlEGoesToTheNextError) {
  const int port = free_port(SOCK_DGRAM);
  Service s({{"QUILO", {{"QUILO_Services", "1"}}}, {"TFTP", {{"TFTP_Port", std::to_string(port)}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  LogView* log = w->log_view();
  ASSERT_TRUE(log);
  // Two requests the server refuses with an error line each, with ordinary lines around them.
  for (const char* name : {"a%b.bin", "c%d.bin"}) {
    QProcess tftp;
    tftp.start(QStringLiteral("tftp"), {QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("-c"),
                                        QStringLiteral("get"), QLatin1String(name), QStringLiteral("/dev/null")});
    // Each client run is given up to 15 s; its exit is not checked, only the lines it causes in
    // the log.
    tftp.waitForFinished(15000);
  }
  // Counts the lines that hold " Err: ".
  auto errors = [&] {
    int n = 0;
    for (int i = 0; i < log->count(); ++i) n += log->item(i)->text().contains(QLatin1String(" Err: "));
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return errors() >= 2; }, 10000)) << "log lines: " << log->count();
  // Ordinary lines after both errors, so a search past the second error finds no third.
  for (int i = 0; i < 5; ++i) log->append_line(QStringLiteral("[00/00] plain line %1").arg(i));
  w->tabs()->setCurrentWidget(log);
  log->setFocus();
  log->clearSelection();
  log->setCurrentRow(-1);  // from the top
  std::vector<int> visited;
  for (int i = 0; i < 3; ++i) {
    // Ctrl+E first, then Ctrl+Down twice, recording the current row after each key.
    QTest::keyClick(log, i == 0 ? Qt::Key_E : Qt::Key_Down, Qt::ControlModifier);
    visited.push_back(log->currentRow());
  }
  ASSERT_EQ(visited.size(), 3u);
  EXPECT_TRUE(log->item(visited[0])->text().contains(QLatin1String(" Err: ")));
  EXPECT_TRUE(log->item(visited[1])->text().contains(QLatin1String(" Err: ")));
  EXPECT_GT(visited[1], visited[0]);
  EXPECT_EQ(visited[2], visited[1]) << "no third error: the selection stays";
  EXPECT_EQ(log->selectedItems().size(), 1);
  // Ctrl+Up goes back to the first.
  QTest::keyClick(log, Qt::Key_Up, Qt::ControlModifier);
  EXPECT_EQ(log->currentRow(), visited[0]);
  // Red error lines, and the list keeps the newest 1001 lines.
  EXPECT_EQ(log->item(visited[0])->foreground().color(), QColor(0xC0, 0x00, 0x00));
  const QString first = log->item(0)->text();
  // 1005 more lines take the count past the cap; the oldest are dropped, so the last row is the
  // newest filler.
  for (int i = 0; i < 1005; ++i) log->append_line(QStringLiteral("filler %1").arg(i));
  EXPECT_EQ(log->count(), LogView::kMaxLines);
  EXPECT_EQ(log->item(LogView::kMaxLines - 1)->text(), QStringLiteral("filler 1004"));
  screenshot(w.get(), QStringLiteral("tab-Log"));
}

TEST(ConsoleDhcp, LeaseListedAndReclaimedOnTheServiceSide) {
  // Without root the DHCP port cannot be bound, so the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "the DHCP port needs root (and a namespace of the test's own)";
  // Two persisted leases are written into the settings file, so the service has them from its
  // start without any client.
  Service s({{"QUILO", {{"QUILO_Services", "4"}}},
             {"DHCP",
              {{"DHCP_IP_Pool", "10.55.0.100"}, {"DHCP_PoolSize", "50"}, {"DHCP_IP_Mask", "/24"},
               {"DHCP_LeaseTime", "60"}, {"DHCP_PersistantLeases", "1"}, {"DHCP_Lease_NumLeases", "2"},
               {"DHCP_Lease_0DHCP_MAC", "02:11:00:00:00:01"}, {"DHCP_Lease_0DHCP_IP", "10.55.0.100"},
               {"DHCP_Lease_0DHCP_InitialOfferTime", "01/02/2026/10:00:00"},
               {"DHCP_Lease_0DHCP_LeaseStartTime", "01/02/2026/10:00:01"},
               {"DHCP_Lease_1DHCP_MAC", "02:11:00:00:00:02"}, {"DHCP_Lease_1DHCP_IP", "10.55.0.101"},
               {"DHCP_Lease_1DHCP_InitialOfferTime", "01/02/2026/11:00:00"},
               {"DHCP_Lease_1DHCP_LeaseStartTime", "01/02/2026/11:00:01"}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  // The service itself lists the first lease before any window is open.
  ASSERT_TRUE(s.ctl({QStringLiteral("leases")}).second.contains(QStringLiteral("10.55.0.100")));
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  ListView* list = w->list(QStringLiteral("DHCP"));
  ASSERT_TRUE(list);
  // The DHCP thread sends its lease list whenever it wakes.
  ASSERT_TRUE(wait_for([&] {
    if (list->topLevelItemCount() >= 2) return true;
    // Each try wakes the DHCP thread with a datagram to port 67, then gives the list 200 ms to
    // fill.
    send_wake_datagram(0, 67);
    QTest::qWait(200);
    return list->topLevelItemCount() >= 2;
  }, 10000)) << "no leases listed";
  QTreeWidgetItem* lease = nullptr;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(1) == QStringLiteral("10.55.0.100")) lease = list->topLevelItem(i);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->text(2).endsWith(QStringLiteral("02:11:00:00:00:01"))) << lease->text(2).toStdString();
  EXPECT_EQ(lease->text(0).size(), 14) << lease->text(0).toStdString();  // "dd/mm hh:mm:ss"
  w->tabs()->setCurrentWidget(list);
  screenshot(w.get(), QStringLiteral("tab-DHCP"));
  list->clearSelection();
  lease->setSelected(true);
  std::unique_ptr<QMenu> menu(list->build_menu(nullptr));
  QAction* reclaim = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("Reclaim Lease/s")) reclaim = a;
  ASSERT_TRUE(reclaim);
  ASSERT_TRUE(reclaim->isEnabled());
  // Triggering sends the reclaim to the service; the half-second wait lets it go out before the
  // window is closed.
  reclaim->trigger();
  QTest::qWait(500);
  w.w.window.reset();  // the console link is free again for quiloctl
  w.w.link.reset();
  QString leases;
  ASSERT_TRUE(wait_for([&] {
    auto r = s.ctl({QStringLiteral("leases")});
    leases = r.second;
    // The tab after the address marks the end of the field, so only an entry for exactly that
    // address counts.
    return r.first == 0 && !leases.contains(QStringLiteral("10.55.0.100\t"));
  }, 10000)) << leases.toStdString();
  // Only the selected lease is reclaimed; the other stays.
  EXPECT_TRUE(leases.contains(QStringLiteral("10.55.0.101\t")));
}

TEST(ConsoleSettings, RefusesInvalidEntriesAndTheServiceSavesOk) {
  const int port = free_port(SOCK_DGRAM);
  Service s({{"QUILO", {{"QUILO_Services", "1"}}}, {"TFTP", {{"TFTP_Port", std::to_string(port)}, {"TFTP_Timeout", "3"}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  std::unique_ptr<SettingsSheet> sheet(w->make_settings_sheet());
  // OK emits store, and this connection passes the records to the window, which sends them to the
  // service.
  QObject::connect(sheet.get(), &SettingsSheet::store, w.get(), &MainWindow::store_settings);
  sheet->show();
  EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Quilo Settings"));
  EXPECT_EQ(sheet->page_titles(), (QStringList{"HTTP", "FTP", "TFTP", "DHCP", "DNS", "SNTP", "SYSLOG"}));
  for (int i = 0; i < sheet->pages()->count(); ++i) {
    sheet->show_page(i);
    screenshot(sheet.get(), QStringLiteral("settings-") + sheet->pages()->tabText(i));
  }
  // Each invalid entry is refused with the message the services' rules give, the page stays.
  const struct {
    const char* name;
    int page;
    const char* field;
    const char* text;
    std::string message;
    std::function<void(SettingsSheet*)> prepare;
  } cases[] = {
      {"HTTP port 0", 0, "HTTP_Port", "0", kPortMessage, {}},
      {"FTP pool with equal ends", 1, "FTP_Pool", "2000-2000", kFtpPoolMessage, {}},
      {"TFTP timeout 0", 2, "TFTP_Timeout", "0", kPositiveMessage, {}},
      {"TFTP blksize 7", 2, "TFTP_LimitNegotiatedBlksize", "7", kBlksizeMessage, {}},
      {"TFTP windowsize 65", 2, "TFTP_LimitNegotiatedWindowsize", "65", kWindowsizeMessage, {}},
      {"TFTP pool inverted", 2, "TFTP_Pool", "9:3", kTftpPoolMessage, {}},
      {"TFTP error simulator rule", 2, "TFTP_ErrorSimulator", "sometimes", kSimulatorMessage,
       [](SettingsSheet* sh) { sh->findChild<QCheckBox*>(QStringLiteral("TFTP_ErrorSimulator_on"))->setChecked(true); }},
      {"DHCP mask", 3, "mask", "255.0.255.0", dhcp::validate_mask("255.0.255.0").message,
       [](SettingsSheet* sh) {
         // DHCP is turned on and a pool filled in so that only the mask is wrong.
         sh->findChild<QCheckBox*>(QStringLiteral("DHCP Server"))->setChecked(true);
         sh->findChild<QLineEdit*>(QStringLiteral("pool_size"))->setText(QStringLiteral("10"));
         sh->findChild<QLineEdit*>(QStringLiteral("pool_first"))->setText(QStringLiteral("10.0.0.10"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sheet->show_page(c.page);
    ASSERT_EQ(sheet->pages()->currentIndex(), c.page);
    if (c.prepare) c.prepare(sheet.get());
    auto* edit = sheet->findChild<QLineEdit*>(QLatin1String(c.field));
    ASSERT_TRUE(edit);
    // The accepted text is kept so the page can be restored after the refusal.
    const QString good = edit->text();
    edit->setText(QLatin1String(c.text));
    // Clearing first keeps an earlier balloon from satisfying the check.
    clear_last_balloon();
    EXPECT_FALSE(sheet->leave_page());
    EXPECT_EQ(last_balloon_text().toStdString(), c.message);
    // A tab change is refused too: the page stays.
    sheet->pages()->setCurrentIndex((c.page + 1) % 7);
    EXPECT_EQ(sheet->pages()->currentIndex(), c.page);
    edit->setText(good);
    // The boxes a case turned on are turned off again before leaving, so each case starts from the
    // sheet's own settings; the TFTP page's simulator box is unchecked after every page-2 case,
    // whether or not it was checked.
    if (c.page == 3) {
      sheet->findChild<QCheckBox*>(QStringLiteral("DHCP Server"))->setChecked(false);
    }
    if (c.page == 2) sheet->findChild<QCheckBox*>(QStringLiteral("TFTP_ErrorSimulator_on"))->setChecked(false);
    // The restored page must be accepted; otherwise the next case would start on the wrong page.
    ASSERT_TRUE(sheet->leave_page());
  }
  // Unchecking the last service box is refused.
  sheet->show_page(2);
  auto* tftp_box = sheet->findChild<QCheckBox*>(QStringLiteral("TFTP Server"));
  ASSERT_TRUE(tftp_box->isChecked());
  tftp_box->setChecked(false);
  // The box stays checked after the attempt to clear it.
  EXPECT_TRUE(tftp_box->isChecked());
  EXPECT_EQ(last_balloon_text().toStdString(), kAtLeastOneService);
  // A valid change: OK sends the records and the service writes the settings file.
  sheet->findChild<QLineEdit*>(QStringLiteral("TFTP_Timeout"))->setText(QStringLiteral("7"));
  sheet->findChild<QLineEdit*>(QStringLiteral("TFTP_LimitNegotiatedWindowsize"))->setText(QStringLiteral("32"));
  // After OK the settings file on disk is polled until the service has written the new value.
  ASSERT_TRUE(sheet->press_ok());
  EXPECT_TRUE(wait_for([&] { return s.setting("TFTP", "TFTP_Timeout") == "7"; }, 10000))
      << "TFTP_Timeout=" << s.setting("TFTP", "TFTP_Timeout");
  EXPECT_EQ(s.setting("TFTP", "TFTP_LimitNegotiatedWindowsize"), "32");
  // The window's own copy of the settings follows the change too.
  EXPECT_EQ(int{w->settings().TFTP_Timeout}, 7);
}

TEST(ConsoleTftpc, PageDownloadsAFileByteForByte) {
  const int port = free_port(SOCK_DGRAM);
  // QUILO_Services is "3", which gives a TFTPC tab beside TFTP and Log.
  Service s({{"QUILO", {{"QUILO_Services", "3"}}}, {"TFTP", {{"TFTP_Port", std::to_string(port)}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  // 1234567 bytes at 1468 bytes per block: 840 full blocks of 1233120 bytes plus one of 1447, so
  // 841 blocks as checked below.
  write_random_file(s.root() + QStringLiteral("/pxe.bin"), 1234567);
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  EXPECT_EQ(w->tab_titles(), (QStringList{"TFTP", "TFTPC", "Log"}));
  TftpcPage* page = w->tftpc_page();
  ASSERT_TRUE(page);
  page->set_show_boxes(false);
  QTemporaryDir out;
  const QString local = out.path() + QStringLiteral("/pxe.bin");
  page->server()->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  page->remote()->setText(QStringLiteral("pxe.bin"));
  page->local()->setText(local);
  w->tabs()->setCurrentWidget(page);
  screenshot(w.get(), QStringLiteral("tab-TFTPC"));
  // A refused block size is reported before anything is sent.
  page->blksize()->setCurrentText(QStringLiteral("256"));
  // start returns false and nothing is sent; the page's last text holds the refusal shown below.
  EXPECT_FALSE(page->start(tftp::kClientGet));
  EXPECT_EQ(page->last_text(), QStringLiteral("Error: \nBlocksize should be any number between 512 and 16348\nDefault: 1468"));
  page->blksize()->setCurrentText(QStringLiteral("1468"));
  ASSERT_TRUE(page->start(tftp::kClientGet));
  EXPECT_TRUE(page->busy());
  // Up to 30 s for the download to end.
  ASSERT_TRUE(wait_for([&] { return !page->busy(); }, 30000));
  EXPECT_EQ(page->last_title(), QStringLiteral("Transfer OK")) << page->last_text().toStdString();
  EXPECT_TRUE(page->last_text().contains(QStringLiteral("841 blocks transferred"))) << page->last_text().toStdString();
  EXPECT_EQ(file_bytes(local), file_bytes(s.root() + QStringLiteral("/pxe.bin")));
  // The engine's own lines reach the log list.
  bool logged = false;
  // The log list must hold the engine's own line for this GET.
  for (int i = 0; i < w->log_view()->count(); ++i)
    logged = logged || w->log_view()->item(i)->text() == QStringLiteral("TFTPC Inf: GET pxe.bin");
  EXPECT_TRUE(logged);
}

TEST(ConsoleLink, StoppedServiceLeavesTheWindowResponsiveAndShowsTheLinkLost) {
  const int port = free_port(SOCK_DGRAM);
  Service s({{"QUILO", {{"QUILO_Services", "1"}}}, {"TFTP", {{"TFTP_Port", std::to_string(port)}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  ASSERT_FALSE(w->link_lost());
  // SIGSTOP freezes the service: its sockets stay open but nothing answers.
  ASSERT_EQ(::kill(static_cast<pid_t>(s.pid()), SIGSTOP), 0);
  int ticks = 0;
  QTimer tick;
  // The timer fires every 100 ms while the loop runs; more than 50 firings means the loop went on
  // for over five seconds without blocking.
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(100);
  // Commands still go out without waiting for the service.
  QElapsedTimer t;
  t.start();
  // Both commands must return within 200 ms in all, without waiting for an answer.
  w->start_services();
  w->show_directory();
  EXPECT_LT(t.elapsed(), 200);
  // The deadline is the link's quiet and answer times together, with 5 s to spare.
  ASSERT_TRUE(wait_for([&] { return w->link_lost(); }, GuiLink::kQuietMs + GuiLink::kAnswerMs + 5000));
  EXPECT_GT(ticks, 50) << "the event loop kept running";
  EXPECT_TRUE(w->status_text().contains(QStringLiteral("lost"))) << w->status_text().toStdString();
  screenshot(w.get(), QStringLiteral("link-lost"));
  ::kill(static_cast<pid_t>(s.pid()), SIGCONT);
  // Once resumed, the service answers again and the link must recover.
  EXPECT_TRUE(wait_for([&] { return !w->link_lost(); }, 10000));
}

TEST(ConsoleViews, NoticesOfEveryServiceFillTheirLists) {
  const int port = free_port(SOCK_DGRAM);
  Service s({{"QUILO", {{"QUILO_Services", "1"}}}, {"TFTP", {{"TFTP_Port", std::to_string(port)}}}});
  ASSERT_NO_FATAL_FAILURE(s.start());
  Window w;
  ASSERT_NO_FATAL_FAILURE(open(s, &w));
  // The cases below list the tabs this mask must produce.
  w->build_tabs(0x03FF & ~0x0004u);
  auto record = [](std::initializer_list<std::pair<size_t, const char*>> fields) {
    size_t size = 0;
    for (auto& f : fields) size += f.first;
    QByteArray b(static_cast<qsizetype>(size), '\0');
    size_t at = 0;
    for (auto& f : fields) {
      std::memcpy(b.data() + at, f.second, std::min(std::strlen(f.second), f.first - 1));
      at += f.first;
    }
    return b;
  };
  w->handle(kMsgHttpEntry, record({{16, "127.0.0.1"}, {260, "/index.html"}, {400, "200 OK"}}));
  w->handle(kMsgFtpEntry, record({{16, "127.0.0.2"}, {260, "/pub"}, {400, "RETR"}}));
  w->handle(kMsgPxeBoot, record({{16, "10.0.0.5"}, {27, "02:11:00:00:00:05"}, {16, "10.0.0.1"}, {129, "pxelinux.0"}}));
  w->handle(kMsgBinlEntry, record({{16, "10.0.0.6"}, {40, "NCQ"}, {500, "VEN_8086&DEV_100E"}}));
  w->handle(kMsgDnsEntry, record({{1025, "boot.example"}, {16, "10.0.0.7"}, {48, ""}}));
  // The same name again with another address; the DNS row is updated in place and shows 10.0.0.8.
  w->handle(kMsgDnsEntry, record({{1025, "boot.example"}, {16, "10.0.0.8"}, {48, ""}}));
  w->handle(kMsgSntpEntry, record({{16, "10.0.0.9"}}));
  QByteArray syslog = record({{16, "10.0.0.10"}});
  // The message follows the fixed field; 24 bytes take the 23 characters and their terminating
  // NUL.
  syslog.append("<13>hello from a client", 24);
  w->handle(kMsgSyslog, syslog);
  const struct {
    const char* tab;
    QStringList first_cells;
  } cases[] = {
      {"HTTP", {"127.0.0.1", "200 OK", "/index.html"}},
      {"FTP", {"127.0.0.2", "RETR", "/pub"}},
      {"PDHCP", {"10.0.0.5", "02:11:00:00:00:05", "10.0.0.1", "pxelinux.0"}},
      {"BINL", {"10.0.0.6", "NCQ", "VEN_8086&DEV_100E"}},
      {"DNS", {"boot.example", "10.0.0.8", ""}},
      {"SNTP", {"10.0.0.9"}},
      {"SYSLOG", {"<13>hello from a client", "10.0.0.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    ListView* l = w->list(QLatin1String(c.tab));
    ASSERT_TRUE(l);
    ASSERT_EQ(l->topLevelItemCount(), 1);  // the repeated DNS answer updated its row
    // Only the leading cells of the first row are compared.
    EXPECT_EQ(l->row_texts(0).mid(0, c.first_cells.size()), c.first_cells);
    w->tabs()->setCurrentWidget(l);
    screenshot(w.get(), QStringLiteral("tab-") + QLatin1String(c.tab));
  }
  // Event lists keep their newest 490 rows.
  ListView* http = w->list(QStringLiteral("HTTP"));
  // With the row already there this makes 501 rows; the list keeps only MainWindow::kEventRows of
  // them.
  for (int i = 0; i < 500; ++i) w->handle(kMsgHttpEntry, record({{16, "127.0.0.1"}, {260, "/x"}, {400, "200 OK"}}));
  EXPECT_EQ(http->topLevelItemCount(), MainWindow::kEventRows);
}

}  // namespace
}  // namespace quilo::gui

int main(int argc, char** argv) {
  // A network namespace of this test's own when it may make one: only loopback, brought up.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    if (std::system("ip link set lo up") != 0) std::fprintf(stderr, "could not bring loopback up\n");
  }
  // Offscreen unless QT_QPA_PLATFORM is already set to another platform.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  ::signal(SIGPIPE, SIG_IGN);
  // The QApplication must exist before any test makes a widget.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
