// The log list: plain text lines, newest at the end, at most 1001 kept; " Err: " lines in red
// and " Warn: " lines in amber; keyboard navigation by kind (Ctrl+E errors, Ctrl+W warnings,
// Ctrl+B both, then Ctrl+Up/Down or Ctrl+wheel to the previous or next such line), Ctrl+C and
// Ctrl+Shift+C copy, F1 help.
#pragma once

#include <QListWidget>
#include <functional>

#include "gui/gui_messages.h"

namespace quilo::gui {

class LogView : public QListWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxLines = 1001;
  static constexpr int kMaxCopied = 1200;

  explicit LogView(QWidget* parent = nullptr);
  void append_line(const QString& line);
  LogFilter filter() const { return filter_; }
  // Selects the next (+1) or previous (-1) line matching the filter; false (and a beep) when
  // there is none. keep: add to the selection instead of replacing it.
  bool step(int direction, bool keep);
  void choose_filter(LogFilter f);
  QString copy_text(bool all) const;
  std::function<void()> on_help;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  LogFilter filter_ = LogFilter::kErrors;
};

}  // namespace quilo::gui
