// The balloon message: a pointed tip with a title and a text, shown at a control. Only one
// exists at a time; showing a new one removes the old. The last one shown stays readable
// (title and text) so that a caller can tell what the user was told.
#pragma once

#include <QString>

class QWidget;

namespace quilo::gui {

void show_balloon(const QString& title, const QString& text, QWidget* anchor);
QString last_balloon_title();
QString last_balloon_text();
void clear_last_balloon();

}  // namespace quilo::gui
