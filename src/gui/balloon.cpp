/*
 * Shows a balloon as an HTML tooltip below the centre of its anchor, and remembers the last title
 * and text even when there is no anchor to show it at.
 */
#include "gui/balloon.h"

#include <QToolTip>
#include <QWidget>

namespace quilo::gui {

namespace {
QString g_title, g_text;
}

void show_balloon(const QString& title, const QString& text, QWidget* anchor) {
  g_title = title;
  g_text = text;
  // Both parts are escaped so markup shows as text; newlines become line breaks.
  QString html = QStringLiteral("<b>%1</b><br>%2").arg(title.toHtmlEscaped(),
                                                       text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
  if (!anchor) return;
  QPoint at = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
  QToolTip::hideText();
  QToolTip::showText(at, html, anchor, QRect(), 10000);
}

QString last_balloon_title() { return g_title; }
QString last_balloon_text() { return g_text; }
void clear_last_balloon() {
  g_title.clear();
  g_text.clear();
}

}  // namespace quilo::gui
