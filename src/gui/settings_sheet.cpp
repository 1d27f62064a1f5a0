/*
 * Builds the settings dialog as a tab sheet with one page per service: HTTP, FTP, TFTP, DHCP, DNS,
 * SNTP and SYSLOG. Each page is entered in page_list_ with its title, its widget, a load closure
 * and a store closure. The load closure fills the controls from the working copies g_ and d_. The
 * store closure checks the controls and commits them, or returns the control and message of the
 * first refusal. Leaving a tab runs the store of the page being left and snaps back on a refusal.
 * OK does the same for the visible page, then emits store only if the working copies differ from
 * the originals g0_ and d0_. The service boxes of all pages share one rule: at least one of them
 * stays checked.
 */
#include "gui/settings_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstring>

#include "records/boot_manager_strings.h"
#include "records/dhcp_validators.h"
#include "gui/balloon.h"
#include "gui/settings_grid.h"
#include "gui/settings_rules.h"

namespace quilo::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
// Trims blanks at both ends before converting, so the checks see text without leading or trailing
// whitespace. FTP passwords are the one field read without it.
std::string ss(const QString& s) { return s.trimmed().toStdString(); }

using Result = std::pair<QWidget*, QString>;
// A null widget means the page was accepted. The text is then an optional warning, which
// leave_page shows at the tab bar.
Result ok(QString warning = QString()) { return {nullptr, warning}; }
// The widget is the control the refusal balloon is anchored at and that gets the focus.
Result refused(QWidget* w, const std::string& m) { return {w, qs(m)}; }

// A page's form with named controls (the setting each one edits).
struct Form {
  // Parented to the sheet so that Qt deletes it with the dialog; the form layout is installed on
  // it.
  QWidget* page;
  QFormLayout* form;
  explicit Form(QWidget* parent) : page(new QWidget(parent)), form(new QFormLayout(page)) {}
  // The object name is the setting's name. The DHCP store uses it to find, by name, the control a
  // refusal belongs to.
  QLineEdit* edit(const char* name, const QString& label) {
    auto* e = new QLineEdit(page);
    e->setObjectName(QLatin1String(name));
    form->addRow(label, e);
    return e;
  }
  QCheckBox* check(const char* name, const QString& label) {
    auto* c = new QCheckBox(label, page);
    c->setObjectName(QLatin1String(name));
    form->addRow(c);
    return c;
  }
  // A line edit with a Browse button on one row. The chosen folder replaces the text.
  QLineEdit* directory(const char* name, const QString& label, const QString& chooser_title) {
    auto* row = new QWidget(page);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* e = new QLineEdit(row);
    e->setObjectName(QLatin1String(name));
    auto* b = new QPushButton(QStringLiteral("&Browse"), row);
    h->addWidget(e, 1);
    h->addWidget(b);
    form->addRow(label, row);
    // The edit is the connection's context, so the lambda never runs after the edit is gone. The
    // chooser opens at the current text, and a cancelled chooser returns an empty string, which
    // leaves the text as it was.
    QObject::connect(b, &QPushButton::clicked, e, [e, chooser_title] {
      QString d = QFileDialog::getExistingDirectory(e, chooser_title, e->text());
      if (!d.isEmpty()) e->setText(d);
    });
    return e;
  }
  // The bind box and its address drop-down.
  std::pair<QCheckBox*, QComboBox*> bind(const char* name, const QString& service, const QStringList& addresses) {
    auto* row = new QWidget(page);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* c = new QCheckBox(QStringLiteral("Bind %1 to this address  ->").arg(service), row);
    // The box gets name plus "_bind" and the combo gets the bare setting name, so a lookup by the
    // setting's name finds the combo.
    c->setObjectName(QLatin1String(name) + QStringLiteral("_bind"));
    auto* combo = new QComboBox(row);
    combo->setObjectName(QLatin1String(name));
    // Editable, so an address that is not in the offered list can still be typed.
    combo->setEditable(true);
    combo->addItems(addresses);
    h->addWidget(c);
    h->addWidget(combo, 1);
    form->addRow(row);
    // Only a real change of the box emits toggled. For that reason load_bind also sets the combo's
    // enabled state itself.
    QObject::connect(c, &QCheckBox::toggled, combo, &QWidget::setEnabled);
    return {c, combo};
  }
};

// An empty stored address (first byte NUL) means not bound: the box is unchecked and the combo
// disabled, and the empty text is still shown.
void load_bind(QCheckBox* c, QComboBox* combo, const char* value) {
  c->setChecked(value[0] != 0);
  combo->setCurrentText(QString::fromLatin1(value));
  combo->setEnabled(value[0] != 0);
}
template <size_t N>
void store_bind(QCheckBox* c, QComboBox* combo, char (&field)[N]) {
  set_field(field, c->isChecked() ? ss(combo->currentText()).substr(0, 15) : std::string());
}

// Enables every control of a page but its service boxes by whether any of them is checked.
void enable_page(QWidget* page, const std::vector<QCheckBox*>& boxes) {
  // The page is on when any of the given boxes is checked.
  bool on = false;
  for (auto* b : boxes) on = on || b->isChecked();
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (std::find(boxes.begin(), boxes.end(), w) != boxes.end()) continue;
    // Direct children of the page are switched whatever their kind, including the form's row
    // labels. Labels nested inside row widgets are left as they are.
    if (w->parentWidget() == page || qobject_cast<QLabel*>(w) == nullptr) w->setEnabled(on);
  }
  // The service boxes always end enabled, so a switched-off service can be switched back on.
  for (auto* b : boxes) b->setEnabled(true);
}

// For example 1024 and 2048 give "1024:2048", the colon form that the pool checks accept.
QString pool_text(int32_t low, int32_t high) { return QStringLiteral("%1:%2").arg(low).arg(high); }

}  // namespace

