// The settings sheet "Quilo Settings": the pages HTTP, FTP, TFTP, DHCP, DNS, SNTP and SYSLOG over
// working copies of the global and DHCP settings records. Leaving a page (tab change or OK)
// checks and stores it; the first refusal is shown in a balloon at its field, which takes the
// focus, and the page stays. OK hands the changed records on (signal store).
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>
#include <vector>

#include "records/global_settings.h"
#include "records/dhcp_settings_record.h"

class QCheckBox;
class QTabWidget;

namespace quilo::gui {

class SettingsGrid;

class SettingsSheet : public QDialog {
  Q_OBJECT
 public:
  SettingsSheet(const GlobalSettings& g, const dhcp::DhcpSettingsRecord& d, const QStringList& addresses,
                QWidget* parent = nullptr);
  QTabWidget* pages() const { return pages_; }
  QStringList page_titles() const;
  // Checks and stores the current page; false when it was refused.
  bool leave_page();
  // OK: true when the sheet closed (the records were handed on when they differ).
  bool press_ok();
  const GlobalSettings& working() const { return g_; }
  const dhcp::DhcpSettingsRecord& working_dhcp() const { return d_; }
  SettingsGrid* grid() const { return grid_; }
  // Shows a page (and fills it from the working copies).
  void show_page(int index);

 Q_SIGNALS:
  void store(const GlobalSettings& g, const dhcp::DhcpSettingsRecord& d);

 public:
  // One page: fill its controls, and check and store them.
  struct Page {
    QString title;
    QWidget* widget = nullptr;
    std::function<void()> load;
    // Returns the refused control and message, or {nullptr, warning-or-empty}.
    std::function<std::pair<QWidget*, QString>()> store;
  };

 private:
  void build_http();
  void build_ftp();
  void build_tftp();
  void build_dhcp();
  void build_bind_only(const QString& title, const char* box_label, uint32_t bit, char* local_ip);
  void build_syslog();
  QCheckBox* service_box(QWidget* page, const QString& label, uint32_t bit);
  void on_tab_changed(int index);

  GlobalSettings g0_{}, g_{};
  dhcp::DhcpSettingsRecord d0_{}, d_{};
  QStringList addresses_;
  QTabWidget* pages_ = nullptr;
  SettingsGrid* grid_ = nullptr;
  std::vector<Page> page_list_;
  std::vector<QCheckBox*> service_boxes_;
  int current_ = 0;
  bool switching_ = false;
};

}  // namespace quilo::gui
