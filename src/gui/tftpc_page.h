// The TFTPC tab: the TFTP client engine (the one quilo-tftp uses) driven from the window's
// event loop: a socket notifier for its datagrams and a single-shot timer for its 3-second
// deadline. GET, PUT and Break; the outcome is shown in a box ("Transfer OK" / "Transfer ERR").
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "records/global_settings.h"
#include "tftp/tftp_client.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTimer;
class QLabel;

namespace quilo::gui {

class TftpcPage : public QWidget {
  Q_OBJECT
 public:
  TftpcPage(const GlobalSettings& g, QWidget* parent = nullptr);
  ~TftpcPage() override;

  QLineEdit* server() const { return server_; }
  QLineEdit* remote() const { return remote_; }
  QLineEdit* local() const { return local_; }
  QComboBox* blksize() const { return blksize_; }
  QComboBox* windowsize() const { return windowsize_; }
  // The server's port (69 unless a test or a user points it elsewhere, "host:port").
  bool start(int direction);
  void cancel();
  bool busy() const { return client_ != nullptr; }
  // Title and text of the last outcome box.
  QString last_title() const { return last_title_; }
  QString last_text() const { return last_text_; }
  // A box is shown for each outcome unless turned off (tests read last_*).
  void set_show_boxes(bool on) { show_boxes_ = on; }
  // Where the engine's log lines go (the window's log list).
  std::function<void(const QString&)> on_log;

 Q_SIGNALS:
  void finished(bool ok);

 private:
  void pump();
  void end();
  void outcome(const QString& title, const QString& text);

  QLineEdit* server_;
  QLineEdit* remote_;
  QLineEdit* local_;
  QComboBox* blksize_;
  QComboBox* windowsize_;
  QCheckBox* full_path_;
  QPushButton* get_;
  QPushButton* put_;
  QPushButton* break_;
  QProgressBar* bar_;
  QLabel* blocks_;
  std::unique_ptr<tftp::TftpClient> client_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* timer_;
  uint32_t delay_us_ = 0;
  QString last_title_, last_text_;
  bool show_boxes_ = true;
};

}  // namespace quilo::gui
