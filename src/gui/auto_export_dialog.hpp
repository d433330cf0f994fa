#pragma once

#include <string>
#include <vector>

#include <QDialog>

#include "gui/auto_export_system.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;

namespace marendo::gui {

// "ดึงข้อมูลอัตโนมัติ": on or off, the time of day and the terminals it reads,
// and the task as the system reports it. Saving registers or removes the
// task at once.
class AutoExportDialog final : public QDialog {
    Q_OBJECT

public:
    // `terminals`: the names the nightly export reads (the window's choice).
    AutoExportDialog(AutoExportSystem& system, std::vector<std::string> terminals,
                     QWidget* parent = nullptr);

    // Registers or removes the task as the fields say; a refusal is shown in
    // a box and changes nothing.
    void save();

Q_SIGNALS:
    // The task was registered or removed.
    void saved();

private:
    // Reads the task's state from the system and shows it in the fields.
    void show_state();

    AutoExportSystem& system_;
    std::vector<std::string> terminals_;
    QCheckBox* on_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QLabel* terminals_label_ = nullptr;
    QLabel* state_ = nullptr;
    QLineEdit* crontab_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace marendo::gui