// g0_ and d0_ keep the records as passed in, for OK's comparison. The pages edit only the copies
// g_ and d_.
SettingsSheet::SettingsSheet(const GlobalSettings& g, const dhcp::DhcpSettingsRecord& d, const QStringList& addresses,
                             QWidget* parent)
    : QDialog(parent), g0_(g), g_(g), d0_(d), d_(d), addresses_(addresses) {
  setWindowTitle(QStringLiteral("Quilo Settings"));
  setObjectName(QStringLiteral("settings"));
  auto* box = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  box->addWidget(pages_);
  // The build order fixes the order of page_list_ and of the tabs, and the help topic table relies
  // on that order.
  build_http();
  build_ftp();
  build_tftp();
  build_dhcp();
  // DNS and SNTP pages carry only a service box and a bind address, each tied to its own field of
  // g_.
  build_bind_only(QStringLiteral("DNS"), "DNS Server", kBitDns, g_.DNS_LocalIP);
  build_bind_only(QStringLiteral("SNTP"), "SNTP server", kBitSntp, g_.SNTP_LocalIP);
  build_syslog();
  // Tabs are added only after every page is built, so tab index and page_list_ index always agree.
  for (auto& p : page_list_) pages_->addTab(p.widget, p.title);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
  box->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { press_ok(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this, buttons] {
    // The seven topics are in build order, so the current page index picks its anchor, e.g. 3
    // gives "DHCP".
    static const char* topics[] = {"HTTP", "FTP", "TFTP", "DHCP", "DNS", "SNTP", "SYSLOG"};
    const QString topic = QStringLiteral("Settings.html#") + QLatin1String(topics[current_ % 7]);
    const QString file = QStringLiteral(QUILO_SOURCE_HELP_DIR "/Settings.html");
    const QString installed = QStringLiteral(QUILO_HELP_DIR "/Settings.html");
    // The installed help file is preferred over the copy in the source tree; if neither exists the
    // balloon is shown and nothing is opened.
    const QString found = QFile::exists(installed) ? installed : QFile::exists(file) ? file : QString();
    if (found.isEmpty()) {
      show_balloon(QStringLiteral("Error:"), QStringLiteral("Quilo couldn't find \"Quilo.chm\""), buttons);
      return;
    }
    // "Settings.html" is 13 characters long, so mid(13) leaves the fragment, e.g. "#FTP", which is
    // appended to the file URL.
    QProcess::startDetached(QStringLiteral("xdg-open"), {QStringLiteral("file://") + found + topic.mid(13)});
  });
  connect(pages_, &QTabWidget::currentChanged, this, &SettingsSheet::on_tab_changed);
  // Every page is loaded once here, which also sets each page's enabled state. A page is loaded
  // again each time its tab is entered.
  for (auto& p : page_list_) p.load();
  resize(580, 760);
}

QStringList SettingsSheet::page_titles() const {
  QStringList t;
  for (int i = 0; i < pages_->count(); ++i) t << pages_->tabText(i);
  return t;
}

// The "bit" property records which bit of QUILO_Services the box stands for.
QCheckBox* SettingsSheet::service_box(QWidget* page, const QString& label, uint32_t bit) {
  auto* c = new QCheckBox(label, page);
  c->setObjectName(label);
  c->setProperty("bit", bit);
  service_boxes_.push_back(c);
  // The rule covers the boxes of every page. Unchecking the last checked one checks it again, and
  // that second toggled(true) returns at once. The DHCP page blocks signals where it must swap its
  // two boxes.
  connect(c, &QCheckBox::toggled, this, [this, c](bool on) {
    if (on) return;
    for (auto* b : service_boxes_)
      if (b->isChecked()) return;
    c->setChecked(true);
    show_balloon(QString(), QString::fromLatin1(kAtLeastOneService), c);
  });
  return c;
}

// Changing the index emits currentChanged, so the page being left is stored and may refuse to be
// left.
void SettingsSheet::show_page(int index) { pages_->setCurrentIndex(index); }

// An index outside page_list_ has no page to store, so leaving it always succeeds.
bool SettingsSheet::leave_page() {
  if (current_ < 0 || current_ >= static_cast<int>(page_list_.size())) return true;
  // A non-null widget is a refusal. It is shown at that control and the control gets the focus,
  // and the switch is refused.
  auto [w, message] = page_list_[static_cast<size_t>(current_)].store();
  if (w) {
    show_balloon(QString(), message, w);
    w->setFocus();
    return false;
  }
  if (!message.isEmpty()) show_balloon(QStringLiteral("Warning"), message, pages_->tabBar());
  return true;
}

// Setting the index back to current_ emits currentChanged again. switching_ makes that nested call
// return, so the page is not stored twice.
void SettingsSheet::on_tab_changed(int index) {
  if (switching_) return;
  if (!leave_page()) {
    switching_ = true;
    pages_->setCurrentIndex(current_);
    switching_ = false;
    return;
  }
  // The old page is stored before current_ moves. The new page is then loaded, so it shows what
  // earlier stores committed to g_ and d_.
  current_ = index;
  page_list_[static_cast<size_t>(index)].load();
}

// The visible page is stored first, so a refusal keeps the dialog open.
bool SettingsSheet::press_ok() {
  if (!leave_page()) return false;
  // The records are compared byte for byte. set_field writes zeros after each text, so a text
  // stored again unchanged leaves the bytes as they were.
  const bool changed = std::memcmp(&g_, &g0_, sizeof g_) != 0 || std::memcmp(&d_, &d0_, sizeof d_) != 0;
  // Listeners get the records only when something changed; the dialog is accepted either way.
  if (changed) Q_EMIT store(g_, d_);
  accept();
  return true;
}

