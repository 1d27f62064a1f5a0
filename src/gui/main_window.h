// The console's main window "Quilo v3.2.0": one tab per enabled service and the log, fed by the
// notices of the console link; the directory box and its buttons, the status line, the tray
// icon, the System menu, the progress windows and the saved window position.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/global_settings.h"
#include "records/dhcp_settings_record.h"
#include "gui/gui_messages.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTreeWidgetItem;

namespace quilo::gui {

class GuiLink;
class Gauge;
class ListView;
class LogView;
class SettingsSheet;
class TftpcPage;

struct WindowStart {
  std::string settings_file;
  GlobalSettings settings{};
  std::vector<uint8_t> dhcp_settings;  // the 17704-byte record, or empty
  uint32_t running = 0;
  std::vector<ConsoleMessage> early;   // notices that came during the start-up exchange
  bool in_process = false;             // closing the window stops the services
};

// The tabs a service mask gives, in their order.
QStringList tabs_for_services(uint32_t services);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kEventRows = 490;
  static constexpr int kKeyedRows = 500;

  MainWindow(GuiLink* link, const WindowStart& start, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Builds the tabs again for a service mask (as at opening).
  void build_tabs(uint32_t services);
  QTabWidget* tabs() const { return tabs_; }
  QStringList tab_titles() const;
  ListView* list(const QString& tab) const;
  LogView* log_view() const { return log_; }
  TftpcPage* tftpc_page() const { return tftpc_; }
  Gauge* gauge(uint32_t transfer) const;
  QLabel* hint() const { return hint_; }
  QString status_text() const;
  QString directory_text() const;
  const GlobalSettings& settings() const { return settings_; }
  const dhcp::DhcpSettingsRecord& dhcp_settings() const { return dhcp_; }
  QStringList addresses() const { return addresses_; }
  uint32_t running_services() const { return running_; }
  // Message boxes shown so far (their texts), newest last.
  QStringList boxes() const { return boxes_; }
  bool link_lost() const { return link_lost_; }
  // "Show Progress bar": a progress window per transfer (on unless switched off).
  void set_progress_windows(bool on);
  bool progress_windows() const { return progress_windows_; }
  int gauges_opened_total() const { return gauges_total_; }
  GuiLink* link() const { return link_; }

  // Commands of the window.
  SettingsSheet* make_settings_sheet();
  void open_settings();
  // Sends the sheet's outgoing records (messages 209, then 208) and shows the closing balloon.
  void store_settings(const GlobalSettings& g, const dhcp::DhcpSettingsRecord& d);
  void open_help(const QString& topic);
  void toggle_tray();
  void cancel_transfer(uint32_t number);
  void reclaim_selected_leases();
  void start_services();
  void suspend_services();
  void restart_services();
  void show_directory();
  // The saved position (QUILO_LastWindowPos) of this settings file, applied when usable.
  void restore_position();
  void save_position();
  void handle(uint32_t code, const QByteArray& payload);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  struct Transfer {
    TransferStart start;
    QTreeWidgetItem* row = nullptr;
    QPointer<Gauge> gauge;
  };
  void box(const QString& text);
  void on_link_ended(bool by_peer);
  void on_lost(bool lost);
  void on_transfer_start(const QByteArray& p);
  void on_transfer_end(const QByteArray& p);
  void on_statistics(const QByteArray& p);
  void on_leases(const QByteArray& p);
  void on_dns(const QByteArray& p);
  void update_row(Transfer& t, const tftp::TransferEntry& e);
  void show_status(const QString& s);
  void build_menus();
  void build_tray();

  GuiLink* link_;
  std::string settings_file_;
  bool in_process_;
  GlobalSettings settings_{};
  dhcp::DhcpSettingsRecord dhcp_{};
  uint32_t running_ = 0;
  bool quiet_ = false;
  bool link_lost_ = false;
  bool closing_ = false;
  QStringList addresses_;
  QStringList boxes_;
  QString status_;
  QString working_dir_;

  QTabWidget* tabs_ = nullptr;
  QLabel* hint_ = nullptr;
  QLineEdit* dir_box_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* explorer_ = nullptr;
  QAction* tray_action_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::map<QString, ListView*> lists_;
  LogView* log_ = nullptr;
  TftpcPage* tftpc_ = nullptr;
  std::map<uint32_t, Transfer> transfers_;
  std::map<std::string, QTreeWidgetItem*> dns_rows_;
  int gauges_opened_ = 0;
  int gauges_total_ = 0;
  bool progress_windows_ = true;
  QAction* progress_action_ = nullptr;
};

}  // namespace quilo::gui
