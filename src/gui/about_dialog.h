// The about dialog: product and version, the maker, a licence text, OK and "Web Site".
#pragma once

class QWidget;

namespace quilo::gui {
void show_about(QWidget* parent);
}