void SettingsSheet::build_http() {
  Form f(this);
  auto* up = service_box(f.page, QStringLiteral("HTTP Server"), kBitHttp);
  f.form->addRow(up);
  auto [bind, addr] = f.bind("HTTP_LocalIP", QStringLiteral("HTTP"), addresses_);
  auto* port = f.edit("HTTP_Port", QStringLiteral("Http port"));
  auto* page = f.edit("HTTP_DefaultPage", QStringLiteral("Default Page"));
  auto* browse = f.check("HTTP_AllowFileBrowsing", QStringLiteral("Allow File Browsing"));
  auto* trunc = f.check("HTTP_TruncateGETFileName64", QStringLiteral("Truncate GET File Names longer than 64 char"));
  auto* root = f.directory("HTTP_RootDir", QStringLiteral("Root directory"), QStringLiteral("Looking for: HTTP Server root directory"));
  QWidget* w = f.page;
  // Every toggle of the service box applies the enabled state to the whole page again.
  connect(up, &QCheckBox::toggled, w, [w, up] { enable_page(w, {up}); });
  page_list_.push_back({QStringLiteral("HTTP"), w,
                        [=, this] {
                          up->setChecked(g_.QUILO_Services & kBitHttp);
                          load_bind(bind, addr, g_.HTTP_LocalIP);
                          port->setText(QString::number(g_.HTTP_Port));
                          page->setText(qs(get_field(g_.HTTP_DefaultPage)));
                          browse->setChecked(g_.HTTP_AllowFileBrowsing);
                          trunc->setChecked(g_.HTTP_TruncateGETFileName64);
                          root->setText(qs(get_field(g_.HTTP_RootDir)));
                          enable_page(w, {up});
                        },
                        [=, this]() -> Result {
                          // All checks write into this copy, so a refusal half way leaves g_
                          // untouched. The copy replaces g_ only at the end.
                          GlobalSettings g = g_;
                          g.QUILO_Services = up->isChecked() ? g.QUILO_Services | kBitHttp : g.QUILO_Services & ~kBitHttp;
                          // The parsed port goes straight into the copy; on a refusal the copy is
                          // dropped.
                          if (auto r = check_port(ss(port->text()), &g.HTTP_Port)) return refused(port, *r);
                          // The root must be an existing directory only while the HTTP service is
                          // on. Unlike the FTP and TFTP roots, it is stored without a trailing
                          // backslash.
                          if (auto r = check_directory(ss(root->text()), up->isChecked())) return refused(root, *r);
                          store_bind(bind, addr, g.HTTP_LocalIP);
                          set_field(g.HTTP_DefaultPage, ss(page->text()));
                          g.HTTP_AllowFileBrowsing = browse->isChecked();
                          g.HTTP_TruncateGETFileName64 = trunc->isChecked();
                          set_field(g.HTTP_RootDir, ss(root->text()));
                          g_ = g;
                          return ok();
                        }});
}

