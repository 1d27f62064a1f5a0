/*
 * Gives every list of the main window one look and one behaviour. A row delegate paints each cell,
 * and ListView builds its columns from Column entries and trims the oldest rows on insert. Its
 * context menu has Copy, Copy All and, when enabled, Clear All, followed by any entries added with
 * add_menu_entry. Column alignments are stored on the header item and copied to each new row, so
 * the delegate finds them through the item's alignment role.
 */
#include "gui/list_views.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>

namespace quilo::gui {

namespace {

const QColor kOddRow(0xE2, 0xED, 0xFC);
const QColor kSelected(0x33, 0x33, 0xFF);
const QColor kFocused(0x33, 0x99, 0xFF);

// Draws each cell as the lists always looked: alternating rows, the selection and the focus
// filled, text cut with an ellipsis and inset 2 pixels in the first column, 6 in the others.
class RowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    const bool focused = option.state & QStyle::State_HasFocus;
    // Selection wins over focus, and focus over the stripe; odd rows (1, 3, ...) are light blue
    // and even rows white.
    QColor fill = selected ? kSelected : focused ? kFocused : (index.row() % 2 ? kOddRow : QColor(Qt::white));
    p->fillRect(option.rect, fill);
    QVariant fg = index.data(Qt::ForegroundRole);
    // White text on the two blue fills; elsewhere the item's own foreground colour when it has
    // one, else black.
    QColor text = selected || focused ? QColor(Qt::white) : fg.canConvert<QColor>() ? fg.value<QColor>() : QColor(Qt::black);
    const int inset = index.column() == 0 ? 2 : 6;
    QRect r = option.rect.adjusted(inset, 0, -inset, 0);
    QVariant al = index.data(Qt::TextAlignmentRole);
    Qt::Alignment align = al.isValid() ? Qt::Alignment(al.toInt()) : Qt::AlignLeft;
    // Elides to the inset width, so a long cell ends in an ellipsis instead of running into the
    // next column.
    QString s = option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, r.width());
    p->save();
    p->setPen(text);
    p->drawText(r, int(align | Qt::AlignVCenter), s);
    p->restore();
  }
};

}  // namespace

// The delegate is parented to the view, so it is deleted together with it.
void style_list(QAbstractItemView* view) { view->setItemDelegate(new RowDelegate(view)); }

ListView::ListView(const std::vector<Column>& columns, int max_rows, bool clear_all, QWidget* parent)
    : QTreeWidget(parent), max_rows_(max_rows), clear_all_(clear_all) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAllColumnsShowFocus(true);
  QStringList titles;
  for (const auto& c : columns) titles << QString::fromLatin1(c.title);
  setHeaderLabels(titles);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    setColumnWidth(i, columns[static_cast<size_t>(i)].width);
    headerItem()->setTextAlignment(i, columns[static_cast<size_t>(i)].align | Qt::AlignVCenter);
  }
  header()->setStretchLastSection(false);
  style_list(this);
}

// With a limit of 3 and 3 rows present, row 0 is deleted before the append, so the list stays at
// 3; a limit of 0 or less keeps every row.
QTreeWidgetItem* ListView::add_row(const QStringList& cells) {
  while (max_rows_ > 0 && topLevelItemCount() >= max_rows_) delete takeTopLevelItem(0);
  auto* item = new QTreeWidgetItem(cells);
  // Copies the alignment set on the header in the constructor, which the delegate then reads back
  // from this item.
  for (int i = 0; i < columnCount(); ++i) item->setTextAlignment(i, Qt::Alignment(headerItem()->textAlignment(i)));
  addTopLevelItem(item);
  return item;
}

QStringList ListView::row_texts(int row) const {
  QStringList out;
  if (auto* it = topLevelItem(row))
    for (int i = 0; i < columnCount(); ++i) out << it->text(i);
  return out;
}

QString ListView::copy_text(bool all) const {
  QStringList lines;
  for (int r = 0; r < topLevelItemCount(); ++r) {
    auto* it = topLevelItem(r);
    if (!all && !it->isSelected()) continue;
    lines << row_texts(r).join(QLatin1Char('\t'));
  }
  // Empty when no row qualifies; otherwise every line, the last included, ends in a newline.
  return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QMenu* ListView::build_menu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  const bool empty = topLevelItemCount() == 0;
  QAction* copy = menu->addAction(QStringLiteral("Copy"), this,
                                  [this] { QApplication::clipboard()->setText(copy_text(false)); });
  // Copy needs a selection, while Copy All and Clear All need at least one row.
  copy->setEnabled(!selectedItems().isEmpty());
  QAction* all = menu->addAction(QStringLiteral("Copy All"), this,
                                 [this] { QApplication::clipboard()->setText(copy_text(true)); });
  all->setEnabled(!empty);
  if (clear_all_) {
    QAction* clear = menu->addAction(QStringLiteral("Clear All"), this, [this] { this->clear(); });
    clear->setEnabled(!empty);
  }
  for (auto& e : extra_) {
    QAction* a = menu->addAction(e.label, this, e.run);
    // An entry without an enabled test is always enabled.
    a->setEnabled(!e.enabled || e.enabled());
  }
  return menu;
}

void ListView::contextMenuEvent(QContextMenuEvent* e) {
  QMenu* menu = build_menu(this);
  // A new menu is built on every right click; deleting it on close keeps menus from piling up
  // under the view.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

}  // namespace quilo::gui
