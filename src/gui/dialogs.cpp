/*
 * Shows message boxes, questions and folder choosers, choosing one of three routes on each call.
 * An active Script comes first: the call is recorded and answered from the script's queues or
 * defaults. Failing that, a headless platform gets a fixed answer without any window, and
 * otherwise the real Qt dialog runs. Script and the free functions share active_script, which the
 * script's constructor sets and its destructor clears.
 */
#include "gui/dialogs.hpp"

#include <iostream>
#include <stdexcept>

#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "gui/qt_text.hpp"

namespace marendo::gui::dialogs {

namespace {

// Not owned: it points at the Script that is alive, or is null.
Script* active_script = nullptr;

// Outside a script on a platform nobody can see: say it on standard error.
void to_stderr(Kind kind, const QString& title, const QString& text) {
    std::cerr << "[" << kind_name(kind) << "] " << utf8(title) << ": " << utf8(text) << std::endl;
}

}  // namespace

// Needs an active script, as it uses the pointer unchecked; callers test it first. It stands
// outside the unnamed namespace because Script's friend declaration names a function of the
// enclosing one.
void record(Kind kind, QWidget* parent, const QString& title, const QString& text) {
    Shown shown;
    shown.kind = kind;
    shown.title = title;
    shown.text = text;
    shown.parent = parent;
    shown.parent_at_show = parent;
    active_script->shown_.push_back(std::move(shown));
}

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::information:
            return "information";
        case Kind::warning:
            return "warning";
        case Kind::error:
            return "error";
        case Kind::question:
            return "question";
        case Kind::choose_folder:
            return "choose_folder";
        case Kind::open_folder:
            return "open_folder";
    }
    // Reached only by a value that is none of the enumerators, since each of them returns above.
    return "?";
}

bool headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

Script::Script() {
    // Thrown before the pointer is touched. The destructor does not run for an object whose
    // constructor threw, so the first script stays active.
    if (active_script != nullptr) throw std::logic_error("dialogs::Script is already active");
    active_script = this;
}

Script::~Script() {
    active_script = nullptr;
}

Script* Script::current() {
    return active_script;
}

void Script::answer_next(bool yes) {
    answers_.push_back(yes);
}
void Script::choose_next(std::optional<QString> folder) {
    // Stored as a pair so that a cancel, (false, ""), stays distinct from a chosen folder whose
    // text is empty.
    folders_.emplace_back(folder.has_value(), folder.value_or(QString()));
}
void Script::set_default_answer(bool yes) {
    default_answer_ = yes;
}
void Script::set_open_folder_result(bool opened) {
    open_folder_result_ = opened;
}

std::optional<Shown> Script::last() const {
    // back() on an empty vector is undefined, hence the check. The record is returned as a copy
    // and outlives a later clear().
    if (shown_.empty()) return std::nullopt;
    return shown_.back();
}

std::vector<Shown> Script::of_kind(Kind kind) const {
    std::vector<Shown> result;
    for (const Shown& shown : shown_)
        if (shown.kind == kind) result.push_back(shown);
    return result;
}

std::unique_ptr<QMessageBox> message_box(Kind kind, QWidget* parent, const QString& title,
                                         const QString& text) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle(title);
    // Text that looks like markup, such as "<b>", is shown literally instead of being interpreted.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    switch (kind) {
        case Kind::warning:
            box->setIcon(QMessageBox::Warning);
            break;
        case Kind::error:
            box->setIcon(QMessageBox::Critical);
            break;
        case Kind::question:
            box->setIcon(QMessageBox::Question);
            break;
        default:
            box->setIcon(QMessageBox::Information);
            break;
    }
    // The texts are set here rather than left to Qt, which has no Thai.
    if (kind == Kind::question) {
        // The buttons must exist before button() can look them up and their texts can be replaced.
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->button(QMessageBox::Yes)->setText(QStringLiteral("ใช่"));
        box->button(QMessageBox::No)->setText(QStringLiteral("ไม่ใช่"));
        // Every question the program asks would destroy or break off something:
        // a hasty Enter must not say yes.
        box->setDefaultButton(QMessageBox::No);
        box->setEscapeButton(QMessageBox::No);
    } else {
        box->setStandardButtons(QMessageBox::Ok);
        box->button(QMessageBox::Ok)->setText(QStringLiteral("ตกลง"));
        box->setDefaultButton(QMessageBox::Ok);
    }
    return box;
}

namespace {

// Runs the box; its parent may delete it meanwhile (it is the box's owner too).
int exec_box(std::unique_ptr<QMessageBox> box) {
    // Becomes null when the box is destroyed while exec() runs, for example along with its parent.
    const QPointer<QMessageBox> alive = box.get();
    const int answer = box->exec();
    // Gives up ownership of a box that is already gone; otherwise the unique_ptr would delete it a
    // second time on return.
    if (alive.isNull()) (void)box.release();
    return answer;
}

void show_message(Kind kind, QWidget* parent, const QString& title, const QString& text) {
    // The script is tested before the platform, so under a script a headless run records messages
    // instead of printing them.
    if (active_script) return record(kind, parent, title, text);
    if (headless()) return to_stderr(kind, title, text);
    exec_box(message_box(kind, parent, title, text));
}

}  // namespace

void information(QWidget* parent, const QString& text, const QString& title) {
    show_message(Kind::information, parent, title, text);
}

void warning(QWidget* parent, const QString& text, const QString& title) {
    show_message(Kind::warning, parent, title, text);
}

void error(QWidget* parent, const QString& text, const QString& title) {
    show_message(Kind::error, parent, title, text);
}

// Each scripted question uses up one queued answer, then the default applies: with only true
// queued and the default left at false, the first call returns true and the second false.
bool ask_yes_no(QWidget* parent, const QString& text, const QString& title) {
    if (active_script) {
        record(Kind::question, parent, title, text);
        auto& answers = active_script->answers_;
        if (answers.empty()) return active_script->default_answer_;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    if (headless()) {
        to_stderr(Kind::question, title, text);
        // Nobody can answer here, so the reply is No, matching the default button of the real box.
        return false;
    }
    return exec_box(message_box(Kind::question, parent, title, text)) == QMessageBox::Yes;
}

std::optional<QString> choose_folder(QWidget* parent, const QString& start_dir,
                                     const QString& title) {
    if (active_script) {
        record(Kind::choose_folder, parent, title, start_dir);
        auto& folders = active_script->folders_;
        if (folders.empty()) return std::nullopt;
        // This copies the pair, so both values remain valid after pop_front() removes the
        // original.
        const auto [chosen, folder] = folders.front();
        folders.pop_front();
        if (!chosen) return std::nullopt;
        return folder;
    }
    if (headless()) return std::nullopt;
    const QString folder = QFileDialog::getExistingDirectory(parent, title, start_dir);
    // Qt reports a cancelled chooser as an empty string, which becomes "nothing" for the caller.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

bool open_folder(const QString& folder) {
    if (active_script) {
        // The call has neither parent nor title, so the record carries just the folder, as its
        // text.
        record(Kind::open_folder, nullptr, {}, folder);
        // Unlike the queued answers this is not used up; it holds until set_open_folder_result
        // changes it.
        return active_script->open_folder_result_;
    }
    if (headless()) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace marendo::gui::dialogs