void SettingsSheet::build_ftp() {
  Form f(this);
  auto* up = service_box(f.page, QStringLiteral("FTP Server"), kBitFtp);
  f.form->addRow(up);
  auto [bind, addr] = f.bind("FTP_LocalIP", QStringLiteral("FTP"), addresses_);
  auto* port = f.edit("FTP_Port", QStringLiteral("Ftp port"));
  auto* pool = f.edit("FTP_Pool", QStringLiteral("Local ports pool"));
  auto* anon = f.check("FTP_Anonymous", QStringLiteral("Anonymous"));
  auto* anon_root = f.directory("FTP_AnonymousRootDirectory", QStringLiteral("Anonymous root"),
                                QStringLiteral("Looking for: FTP Server Anonymous user root directory"));
  auto* reg_root = f.directory("FTP_RegiteredRootDirectory", QStringLiteral("Registered root"),
                               QStringLiteral("Looking for: FTP Server Registered user root directory"));
  QLineEdit* names[3];
  QLineEdit* passes[3];
  for (int i = 0; i < 3; ++i) {
    names[i] = f.edit(("FTP_Usr" + std::to_string(i + 1) + "Name").c_str(), QStringLiteral("User %1").arg(i + 1));
    passes[i] = f.edit(("FTP_Usr" + std::to_string(i + 1) + "Pass").c_str(), QStringLiteral("Password %1").arg(i + 1));
    passes[i]->setEchoMode(QLineEdit::Password);
  }
  QWidget* w = f.page;
  connect(up, &QCheckBox::toggled, w, [w, up] { enable_page(w, {up}); });
  // Maps a user index and the field kind to one of the six 32-byte arrays of the given record. For
  // example, user index 1 with pass true gives base[3], FTP_Usr2Pass. The pointers are taken fresh
  // from whichever record is passed, g_ or the copy.
  auto user_field = [](GlobalSettings& g, int i, bool pass) -> char* {
    char* base[6] = {g.FTP_Usr1Name, g.FTP_Usr1Pass, g.FTP_Usr2Name, g.FTP_Usr2Pass, g.FTP_Usr3Name, g.FTP_Usr3Pass};
    return base[i * 2 + (pass ? 1 : 0)];
  };
  page_list_.push_back(
      {QStringLiteral("FTP"), w,
       [=, this] {
         up->setChecked(g_.QUILO_Services & kBitFtp);
         load_bind(bind, addr, g_.FTP_LocalIP);
         port->setText(QString::number(g_.FTP_Port));
         pool->setText(pool_text(g_.FTP_LowestDataPort, g_.FTP_HighestDataPort));
         anon->setChecked(g_.FTP_Anonymous);
         anon_root->setText(qs(get_field(g_.FTP_AnonymousRootDirectory)));
         reg_root->setText(qs(get_field(g_.FTP_RegiteredRootDirectory)));
         for (int i = 0; i < 3; ++i) {
           // The length is capped at 32 because a field may fill all its bytes with no terminator.
           names[i]->setText(QString::fromLatin1(user_field(g_, i, false), static_cast<int>(strnlen(user_field(g_, i, false), 32))));
           passes[i]->setText(QString::fromLatin1(user_field(g_, i, true), static_cast<int>(strnlen(user_field(g_, i, true), 32))));
         }
         enable_page(w, {up});
       },
       [=, this]() -> Result {
         GlobalSettings g = g_;
         const bool on = up->isChecked();
         g.QUILO_Services = on ? g.QUILO_Services | kBitFtp : g.QUILO_Services & ~kBitFtp;
         bool any_user = false;
         for (int i = 0; i < 3; ++i) {
           // Each name and each password is checked before anything of that user is copied.
           if (auto r = check_user_field(ss(names[i]->text()), false)) return refused(names[i], *r);
           if (auto r = check_user_field(ss(passes[i]->text()), true)) return refused(passes[i], *r);
           // Names are trimmed. Passwords are taken as typed, so blanks around them are kept.
           std::string n = ss(names[i]->text()), p = passes[i]->text().toStdString();
           // Both fields are zeroed in full before the copy, so no bytes of a longer old value
           // remain.
           std::memset(user_field(g, i, false), 0, 32);
           std::memset(user_field(g, i, true), 0, 32);
           std::memcpy(user_field(g, i, false), n.data(), n.size());
           std::memcpy(user_field(g, i, true), p.data(), p.size());
           // Any non-empty name counts as a registered user.
           any_user = any_user || !n.empty();
         }
         g.FTP_Anonymous = anon->isChecked();
         // The anonymous root must exist only when the service and anonymous access are both on.
         // The registered root must exist only when the service is on and some user is named.
         if (auto r = check_directory(ss(anon_root->text()), on && anon->isChecked())) return refused(anon_root, *r);
         if (auto r = check_directory(ss(reg_root->text()), on && any_user)) return refused(reg_root, *r);
         if (auto r = check_port(ss(port->text()), &g.FTP_Port)) return refused(port, *r);
         if (auto r = check_ftp_pool(ss(pool->text()), &g.FTP_LowestDataPort, &g.FTP_HighestDataPort))
           return refused(pool, *r);
         // An enabled service needs anonymous access or at least one named user. The refusal is
         // anchored at the Anonymous box.
         if (on && !anon->isChecked() && !any_user)
           return refused(anon, "Service enabled with Anonymous browsing \ndisabled and registered users not defined");
         store_bind(bind, addr, g.FTP_LocalIP);
         // Both FTP roots are stored with a trailing backslash.
         set_field(g.FTP_AnonymousRootDirectory, with_trailing_backslash(ss(anon_root->text())));
         set_field(g.FTP_RegiteredRootDirectory, with_trailing_backslash(ss(reg_root->text())));
         g_ = g;
         return ok();
       }});
}

