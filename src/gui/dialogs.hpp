#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

class QMessageBox;

// Every message box, yes/no question, folder chooser and "open folder in the
// file manager" of the program goes through here, so that tests can script the
// answers and read back what was shown instead of waiting for a person.
namespace marendo::gui::dialogs {

inline const QString DEFAULT_TITLE = QStringLiteral("Marendo");

enum class Kind { information, warning, error, question, choose_folder, open_folder };

void information(QWidget* parent, const QString& text, const QString& title = DEFAULT_TITLE);
void warning(QWidget* parent, const QString& text, const QString& title = DEFAULT_TITLE);
void error(QWidget* parent, const QString& text, const QString& title = DEFAULT_TITLE);
// A Yes/No box; true for Yes.
bool ask_yes_no(QWidget* parent, const QString& text, const QString& title = DEFAULT_TITLE);
// The platform's folder chooser starting in `start_dir`; nothing when cancelled.
std::optional<QString> choose_folder(QWidget* parent, const QString& start_dir,
                                     const QString& title = {});
// Shows `folder` in the desktop's file manager; false when the desktop refused.
bool open_folder(const QString& folder);

// The box information, warning, error and ask_yes_no show, not shown yet:
// the text as plain text, the kind's icon, and Thai buttons, "ตกลง" for a
// message, "ใช่" and "ไม่ใช่" (the default, also Escape) for a question.
std::unique_ptr<QMessageBox> message_box(Kind kind, QWidget* parent, const QString& title,
                                         const QString& text);

// True when no person can see a window (offscreen or minimal platform). Outside
// a script the boxes then go to standard error and take their default answer
// rather than wait forever.
bool headless();

// One box, question or chooser as the program asked for it.
struct Shown {
    Kind kind = Kind::information;
    QString title;
    QString text;                       // choose_folder: the start folder; open_folder: the folder
    QPointer<QWidget> parent;           // null when the box had no parent (or it is gone)
    QWidget* parent_at_show = nullptr;  // the raw pointer, for comparison after the parent died
};

// While an object of this class lives, nothing real is shown: every call is
// recorded and answered from the queues below, or by the defaults when they are
// empty (question: No unless set_default_answer(true); chooser: cancelled;
// open_folder: done). Only one may live at a time.
class Script final {
public:
    Script();
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // The answer of the next question (true = Yes).
    void answer_next(bool yes);
    // What the next folder chooser returns; nothing means cancelled.
    void choose_next(std::optional<QString> folder);
    void set_default_answer(bool yes);
    // What open_folder reports back (true = the desktop opened it).
    void set_open_folder_result(bool opened);

    const std::vector<Shown>& shown() const { return shown_; }
    // The last record, or nothing.
    std::optional<Shown> last() const;
    // Records of one kind, in order.
    std::vector<Shown> of_kind(Kind kind) const;
    void clear() { shown_.clear(); }
    std::size_t answers_left() const { return answers_.size(); }
    std::size_t folders_left() const { return folders_.size(); }

    // The active script, or nothing outside tests.
    static Script* current();

private:
    friend void record(Kind, QWidget*, const QString&, const QString&);
    std::vector<Shown> shown_;
    std::deque<bool> answers_;
    std::deque<std::pair<bool, QString>> folders_;  // (chosen, folder)
    bool default_answer_ = false;
    bool open_folder_result_ = true;

    friend bool ask_yes_no(QWidget*, const QString&, const QString&);
    friend std::optional<QString> choose_folder(QWidget*, const QString&, const QString&);
    friend bool open_folder(const QString&);
};

const char* kind_name(Kind kind);

}  // namespace marendo::gui::dialogs
