/*
 * Lets the clerk edit one terminal's record, try it against the device and confirm it. The widgets
 * hold the typed values, while the trusted certificate lives in two strings beside them; fields()
 * joins both for testing and for saving, so a test uses exactly what would be stored. Tests run in
 * the ConnectionTester, whose busy signal drives the button and the status line, and whose
 * callback shows the outcome. A refused certificate can be trusted in place, which starts another
 * test. Nothing leaves the dialog until _accept has built a valid record and put it in `result`.
 */
#include "gui/device_dialog.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>

#include "gui/connection_tester.hpp"
#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"

namespace marendo::gui {

namespace {

// Counted in average character widths of the dialog's font, so the entries scale with the font.
constexpr int ENTRY_CHARS = 30;

// The grid's own vertical spacing is zero, so each gap is a fixed-height spacer in a row of its
// own, across both columns. That allows a different height at each place.
void add_gap(QGridLayout* grid, int row, int height) {
    grid->addItem(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0, 1,
                  2);
}

// Enter belongs to the dialog, never to whichever button has the focus.
QPushButton* plain_button(const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(object_name));
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

}  // namespace

DeviceDialog::DeviceDialog(QWidget* parent, const std::optional<Device>& device) : QDialog(parent) {
    setObjectName(QStringLiteral("device_dialog"));
    setWindowTitle(QStringLiteral("ข้อมูลเครื่องสแกน"));
    setWindowModality(Qt::ApplicationModal);
    setModal(true);

    const QFont font = qfont(FONT);
    const int entry_width = QFontMetrics(font).averageCharWidth() * ENTRY_CHARS;

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(0);
    // Keeps the dialog at its layout's size hint, so it grows and shrinks by itself as the status
    // line and certificate details appear and vanish. The user cannot resize it.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setColumnStretch(1, 1);

    auto entry = [&](const char* object_name) {
        auto* edit = new QLineEdit;
        edit->setObjectName(QLatin1String(object_name));
        edit->setFont(font);
        edit->setMinimumWidth(entry_width);
        return edit;
    };
    name_entry_ = entry("name_entry");
    host_entry_ = entry("host_entry");
    port_entry_ = entry("port_entry");
    username_entry_ = entry("username_entry");
    password_entry_ = entry("password_entry");
    password_entry_->setEchoMode(QLineEdit::Password);
    password_entry_->setStyleSheet(
        QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    const std::pair<const char*, QLineEdit*> rows[] = {
        {"ชื่อเครื่อง", name_entry_},       {"IP Address", host_entry_},   {"Port", port_entry_},
        {"User Name", username_entry_}, {"Password", password_entry_},
    };
    // Each entry takes two grid rows, a gap and then the label with its field. Five entries fill
    // rows 0 to 9, the closing gap is row 10, and the check boxes land in rows 11 and 12. Rows
    // below follow from the counter, so an inserted row moves them along.
    int row = 0;
    for (const auto& [text, edit] : rows) {
        add_gap(grid, row, row == 0 ? 4 : 8);
        ++row;
        auto* label = new QLabel(QString::fromUtf8(text));
        // objectName() returns a copy, so the replacement leaves the field's own name alone:
        // "host_entry" gives the label "host_label".
        label->setObjectName(
            edit->objectName().replace(QStringLiteral("_entry"), QStringLiteral("_label")));
        label->setFont(font);
        label->setBuddy(edit);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(edit, row, 1);
        ++row;
    }
    add_gap(grid, row++, 4);

    use_https_check_ = new QCheckBox(QStringLiteral("ใช้ HTTPS"));
    use_https_check_->setObjectName(QStringLiteral("use_https_check"));
    grid->addWidget(use_https_check_, row++, 1, Qt::AlignLeft);
    enabled_check_ = new QCheckBox(QStringLiteral("เปิดใช้งานเครื่องนี้"));
    enabled_check_->setObjectName(QStringLiteral("enabled_check"));
    grid->addWidget(enabled_check_, row++, 1, Qt::AlignLeft);
    // While a test waits (up to its time-out), what it is waiting for.
    test_status_ = new QLabel;
    test_status_->setObjectName(QStringLiteral("test_status"));
    test_status_->setTextFormat(Qt::PlainText);
    test_status_->setWordWrap(true);
    test_status_->setStyleSheet(color_style(NOTE_COLOR));
    // Hidden from the start; update_test_button shows it only while a test runs.
    test_status_->setVisible(false);
    grid->addWidget(test_status_, row++, 0, 1, 2);
    // A certificate the system does not trust, shown by the test until the
    // clerk trusts it or tests again.
    certificate_details_ = new QLabel;
    certificate_details_->setObjectName(QStringLiteral("certificate_details"));
    certificate_details_->setTextFormat(Qt::PlainText);
    certificate_details_->setWordWrap(true);
    certificate_details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    certificate_details_->setStyleSheet(color_style(ERROR_COLOR));
    certificate_details_->setVisible(false);
    grid->addWidget(certificate_details_, row++, 0, 1, 2);
    trust_button_ = plain_button(qstr(TRUST_CERTIFICATE), "trust_certificate_button");
    trust_button_->setVisible(false);
    grid->addWidget(trust_button_, row++, 0, 1, 2, Qt::AlignLeft);
    add_gap(grid, row++, 14);

    test_button_ = plain_button(QStringLiteral("ทดสอบเชื่อมต่อ"), "test_button");
    ok_button_ = plain_button(QStringLiteral("ตกลง"), "ok_button");
    cancel_button_ = plain_button(QStringLiteral("ยกเลิก"), "cancel_button");
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->addStretch(1);
    buttons->addSpacing(4);
    buttons->addWidget(test_button_);
    buttons->addSpacing(8);
    buttons->addWidget(ok_button_);
    buttons->addSpacing(4);
    buttons->addWidget(cancel_button_);
    grid->addLayout(buttons, row, 0, 1, 2);

    // Must exist before anything can reach update_test_button or _test, as both use it unchecked.
    // Being a child of the dialog, it is destroyed along with it.
    tester_ = new ConnectionTester(this);
    connect(tester_, &ConnectionTester::busy_changed, this, &DeviceDialog::update_test_button);
    connect(test_button_, &QPushButton::clicked, this, &DeviceDialog::_test);
    connect(ok_button_, &QPushButton::clicked, this, &DeviceDialog::_accept);
    connect(cancel_button_, &QPushButton::clicked, this, &DeviceDialog::reject);
    connect(trust_button_, &QPushButton::clicked, this, &DeviceDialog::trust_certificate);

    // Without a device the form starts from the values of a default Device, so adding and editing
    // share one path.
    const DeviceFields start = DeviceFields::of(device.value_or(Device{}));
    // No widget shows these two, so they are kept here and added again in fields(). Otherwise
    // editing just the name would drop the certificate already trusted.
    trusted_sha256_ = start.certificate_sha256;
    trusted_key_ = start.certificate_key;
    name_entry_->setText(qstr(start.name));
    host_entry_->setText(qstr(start.host));
    port_entry_->setText(qstr(start.port));
    username_entry_->setText(qstr(start.username));
    password_entry_->setText(qstr(start.password));
    // Set before the toggled signal is connected, so loading a record cannot rewrite its stored
    // port.
    use_https_check_->setChecked(start.use_https);
    enabled_check_->setChecked(start.enabled);
    // The scheme's usual port follows the box; a port of the clerk's own stays.
    connect(use_https_check_, &QCheckBox::toggled, this, [this](bool https) {
        port_entry_->setText(qstr(port_for_https(utf8(port_entry_->text()), https)));
    });
    // A new terminal's name is a stand-in: typing replaces it.
    if (!device) {
        name_entry_->setFocus(Qt::OtherFocusReason);
        name_entry_->selectAll();
    }

    // Computes the layout now, so adjustSize works with the real sizes before the dialog is first
    // shown.
    grid->activate();
    adjustSize();
    // Opens 60 pixels right of and below the parent's top left corner, leaving part of the parent
    // in view.
    if (parent != nullptr) move(parent->mapToGlobal(QPoint(0, 0)) + QPoint(60, 60));
}

DeviceFields DeviceDialog::fields() const {
    DeviceFields typed;
    typed.name = utf8(name_entry_->text());
    typed.host = utf8(host_entry_->text());
    typed.port = utf8(port_entry_->text());
    typed.username = utf8(username_entry_->text());
    typed.password = utf8(password_entry_->text());
    typed.use_https = use_https_check_->isChecked();
    typed.enabled = enabled_check_->isChecked();
    // Both trust values travel with the typed ones, so a test after trusting a certificate already
    // uses it.
    typed.certificate_sha256 = trusted_sha256_;
    typed.certificate_key = trusted_key_;
    return typed;
}

std::optional<Device> DeviceDialog::_build_device() {
    return build_checked(true);
}

std::optional<Device> DeviceDialog::build_checked(bool check_name) {
    // The name matters only for the record kept: a test may use any.
    DeviceBuild built = check_name ? build_device(fields(), taken_names_) : build_device(fields());
    // The builder returns either a device or the text of a warning. The box is shown here, so
    // callers only have to stop when they get nothing.
    if (!built.device) {
        dialogs::warning(this, qstr(built.warning));
        return std::nullopt;
    }
    return std::move(built.device);
}

void DeviceDialog::_test() {
    // The disabled button is not enough as a guard, because this method is public and
    // trust_certificate calls it too.
    if (tester_->busy() || test_blocked_) return;
    const std::optional<Device> device = build_checked(false);
    if (!device) return;
    // Only the text is set here. The line becomes visible when the tester reports that it is busy,
    // and it names the host and port as they were at the start, even if the fields are edited
    // meanwhile.
    test_status_->setText(QStringLiteral("กำลังทดสอบเชื่อมต่อ %1:%2 … รอได้ถึง %3 วินาที")
                              .arg(qstr(device->host))
                              .arg(device->port)
                              .arg(DIALOG_TEST_TIMEOUT));
    // The box is shown by the tester, which goes with this dialog: a dialog
    // closed during the test shows nothing afterwards.
    show_certificate(ConnectionCheck{});
    // If no thread can be created, the callback runs before start() returns; otherwise it comes
    // later from the tester's timer. In both cases the tester is no longer busy by then, so the
    // outcome may lead straight to a new test.
    tester_->start(*device, DIALOG_TEST_TIMEOUT, [this](const ConnectionCheck& check) {
        // A certificate to decide on is shown in the dialog, beside its button.
        show_certificate(check);
        // One of three outcomes: success opens an information box, a refused certificate opens
        // none since the dialog already shows it, and any other failure opens an error box.
        if (check.ok)
            dialogs::information(this, qstr(dialog_test_success(check.info)));
        else if (!check.certificate)
            dialogs::error(this, qstr(dialog_test_failure(check.error)));
    });
}

void DeviceDialog::show_certificate(const ConnectionCheck& check) {
    // A successful check clears the certificate even if it carries one, so the trust button is
    // offered only after a failure. Passing an empty check hides the details, which is how _test
    // clears an old result before it starts.
    shown_certificate_ = check.ok ? std::nullopt : check.certificate;
    certificate_details_->setText(shown_certificate_ ? qstr(certificate_text(check)) : QString());
    certificate_details_->setVisible(shown_certificate_.has_value());
    trust_button_->setVisible(shown_certificate_.has_value());
}

void DeviceDialog::trust_certificate() {
    if (!shown_certificate_) return;
    // Both values must be copied before _test runs, because it clears shown_certificate_. The
    // choice stays within this dialog until _accept, so cancelling drops it.
    trusted_sha256_ = shown_certificate_->fingerprint;
    trusted_key_ = shown_certificate_->key_pin;
    _test();
}

// The block is separate from the tester's own busy state; lifting it does not enable the button
// while a test of this dialog still runs.
void DeviceDialog::set_test_blocked(bool blocked) {
    test_blocked_ = blocked;
    update_test_button();
}

void DeviceDialog::update_test_button() {
    // Reads the current state instead of the signal's argument, so it serves both callers. The
    // tester changes its state before it emits busy_changed, so busy() is already up to date here.
    test_button_->setEnabled(!test_blocked_ && !tester_->busy());
    test_status_->setVisible(tester_->busy());
}

void DeviceDialog::_accept() {
    std::optional<Device> device = _build_device();
    if (!device) return;
    // Stored before accept() ends exec(), so the caller finds the record as soon as exec()
    // returns. After a warning the method has already left, and `result` stays as it was.
    result = std::move(device);
    accept();
}

void DeviceDialog::keyPressEvent(QKeyEvent* event) {
    // The Enter key of the number pad arrives with KeypadModifier set, so that modifier counts as
    // plain.
    const bool plain =
        event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    // QDialog would click the default button on Enter, but no button here is one, so the key is
    // handled directly. It confirms from any field, through the same checks as the OK button.
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        _accept();
        return;
    }
    // Cancels without touching `result`, just like the cancel button.
    if (plain && event->key() == Qt::Key_Escape) {
        event->accept();
        reject();
        return;
    }
    // Everything else, including Enter or Escape with Shift or Ctrl, gets QDialog's normal
    // treatment.
    QDialog::keyPressEvent(event);
}

}  // namespace marendo::gui