void SettingsSheet::build_tftp() {
  Form f(this);
  auto* up = service_box(f.page, QStringLiteral("TFTP Server"), kBitTftp);
  // The TFTP client is also a service box, so it counts toward the at-least-one rule and has its
  // own bit.
  auto* client = service_box(f.page, QStringLiteral("TFTP Client"), kBitTftpClient);
  f.form->addRow(up);
  f.form->addRow(client);
  auto [bind, addr] = f.bind("TFTP_LocalIP", QStringLiteral("TFTP"), addresses_);
  auto* root = f.directory("TFTP_RootDirectory", QStringLiteral("Root directory"), QStringLiteral("Looking for: TFTP Server root directory"));
  auto* sec_row = new QWidget(f.page);
  auto* sec_box = new QHBoxLayout(sec_row);
  sec_box->setContentsMargins(0, 0, 0, 0);
  // The four buttons share one parent row, so Qt makes them exclusive. A button's index is the
  // stored security level.
  QRadioButton* sec[4];
  const char* sec_names[4] = {"None", "Standard", "High", "Read Only"};
  for (int i = 0; i < 4; ++i) {
    sec[i] = new QRadioButton(QLatin1String(sec_names[i]), sec_row);
    sec_box->addWidget(sec[i]);
  }
  f.form->addRow(QStringLiteral("TFTP Security"), sec_row);
  auto* timeout = f.edit("TFTP_Timeout", QStringLiteral("Timeout (seconds)"));
  auto* retrans = f.edit("TFTP_MaxRetransmit", QStringLiteral("Max Retransmit"));
  auto* port = f.edit("TFTP_Port", QStringLiteral("Tftp port"));
  auto* blk = f.edit("TFTP_LimitNegotiatedBlksize", QStringLiteral("Max blocksize (RFC 2348)"));
  auto* win = f.edit("TFTP_LimitNegotiatedWindowsize", QStringLiteral("Max windowsize (RFC 7440)"));
  auto* pool = f.edit("TFTP_Pool", QStringLiteral("Local ports pool"));
  auto* sim_on = f.check("TFTP_ErrorSimulator_on", QStringLiteral("Error Simulator"));
  auto* sim = f.edit("TFTP_ErrorSimulator", QStringLiteral("Rule"));
  auto* unix_names = f.check("TFTP_TranslateUnixFileNames", QStringLiteral("Translate Unix file names"));
  auto* vroot = f.check("TFTP_BackSlashAsVirtualRoot", QStringLiteral("Allow \"\\\" as virtual root"));
  auto* dirtxt = f.check("TFTP_DirTextFile", QStringLiteral("Create \"dir.txt\" files"));
  auto* md5 = f.check("TFTP_MD5File", QStringLiteral("Create md5 files"));
  QWidget* w = f.page;
  connect(up, &QCheckBox::toggled, w, [w, up, client] { enable_page(w, {up, client}); });
  connect(client, &QCheckBox::toggled, w, [w, up, client] { enable_page(w, {up, client}); });
  // clicked fires only on user action, not when load sets the box. Turning the simulator on
  // enables the rule field and shows the test-only warning.
  connect(sim_on, &QCheckBox::clicked, sim, [sim, sim_on](bool on) {
    sim->setEnabled(on);
    if (on) show_balloon(QStringLiteral("Warning"), QStringLiteral("Only for testing !\nTurn this option OFF in production"), sim_on);
  });
  // Timeout, retransmissions and port are also checked when they lose the focus.
  for (QLineEdit* e : {timeout, retrans, port})
    connect(e, &QLineEdit::editingFinished, e, [e] {
      // The parsed value is thrown away here; only the balloon is shown. The value is stored only
      // by the page's store.
      int32_t v;
      if (auto r = check_positive(ss(e->text()), &v)) show_balloon(QString(), qs(*r), e);
    });
  page_list_.push_back(
      {QStringLiteral("TFTP"), w,
       [=, this] {
         up->setChecked(g_.QUILO_Services & kBitTftp);
         client->setChecked(g_.QUILO_Services & kBitTftpClient);
         load_bind(bind, addr, g_.TFTP_LocalIP);
         root->setText(qs(get_field(g_.TFTP_RootDirectory)));
         // A stored level outside 0..3 is clamped for display; for example 7 selects Read Only.
         sec[std::clamp(int{g_.TFTP_SecurityLevel}, 0, 3)]->setChecked(true);
         timeout->setText(QString::number(g_.TFTP_Timeout));
         retrans->setText(QString::number(g_.TFTP_MaxRetransmit));
         port->setText(QString::number(g_.TFTP_Port));
         blk->setText(QString::number(g_.TFTP_LimitNegotiatedBlksize));
         win->setText(QString::number(g_.TFTP_LimitNegotiatedWindowsize));
         pool->setText(pool_text(g_.TFTP_LowestUDPPort, g_.TFTP_HighestUDPPort));
         // The simulator counts as on exactly when a rule text is stored.
         sim_on->setChecked(g_.TFTP_ErrorSimulator[0] != 0);
         sim->setText(qs(get_field(g_.TFTP_ErrorSimulator)));
         unix_names->setChecked(g_.TFTP_TranslateUnixFileNames);
         vroot->setChecked(g_.TFTP_BackSlashAsVirtualRoot);
         dirtxt->setChecked(g_.TFTP_DirTextFile);
         md5->setChecked(g_.TFTP_MD5File);
         enable_page(w, {up, client});
         // Applied after enable_page, which enables every control; the rule field stays on only
         // while the server and the simulator are both on.
         sim->setEnabled(up->isChecked() && sim_on->isChecked());
       },
       [=, this]() -> Result {
         GlobalSettings g = g_;
         // Both TFTP bits are cleared and then set from the two boxes; the bits of all other
         // services are kept.
         uint32_t s = static_cast<uint32_t>(g.QUILO_Services) & ~uint32_t(kBitTftp | kBitTftpClient);
         if (up->isChecked()) s |= kBitTftp;
         if (client->isChecked()) s |= kBitTftpClient;
         g.QUILO_Services = static_cast<int32_t>(s);
         if (auto r = check_directory(ss(root->text()), up->isChecked())) return refused(root, *r);
         // The buttons are exclusive, so at most one of them sets the level. If none is checked,
         // the level stays as it was.
         for (int i = 0; i < 4; ++i)
           if (sec[i]->isChecked()) g.TFTP_SecurityLevel = i;
         if (auto r = check_positive(ss(timeout->text()), &g.TFTP_Timeout)) return refused(timeout, *r);
         if (auto r = check_positive(ss(retrans->text()), &g.TFTP_MaxRetransmit)) return refused(retrans, *r);
         if (auto r = check_positive(ss(port->text()), &g.TFTP_Port)) return refused(port, *r);
         if (auto r = check_blksize(ss(blk->text()), &g.TFTP_LimitNegotiatedBlksize)) return refused(blk, *r);
         if (auto r = check_windowsize(ss(win->text()), &g.TFTP_LimitNegotiatedWindowsize)) return refused(win, *r);
         // An unchecked simulator stores an empty rule, which is how load later reads it as off.
         if (sim_on->isChecked()) {
           if (auto r = check_error_simulator(ss(sim->text()))) return refused(sim, *r);
           set_field(g.TFTP_ErrorSimulator, ss(sim->text()));
         } else {
           set_field(g.TFTP_ErrorSimulator, "");
         }
         // Per the pool rule, "0:0" is accepted here, unlike the FTP pool.
         if (auto r = check_tftp_pool(ss(pool->text()), &g.TFTP_LowestUDPPort, &g.TFTP_HighestUDPPort))
           return refused(pool, *r);
         store_bind(bind, addr, g.TFTP_LocalIP);
         set_field(g.TFTP_RootDirectory, with_trailing_backslash(ss(root->text())));
         g.TFTP_TranslateUnixFileNames = unix_names->isChecked();
         g.TFTP_BackSlashAsVirtualRoot = vroot->isChecked();
         g.TFTP_DirTextFile = dirtxt->isChecked();
         g.TFTP_MD5File = md5->isChecked();
         g_ = g;
         return ok();
       }});
}

