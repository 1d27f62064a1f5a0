/*
 * Builds a two-column tree of grouped values, each identified by an integer key stored on column
 * 0. Every change passes through edit: typed text, a combo box pick or a direct call. edit asks
 * the commit callback, then either keeps the text as accepted or puts back the last accepted text
 * and shows the refusal in a balloon. The reverting_ flag keeps the grid's own setText and
 * setFlags calls from being taken as user edits.
 */
#include "gui/settings_grid.h"

#include <QComboBox>
#include <QKeyEvent>

#include "gui/list_views.h"

namespace quilo::gui {

namespace {
// Role holding the key that edit and the help callback receive; group and item keys share it but
// live in separate maps.
constexpr int kKeyRole = Qt::UserRole + 1;
}

SettingsGrid::SettingsGrid(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(2);
  setHeaderLabels({QStringLiteral("Variable"), QStringLiteral("Value")});
  setColumnWidth(0, 110);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::SelectedClicked);
  connect(this, &QTreeWidget::itemChanged, this, &SettingsGrid::on_changed);
}

QTreeWidgetItem* SettingsGrid::add_group(const QString& name, int key) {
  auto* g = new QTreeWidgetItem(this, {name});
  g->setData(0, kKeyRole, key);
  g->setFirstColumnSpanned(true);
  QFont f = g->font(0);
  f.setBold(true);
  g->setFont(0, f);
  groups_[key] = g;
  g->setExpanded(true);
  return g;
}

QTreeWidgetItem* SettingsGrid::add_item(QTreeWidgetItem* group, const QString& name, int key, const QString& text) {
  // setFlags raises itemChanged, so the guard stops item creation from counting as an edit. The
  // starting text becomes the first accepted value used for reverts.
  reverting_ = true;
  auto* it = new QTreeWidgetItem(group, {name, text});
  it->setData(0, kKeyRole, key);
  it->setFlags(it->flags() | Qt::ItemIsEditable);
  reverting_ = false;
  items_[key] = it;
  accepted_[it] = text;
  return it;
}

QComboBox* SettingsGrid::add_choice(QTreeWidgetItem* group, const QString& name, int key, const QStringList& choices,
                                    const QString& current) {
  auto* it = add_item(group, name, key, current);
  // The cell itself is read-only; the combo box is its editor, and its picks go through edit like
  // typed text.
  it->setFlags(it->flags() & ~Qt::ItemIsEditable);
  auto* box = new QComboBox(this);
  box->addItems(choices);
  box->setCurrentText(current);
  setItemWidget(it, 1, box);
  connect(box, &QComboBox::currentTextChanged, this, [this, key](const QString& t) { edit(key, t); });
  return box;
}

QTreeWidgetItem* SettingsGrid::item(int key) const {
  auto i = items_.find(key);
  return i == items_.end() ? nullptr : i->second;
}
QTreeWidgetItem* SettingsGrid::group(int key) const {
  auto i = groups_.find(key);
  return i == groups_.end() ? nullptr : i->second;
}

void SettingsGrid::set_group_enabled(int key, bool on) {
  auto* g = group(key);
  if (!g) return;
  g->setDisabled(!on);
  g->setExpanded(on);
  // Combo boxes are widgets of their own, so they are switched together with their group here.
  for (int i = 0; i < g->childCount(); ++i)
    if (QWidget* w = itemWidget(g->child(i), 1)) w->setEnabled(on);
}

bool SettingsGrid::group_enabled(int key) const {
  auto* g = group(key);
  return g && !g->isDisabled();
}

bool SettingsGrid::edit(int key, const QString& text) {
  auto* it = item(key);
  // A disabled item refuses without a balloon; with no commit callback every text is accepted.
  if (!it || it->isDisabled()) return false;
  QString refusal = commit_ ? commit_(key, text) : QString();
  reverting_ = true;
  if (refusal.isEmpty()) {
    accepted_[it] = text;
    it->setText(1, text);
  } else {
    it->setText(1, accepted_[it]);
    show_balloon(QString(), refusal, this);
  }
  reverting_ = false;
  return refusal.isEmpty();
}

void SettingsGrid::on_changed(QTreeWidgetItem* it, int column) {
  if (reverting_ || column != 1) return;
  // Column 0 holds names and is ignored; typed text is trimmed, so " 69 " is committed as "69".
  edit(it->data(0, kKeyRole).toInt(), it->text(1).trimmed());
}

void SettingsGrid::keyPressEvent(QKeyEvent* e) {
  // F1 shows the help text for the current row's key, which may be a group key, and is not passed
  // on.
  if (e->key() == Qt::Key_F1 && help_ && currentItem()) {
    show_balloon(QString(), help_(currentItem()->data(0, kKeyRole).toInt()), this);
    return;
  }
  QTreeWidget::keyPressEvent(e);
}

}  // namespace quilo::gui
