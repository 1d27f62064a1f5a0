/*
 * Builds a non-modal about dialog and returns at once; the dialog frees itself when closed, OK
 * accepts and closes it, and the extra button opens the product's web site in the desktop's
 * default browser.
 */
#include "gui/about_dialog.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quilo::gui {

void show_about(QWidget* parent) {
  auto* d = new QDialog(parent);
  // The dialog is shown with show(), not exec(), so nothing else owns it; without this attribute
  // every opening would leave one dialog behind.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setObjectName(QStringLiteral("about"));
  d->setWindowTitle(QStringLiteral("About Quilo"));
  auto* box = new QVBoxLayout(d);
  box->addWidget(new QLabel(QStringLiteral("<b>Quilo v3.2.0</b> (build " __DATE__ ")"), d));
  box->addWidget(new QLabel(QStringLiteral("Network-boot and file server, by the Quilo developers"), d));
  auto* text = new QPlainTextEdit(d);
  text->setReadOnly(true);
  text->setPlainText(QStringLiteral(
      "DHCP/proxyDHCP, TFTP, HTTP, FTP, NFS, DNS, SNTP and SYSLOG services with a console.\n"
      "Use it only on networks you are allowed to serve."));
  box->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, d);
  QPushButton* web = buttons->addButton(QStringLiteral("Web Site"), QDialogButtonBox::ActionRole);
  QObject::connect(web, &QPushButton::clicked, d,
                   [] { QDesktopServices::openUrl(QUrl(QStringLiteral("https://quilo.invalid/"))); });
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  box->addWidget(buttons);
  d->resize(420, 240);
  d->show();
}

}  // namespace quilo::gui