void SettingsSheet::build_dhcp() {
  Form f(this);
  auto* dhcp_box = service_box(f.page, QStringLiteral("DHCP Server"), kBitDhcp);
  auto* pdhcp_box = service_box(f.page, QStringLiteral("proxyDHCP"), kBitPdhcp);
  // BINL is a plain box, not a service box, so the at-least-one rule ignores it. Its bit is stored
  // by store_dhcp_page.
  auto* binl_box = new QCheckBox(QStringLiteral("BINL"), f.page);
  binl_box->setObjectName(QStringLiteral("BINL"));
  f.form->addRow(dhcp_box);
  f.form->addRow(pdhcp_box);
  f.form->addRow(binl_box);
  auto [bind, addr] = f.bind("DHCP_LocalIP", QStringLiteral("DHCP"), addresses_);
  auto* next = new QComboBox(f.page);
  next->setObjectName(QStringLiteral("next_server"));
  next->setEditable(true);
  f.form->addRow(QStringLiteral("Next Server"), next);
  auto* ping = f.check("DHCP_PingAddress", QStringLiteral("Ping IP before assignation"));
  auto* persist = f.check("DHCP_PersistantLeases", QStringLiteral("Persistent Leases"));
  auto* statics = f.check("static_leases", QStringLiteral("Static Leases"));
  auto* first = f.edit("pool_first", QStringLiteral("IP Pool 1st addr"));
  auto* size = f.edit("pool_size", QStringLiteral("Pool size"));
  auto* mask = f.edit("mask", QStringLiteral("Subnet Mask"));
  auto* router = f.edit("router", QStringLiteral("Router"));
  auto* dns = f.edit("dns", QStringLiteral("Domain Name Server"));
  auto* domain = f.edit("domain", QStringLiteral("Domain Name"));
  auto* boot = f.edit("boot_file", QStringLiteral("Boot File"));
  auto* macf = new QComboBox(f.page);
  macf->setObjectName(QStringLiteral("mac_filter"));
  macf->addItems({QStringLiteral("off"), QStringLiteral("ignore"), QStringLiteral("accept")});
  f.form->addRow(QStringLiteral("MAC Filter"), macf);
  grid_ = new SettingsGrid(f.page);
  grid_->setObjectName(QStringLiteral("grid"));
  f.form->addRow(grid_);
  // Group key 4 is BINL. Its mode choice uses item key 400, which the commit and help callbacks
  // test for.
  auto* g_binl = grid_->add_group(QStringLiteral("BINL"), 4);
  // An empty stored mode is shown as "1".
  grid_->add_choice(g_binl, QStringLiteral("BM_Mode"), 400, {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")},
                    qs(get_field(d_.bm_mode_text)).isEmpty() ? QStringLiteral("1") : qs(get_field(d_.bm_mode_text)));
  const char* group_names[3] = {"DHCP Options", "Static Leases", "MAC Filter"};
  const int group_keys[3] = {1, 2, 3};
  for (int gi = 0; gi < 3; ++gi) {
    auto* grp = grid_->add_group(QLatin1String(group_names[gi]), group_keys[gi]);
    for (int i = 0; i < 10; ++i) {
      // Item keys are group key times 100 plus the item number. For example, the third static
      // lease is 203, which the commit decodes as group 203/100 = 2 and index 203%100-1 = 2.
      const char* text = gi == 0 ? d_.options[i].text : gi == 1 ? d_.static_leases[i].text : d_.mac_filters[i].text;
      const size_t cap = gi == 0 ? sizeof d_.options[i].text : sizeof d_.static_leases[i].text;
      // The text is read with strnlen so that a text filling its whole field is not read past its
      // end.
      grid_->add_item(grp, QStringLiteral("  opt_%1").arg(i + 1), group_keys[gi] * 100 + i + 1,
                      QString::fromLatin1(text, static_cast<int>(strnlen(text, cap))));
    }
  }
  // Holds the boot file typed before BINL locked the field, so that unchecking BINL can put it
  // back. It is shared because the lambdas capture it by copy.
  auto saved_boot = std::make_shared<QString>();
  // Key 400 stores the mode. While BINL locks the boot field, that mode's boot file is shown in
  // it. Other keys go to the grid rules. A non-empty return is the refusal the grid shows; an
  // empty one means accepted.
  grid_->set_commit([this, boot](int key, const QString& text) -> QString {
    if (key == 400) {
      std::string file = set_bm_mode(d_, ss(text));
      if (boot->isReadOnly()) boot->setText(qs(file));
      return QString();
    }
    auto r = commit_grid_item(d_, key / 100, key % 100 - 1, ss(text));
    return r ? qs(*r) : QString();
  });
  grid_->set_help([](int key) -> QString {
    // Item keys of 100 and above are reduced to their group, while group keys 1..4 are used as
    // they are. 4 and 400 both fall to the BINL text.
    switch (key / 100 ? key / 100 : key) {
      case 1: return QStringLiteral("DHCP Options group \nIt holds instances of additional DHCP options \nreturned to DHCP clients.");
      case 2: return QStringLiteral("Static Leases group \nIt holds instances of pairs MAC | IP addresses \nfor MAC based fixed IP offerings.");
      case 3: return QStringLiteral("MAC Filter group \nIt holds the MAC address list used \nby the MAC based service policy.");
      default: return QStringLiteral("BINL Parameters group \nIt holds the BINL parameters used \nby Quilo.");
    }
  });
  QWidget* w = f.page;
  // Everything but the three boxes and the labels follows "DHCP or proxy on". The lease fields
  // need full DHCP without proxy, and so does the static-lease group, which also needs its box.
  // The MAC group needs a filter mode above off and no list file (list_mode 0). The BINL group
  // needs the BINL box.
  auto refresh = [=, this] {
    const bool dh = dhcp_box->isChecked(), px = pdhcp_box->isChecked();
    for (QWidget* c : w->findChildren<QWidget*>())
      if (c != dhcp_box && c != pdhcp_box && c != binl_box && qobject_cast<QLabel*>(c) == nullptr) c->setEnabled(dh || px);
    for (QWidget* c : std::initializer_list<QWidget*>{statics, ping, persist, first, size, mask, router, dns, domain})
      c->setEnabled(dh && !px);
    grid_->set_group_enabled(1, dh || px);
    grid_->set_group_enabled(3, (dh || px) && macf->currentIndex() > 0 && d_.list_mode == 0);
    grid_->set_group_enabled(2, dh && !px && statics->isChecked());
    grid_->set_group_enabled(4, (dh || px) && binl_box->isChecked());
    macf->setEnabled((dh || px) && d_.list_mode == 0);
  };
  // DHCP and proxyDHCP exclude each other. Unchecking proxy here passes the at-least-one rule,
  // because DHCP is already checked.
  connect(dhcp_box, &QCheckBox::toggled, w, [=](bool on) {
    if (on && pdhcp_box->isChecked()) pdhcp_box->setChecked(false);
    refresh();
  });
  connect(pdhcp_box, &QCheckBox::toggled, w, [=](bool on) {
    if (on && dhcp_box->isChecked()) {
      // proxyDHCP takes DHCP's place; the at-least-one rule must not re-check it.
      QSignalBlocker b(dhcp_box);
      dhcp_box->setChecked(false);
    }
    refresh();
  });
  connect(statics, &QCheckBox::toggled, w, refresh);
  connect(macf, &QComboBox::currentIndexChanged, w, refresh);
  // Runs on user clicks only. Turning BINL on saves the typed boot file, shows the current mode's
  // boot file and locks the field. The TFTP warning reads g_, which shows the TFTP page's box only
  // after that page was last stored.
  connect(binl_box, &QCheckBox::clicked, w, [=, this](bool on) {
    if (on) {
      *saved_boot = boot->text();
      boot->setText(qs(set_bm_mode(d_, get_field(d_.bm_mode_text))));
      boot->setReadOnly(true);
      if (!(g_.QUILO_Services & kBitTftp))
        show_balloon(QStringLiteral("Remember:"), QStringLiteral("BINL Add-On requires the\nTFTP Server services \"ON\""), binl_box);
    } else {
      boot->setText(*saved_boot);
      boot->setReadOnly(false);
    }
    refresh();
  });
  // Fields also checked when they lose the focus (an empty field clears its value).
  auto focus_check = [](QLineEdit* e, std::function<std::string(const std::string&)> check) {
    connect(e, &QLineEdit::editingFinished, e, [e, check] {
      std::string t = ss(e->text());
      if (t.empty()) return;
      std::string m = check(t);
      if (!m.empty()) show_balloon(QString(), qs(m), e);
    });
  };
  focus_check(mask, [](const std::string& t) { auto v = dhcp::validate_mask(t); return v ? std::string() : v.message; });
  focus_check(first, [](const std::string& t) { auto v = dhcp::validate_address(t); return v ? std::string() : v.message; });
  focus_check(dns, [](const std::string& t) { auto v = dhcp::validate_address_list(6, t); return v ? std::string() : v.message; });
  focus_check(router, [](const std::string& t) { auto v = dhcp::validate_address_list(3, t); return v ? std::string() : v.message; });
  focus_check(boot, [](const std::string& t) { auto v = dhcp::validate_boot_file(t); return v ? std::string() : v.message; });
  page_list_.push_back(
      {QStringLiteral("DHCP"), w,
       [=, this] {
         // Signals are blocked so that the exclusivity and at-least-one handlers do not fire while
         // the boxes are loaded. If both bits are stored, proxy wins and DHCP is shown off.
         const uint32_t s = static_cast<uint32_t>(g_.QUILO_Services);
         {
           QSignalBlocker b1(dhcp_box), b2(pdhcp_box);
           pdhcp_box->setChecked(s & kBitPdhcp);
           dhcp_box->setChecked((s & kBitDhcp) && !(s & kBitPdhcp));
         }
         binl_box->setChecked(s & kBitBinl);
         load_bind(bind, addr, g_.DHCP_LocalIP);
         // The list is rebuilt on each load: Automatic, None, the stored typed address if it is
         // neither, then "Edit...". The current entry follows d_.next_server: 0 gives None,
         // kNextServerAutomatic gives Automatic, and any other value the typed text.
         next->clear();
         next->addItems({QStringLiteral("Automatic"), QStringLiteral("None")});
         const QString typed = qs(get_field(d_.next_server_text));
         if (!typed.isEmpty() && typed != QLatin1String("Automatic") && typed != QLatin1String("None")) next->addItem(typed);
         next->addItem(QStringLiteral("Edit..."));
         next->setCurrentText(d_.next_server == 0 ? QStringLiteral("None")
                              : d_.next_server == dhcp::kNextServerAutomatic ? QStringLiteral("Automatic") : typed);
         ping->setChecked(g_.DHCP_PingAddress);
         persist->setChecked(g_.DHCP_PersistantLeases);
         statics->setChecked(d_.proc_static_leases);
         first->setText(qs(get_field(d_.pool_text)));
         size->setText(QString::number(d_.pool_size));
         mask->setText(qs(get_field(d_.mask_text)));
         router->setText(qs(get_field(d_.router_text)));
         dns->setText(qs(get_field(d_.dns_text)));
         domain->setText(qs(get_field(d_.domain_name)));
         boot->setText(qs(get_field(d_.boot_file_text)));
         boot->setReadOnly(binl_box->isChecked());
         while (macf->count() > 3) macf->removeItem(3);
         // A list file replaces the filter mode: list_mode 1 shows "wl.def" and any other non-zero
         // value "bl.def", as a fourth entry that is selected.
         if (d_.list_mode) {
           macf->addItem(d_.list_mode == 1 ? QStringLiteral("wl.def") : QStringLiteral("bl.def"));
           macf->setCurrentIndex(3);
         } else {
           // A stored filter mode outside 0..2 is clamped, e.g. 5 shows "accept".
           macf->setCurrentIndex(std::clamp(int{d_.proc_mac_filter}, 0, 2));
         }
         refresh();
       },
       [=, this]() -> Result {
         // The page is handed over as plain text and flags. store_dhcp_page checks it and writes
         // d_ and g_ directly, and writes nothing when it refuses.
         DhcpPageInput in;
         in.dhcp = dhcp_box->isChecked();
         in.pdhcp = pdhcp_box->isChecked();
         in.binl = binl_box->isChecked();
         in.next_server = ss(next->currentText());
         in.bind = bind->isChecked();
         in.bind_address = ss(addr->currentText());
         in.ping = ping->isChecked();
         in.persistent = persist->isChecked();
         in.static_leases = statics->isChecked();
         in.pool_first = ss(first->text());
         in.pool_size = ss(size->text());
         in.mask = ss(mask->text());
         in.dns = ss(dns->text());
         in.router = ss(router->text());
         in.boot_file = ss(boot->text());
         in.domain = ss(domain->text());
         // While a list file is in use, the combo shows the list entry at index 3, so the stored
         // filter mode is passed on unchanged.
         in.mac_filter = d_.list_mode ? d_.proc_mac_filter : macf->currentIndex();
         auto r = store_dhcp_page(in, d_, g_);
         if (r.accepted) return ok(qs(r.message));
         // The refusal names its control by object name, e.g. "mask". If no control has that name,
         // the balloon goes to the pool size field.
         QWidget* at = w->findChild<QWidget*>(qs(r.field));
         return refused(at ? at : static_cast<QWidget*>(size), r.message);
       }});
}

void SettingsSheet::build_bind_only(const QString& title, const char* box_label, uint32_t bit, char* local_ip) {
  Form f(this);
  auto* up = service_box(f.page, QLatin1String(box_label), bit);
  f.form->addRow(up);
  auto [bind, addr] = f.bind((title + QStringLiteral("_LocalIP")).toLatin1().constData(), title, addresses_);
  QWidget* w = f.page;
  // The field's offset in g_ is kept instead of the pointer. Both closures rebuild the address
  // from g_ through their captured this.
  const size_t offset = static_cast<size_t>(local_ip - reinterpret_cast<char*>(&g_));
  connect(up, &QCheckBox::toggled, w, [w, up] { enable_page(w, {up}); });
  page_list_.push_back({title, w,
                        [=, this] {
                          up->setChecked(g_.QUILO_Services & bit);
                          load_bind(bind, addr, reinterpret_cast<char*>(&g_) + offset);
                          enable_page(w, {up});
                        },
                        [=, this]() -> Result {
                          // Nothing on this page can be refused, so the store writes g_ directly
                          // without a copy.
                          g_.QUILO_Services = up->isChecked() ? g_.QUILO_Services | static_cast<int32_t>(bit)
                                                              : g_.QUILO_Services & ~static_cast<int32_t>(bit);
                          // The bind field is treated as 16 bytes; store_bind writes at most 15
                          // characters and a terminator.
                          char(&field)[16] = *reinterpret_cast<char(*)[16]>(reinterpret_cast<char*>(&g_) + offset);
                          store_bind(bind, addr, field);
                          return ok();
                        }});
}

void SettingsSheet::build_syslog() {
  Form f(this);
  auto* up = service_box(f.page, QStringLiteral("SYSLOG Server"), kBitSyslog);
  f.form->addRow(up);
  auto [bind, addr] = f.bind("SYS_LOGLocalIP", QStringLiteral("SYSLOG"), addresses_);
  auto* pipe = f.check("SYSLOG_ForwardLogToPipe", QStringLiteral("Forward msg to pipe QuiloSyslog"));
  auto* save = f.check("SYSLOG_SaveLogToFile_on", QStringLiteral("Save msg to file"));
  auto* file = f.edit("SYSLOG_SaveLogToFile", QStringLiteral("Log file"));
  QWidget* w = f.page;
  connect(up, &QCheckBox::toggled, w, [w, up] { enable_page(w, {up}); });
  page_list_.push_back({QStringLiteral("SYSLOG"), w,
                        [=, this] {
                          up->setChecked(g_.QUILO_Services & kBitSyslog);
                          load_bind(bind, addr, g_.SYS_LOGLocalIP);
                          pipe->setChecked(g_.SYSLOG_ForwardLogToPipe);
                          // Saving to a file counts as on exactly when a file name is stored.
                          save->setChecked(g_.SYSLOG_SaveLogToFile[0] != 0);
                          file->setText(qs(get_field(g_.SYSLOG_SaveLogToFile)));
                          enable_page(w, {up});
                        },
                        [=, this]() -> Result {
                          // Nothing here can be refused either, so g_ is written directly.
                          g_.QUILO_Services = up->isChecked() ? g_.QUILO_Services | kBitSyslog : g_.QUILO_Services & ~kBitSyslog;
                          store_bind(bind, addr, g_.SYS_LOGLocalIP);
                          g_.SYSLOG_ForwardLogToPipe = pipe->isChecked();
                          // An unchecked box stores an empty file name. The checkbox has no field
                          // of its own: it lives only in whether the name is empty.
                          set_field(g_.SYSLOG_SaveLogToFile, save->isChecked() ? ss(file->text()) : std::string());
                          return ok();
                        }});
}

}  // namespace quilo::gui
