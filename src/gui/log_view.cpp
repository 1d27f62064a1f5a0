/*
 * Keeps the log tab's lines capped and coloured, and turns Ctrl keys and the Ctrl wheel into steps
 * between lines matching the chosen filter. Each step runs next_matching_line over a copy of the
 * texts, and the chosen filter persists in filter_ between steps.
 */
#include "gui/log_view.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QWheelEvent>

#include "gui/list_views.h"

namespace quilo::gui {

LogView::LogView(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setUniformItemSizes(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  style_list(this);
}

// Drops the oldest lines first so that at most kMaxLines remain after the append, then scrolls to
// the new one.
void LogView::append_line(const QString& line) {
  while (count() >= kMaxLines) delete takeItem(0);
  auto* item = new QListWidgetItem(line);
  // The error test comes first, so a line holding both markers is red.
  if (line.contains(QLatin1String(" Err: ")))
    item->setForeground(QColor(0xC0, 0x00, 0x00));
  else if (line.contains(QLatin1String(" Warn: ")))
    item->setForeground(QColor(0xB0, 0x60, 0x00));
  addItem(item);
  scrollToItem(item);
}

bool LogView::step(int direction, bool keep) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count()));
  for (int i = 0; i < count(); ++i) lines.push_back(item(i)->text().toStdString());
  int from = currentRow();
  // With no current row the search starts just outside the list, so the first line (going down) or
  // the last (going up) can itself match, since next_matching_line skips `from`.
  if (from < 0) from = direction > 0 ? -1 : count();
  int next = next_matching_line(lines, from, direction, filter_);
  if (next < 0) {
    QApplication::beep();
    return false;
  }
  if (!keep) clearSelection();
  // Select adds the line to the selection kept so far; ClearAndSelect replaces it.
  setCurrentRow(next, keep ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect);
  scrollToItem(item(next));
  return true;
}

void LogView::choose_filter(LogFilter f) {
  filter_ = f;
  // The beep confirms the change; the selection does not move until step is called.
  QApplication::beep();
}

QString LogView::copy_text(bool all) const {
  QStringList out;
  // The kMaxCopied cap applies only when copying the selection; all copies every line.
  for (int i = 0; i < count() && (all || out.size() < kMaxCopied); ++i)
    if (all || item(i)->isSelected()) out << item(i)->text();
  return out.isEmpty() ? QString() : out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void LogView::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const bool shift = e->modifiers() & Qt::ShiftModifier;
  if (ctrl) {
    switch (e->key()) {
      case Qt::Key_E:
      case Qt::Key_W:
      case Qt::Key_B:
        // Choosing a kind also goes to its next line, so one key finds the next error.
        choose_filter(e->key() == Qt::Key_E ? LogFilter::kErrors
                      : e->key() == Qt::Key_W ? LogFilter::kWarnings : LogFilter::kBoth);
        step(+1, false);
        return;
      case Qt::Key_Down: step(+1, shift); return;
      case Qt::Key_Up: step(-1, shift); return;
      case Qt::Key_R: QApplication::beep(); return;  // no custom filter exists
      // Ctrl+C copies the selected lines, Ctrl+Shift+C every line.
      case Qt::Key_C: QApplication::clipboard()->setText(copy_text(shift)); return;
      default: break;
    }
  }
  if (e->key() == Qt::Key_F1 && on_help) {
    on_help();
    return;
  }
  QListWidget::keyPressEvent(e);
}

void LogView::wheelEvent(QWheelEvent* e) {
  if (e->modifiers() & Qt::ControlModifier) {
    // Wheel up (positive delta) goes to the previous match, down to the next; Shift adds to the
    // selection.
    step(e->angleDelta().y() > 0 ? -1 : +1, e->modifiers() & Qt::ShiftModifier);
    return;
  }
  QListWidget::wheelEvent(e);
}

}  // namespace quilo::gui
