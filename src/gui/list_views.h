// The report-style lists of the main window: one class for every list (columns with widths and
// alignments, alternating row colours, newest rows kept up to a limit, Copy / Copy All /
// Clear All), and the keyed behaviour of the TFTP transfer, DHCP lease and DNS lists.
#pragma once

#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <vector>

namespace quilo::gui {

struct Column {
  const char* title;
  int width;
  Qt::Alignment align = Qt::AlignLeft;
};

class ListView : public QTreeWidget {
  Q_OBJECT
 public:
  ListView(const std::vector<Column>& columns, int max_rows, bool clear_all, QWidget* parent = nullptr);

  // Appends a row after deleting the oldest ones beyond the limit; returns it.
  QTreeWidgetItem* add_row(const QStringList& cells);
  QStringList row_texts(int row) const;
  QString copy_text(bool all) const;  // tab-separated cells, one row per line
  // Extra context-menu entries: label, whether enabled for the current rows, action.
  struct MenuEntry {
    QString label;
    std::function<bool()> enabled;
    std::function<void()> run;
  };
  void add_menu_entry(MenuEntry e) { extra_.push_back(std::move(e)); }
  // Builds the context menu as it would show now (tests read its entries).
  QMenu* build_menu(QWidget* parent);

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  int max_rows_;
  bool clear_all_;
  std::vector<MenuEntry> extra_;
};

// Colours of every list: white and light blue rows, blue selection, lighter blue focus.
void style_list(QAbstractItemView* view);

}  // namespace quilo::gui
