#pragma once

#include <filesystem>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace marendo::gui {

// "ประวัติ": the past runs of the export ledger, and a search for an
// employee's events over some days with the file each went to, so that
// "was my 14 November punch sent?" is one search. It only reads the ledger.
class HistoryDialog final : public QDialog {
    Q_OBJECT

public:
    HistoryDialog(std::filesystem::path ledger, QWidget* parent = nullptr);

    // Reads the past runs again (a run may have ended meanwhile).
    void show_runs();
    // Searches for the employee and days typed; what is wrong with them is
    // said under the fields.
    void search();

private:
    void build_search();
    void build_runs();
    // The line under the search, red for a fault.
    void show_found(const QString& text, bool fault);

    std::filesystem::path ledger_;
    QLineEdit* employee_ = nullptr;
    QLineEdit* from_ = nullptr;
    QLineEdit* to_ = nullptr;
    QPushButton* search_ = nullptr;
    QLabel* found_ = nullptr;
    QTreeWidget* events_ = nullptr;
    QLabel* notice_ = nullptr;
    QTreeWidget* runs_ = nullptr;
};

}  // namespace marendo::gui
