/*
 * Builds the dialog that switches the daily export on or off and keeps its fields in step with
 * what the scheduler reports. The constructor lays out the widgets and ends in show_state, which
 * fills them from the registered task. save passes the fields to the scheduler, then calls
 * show_state again, so the user sees the system's answer and not just their own input. Without a
 * scheduler, the switch and the save button are disabled and the dialog offers a crontab line that
 * follows the time field.
 */
#include "gui/auto_export_dialog.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"

namespace marendo::gui {

namespace {

// Puts a comma and a space between names: {"A", "B"} gives "A, B", and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// The system is held by reference and must stay alive while the dialog is in use. The terminal
// names are the dialog's own list, fixed at opening; save registers exactly these.
AutoExportDialog::AutoExportDialog(AutoExportSystem& system, std::vector<std::string> terminals,
                                   QWidget* parent)
    : QDialog(parent), system_(system), terminals_(std::move(terminals)) {
    setObjectName(QStringLiteral("auto_export_dialog"));
    setWindowTitle(QStringLiteral("ดึงข้อมูลอัตโนมัติ"));
    // Wide enough for the notes to read as sentences, not as a column.
    setMinimumWidth(fontMetrics().averageCharWidth() * 72);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(10);

    auto* when = new QHBoxLayout;
    on_ = new QCheckBox(QStringLiteral("ดึงข้อมูลใหม่อัตโนมัติทุกวัน เวลา"));
    on_->setObjectName(QStringLiteral("auto_export_on"));
    // 02:00 is only the starting value; show_state replaces it when a task is registered.
    time_ = new QTimeEdit(QTime(2, 0));
    time_->setObjectName(QStringLiteral("auto_export_time"));
    time_->setDisplayFormat(QStringLiteral("HH:mm"));
    time_->setFont(qfont(FONT));
    when->addWidget(on_);
    when->addSpacing(6);
    when->addWidget(time_);
    when->addWidget(new QLabel(QStringLiteral("น.")));
    when->addStretch(1);
    rows->addLayout(when);

    terminals_label_ = new QLabel;
    terminals_label_->setObjectName(QStringLiteral("auto_export_terminals"));
    terminals_label_->setWordWrap(true);
    // Plain text, so that a terminal name containing markup is shown as typed.
    terminals_label_->setTextFormat(Qt::PlainText);
    // save shows this same text as its warning when the list is empty.
    terminals_label_->setText(
        terminals_.empty()
            ? QStringLiteral("ยังไม่มีเครื่องที่เปิดใช้ — เพิ่มหรือเปิดใช้เครื่องในแท็บ \"เครื่องสแกน\" ก่อน")
            : QStringLiteral("เครื่องที่จะดึง: ") + qstr(joined(terminals_)));
    rows->addWidget(terminals_label_);

    auto* note = new QLabel(
        QStringLiteral("ดึงเฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด ลงโฟลเดอร์และรูปแบบไฟล์เดียวกับที่ตั้งไว้ในโปรแกรม\n"
                       "ทำงานเฉพาะเมื่อเข้าสู่ระบบไว้ (ไม่ต้องเก็บรหัสผ่าน) — ถ้าปิดเครื่องไว้ตอนถึงเวลา "
                       "จะดึงทันทีที่เปิดเครื่องและเข้าสู่ระบบครั้งถัดไป"));
    note->setWordWrap(true);
    note->setStyleSheet(color_style(NOTE_COLOR));
    rows->addWidget(note);

    state_ = new QLabel;
    state_->setObjectName(QStringLiteral("auto_export_state"));
    state_->setWordWrap(true);
    state_->setTextFormat(Qt::PlainText);
    state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(state_);

    // Without a scheduler the line for cron is all there is to offer.
    crontab_ = new QLineEdit;
    crontab_->setObjectName(QStringLiteral("auto_export_crontab"));
    crontab_->setReadOnly(true);
    crontab_->setFont(qfont(FONT_MONO));
    crontab_->setVisible(system_.scheduler == nullptr);
    rows->addWidget(crontab_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    save_ = new QPushButton(QStringLiteral("บันทึก"));
    save_->setObjectName(QStringLiteral("auto_export_save"));
    set_accent(save_);
    auto* close = new QPushButton(QStringLiteral("ปิด"));
    close->setObjectName(QStringLiteral("auto_export_close"));
    buttons->addWidget(save_);
    buttons->addSpacing(8);
    buttons->addWidget(close);
    rows->addLayout(buttons);
    connect(save_, &QPushButton::clicked, this, &AutoExportDialog::save);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    // Keeps the crontab line in step with the time field. With a scheduler nothing happens here,
    // as a new time counts only once it is saved.
    connect(time_, &QTimeEdit::timeChanged, this, [this] {
        if (system_.scheduler == nullptr) {
            const QTime time = time_->time();
            crontab_->setText(
                qstr(crontab_line({time.hour(), time.minute(), terminals_}, system_.program)));
        }
    });
    // Comes last because it writes to widgets created above.
    show_state();
}

// Overwrites the fields with the system's view, so edits not yet saved can be lost. The time field
// keeps its value when no task is registered.
void AutoExportDialog::show_state() {
    if (system_.scheduler == nullptr) {
        on_->setEnabled(false);
        save_->setEnabled(false);
        state_->setText(
            QStringLiteral("เครื่องนี้ไม่มี systemd — เพิ่มบรรทัดนี้ด้วยคำสั่ง crontab -e เพื่อดึงข้อมูลอัตโนมัติ:"));
        const QTime time = time_->time();
        crontab_->setText(
            qstr(crontab_line({time.hour(), time.minute(), terminals_}, system_.program)));
        // Everything below needs a scheduler.
        return;
    }
    const AutoExportState state = system_.scheduler->state();
    on_->setChecked(state.on);
    if (state.task) time_->setTime(QTime(state.task->plan.hour, state.task->plan.minute));
    QString text;
    const QString where = qstr(system_.scheduler_name);
    // A problem reading the state comes first: the on/off flag is not reported as fact when the
    // query failed.
    if (!state.problem.empty()) {
        text = QStringLiteral("อ่านสถานะจาก %1 ไม่ได้: %2").arg(where, qstr(state.problem));
    } else if (!state.on) {
        text = QStringLiteral("สถานะใน %1: ปิดอยู่").arg(where);
    } else {
        text = QStringLiteral("สถานะใน %1: เปิดอยู่").arg(where);
        if (!state.next_run.empty()) text += QStringLiteral(" — ครั้งถัดไป ") + qstr(state.next_run);
        // At most one hint is added, and a task that calls another exporter takes precedence over
        // one with other terminals. The lists are compared in order, so {"A", "B"} and {"B", "A"}
        // count as different. Saving settles either case, because it registers this program's plan
        // anew.
        if (state.task && !state.task->exporter.empty() &&
            state.task->exporter != system_.program.exporter)
            text += QStringLiteral("\nงานที่ตั้งไว้เรียกโปรแกรมที่ %1 — กด \"บันทึก\" เพื่อให้ใช้โปรแกรมนี้")
                        .arg(qstr(state.task->exporter));
        else if (state.task && state.task->plan.terminals != terminals_)
            text += QStringLiteral("\nตั้งไว้กับเครื่อง: %1 — กด \"บันทึก\" เพื่อใช้เครื่องที่เลือกตอนนี้")
                        .arg(qstr(joined(state.task->plan.terminals)));
    }
    state_->setText(text);
}

void AutoExportDialog::save() {
    // The button is disabled in this case, but save is public and can be called directly.
    if (system_.scheduler == nullptr) return;
    try {
        if (on_->isChecked()) {
            // Only switching on needs terminals; a task can still be removed when none is enabled.
            if (terminals_.empty()) {
                dialogs::warning(this, terminals_label_->text());
                return;
            }
            const QTime time = time_->time();
            system_.scheduler->turn_on({time.hour(), time.minute(), terminals_}, system_.now());
        } else {
            system_.scheduler->turn_off();
        }
    } catch (const AutoExportError& error) {
        // The fields go back to what the system reports, and saved is not emitted. Exceptions of
        // other types pass on to the caller.
        dialogs::error(this, qstr(error.what()));
        show_state();
        return;
    }
    // The state is read again before the signal goes out, so the dialog is already up to date when
    // listeners such as the panel's refresh run.
    show_state();
    Q_EMIT saved();
}

}  // namespace marendo::gui
