// The settings grid: a two-column tree ("Variable", "Value") of named values in groups, edited
// in place. A commit callback accepts or refuses each edit (a refused edit shows the reason in a
// balloon and puts the old text back); a disabled group is greyed, collapsed and read-only.
#pragma once

#include <QTreeWidget>
#include <functional>
#include <map>

#include "gui/balloon.h"

class QComboBox;

namespace quilo::gui {

class SettingsGrid : public QTreeWidget {
  Q_OBJECT
 public:
  // Returns the refusal message, or an empty string when the text is accepted.
  using CommitFn = std::function<QString(int key, const QString& text)>;
  using HelpFn = std::function<QString(int key)>;

  explicit SettingsGrid(QWidget* parent = nullptr);
  QTreeWidgetItem* add_group(const QString& name, int key);
  QTreeWidgetItem* add_item(QTreeWidgetItem* group, const QString& name, int key, const QString& text);
  // An item whose editor is a drop-down list.
  QComboBox* add_choice(QTreeWidgetItem* group, const QString& name, int key, const QStringList& choices,
                        const QString& current);
  void set_group_enabled(int key, bool on);
  bool group_enabled(int key) const;
  void set_commit(CommitFn f) { commit_ = std::move(f); }
  void set_help(HelpFn f) { help_ = std::move(f); }
  QTreeWidgetItem* item(int key) const;
  QTreeWidgetItem* group(int key) const;
  // Commits text for an item as an edit would; true when accepted.
  bool edit(int key, const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void on_changed(QTreeWidgetItem* item, int column);
  CommitFn commit_;
  HelpFn help_;
  std::map<int, QTreeWidgetItem*> groups_, items_;
  std::map<QTreeWidgetItem*, QString> accepted_;
  bool reverting_ = false;
};

}  // namespace quilo::gui
