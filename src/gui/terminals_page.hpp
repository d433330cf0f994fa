#pragma once

#include <optional>

#include <QWidget>

#include "marendo/base/config.hpp"
#include "marendo/core/device_form.hpp"

class QPushButton;
class QTreeWidget;

namespace marendo::gui {

class ConnectionTester;

// The terminals page: the table of terminals and the buttons that add, edit,
// delete, reorder and test them.
//
// It changes the terminal list of the settings it is given and then says so
// with devices_changed(); the window saves the settings and shows the list
// again everywhere, this table included.
class TerminalsPage final : public QWidget {
    Q_OBJECT

public:
    explicit TerminalsPage(AppConfig& config, QWidget* parent = nullptr);

    // The list position of the selected table row, or nothing.
    std::optional<int> _selected_index() const;
    // Opens the editor for a new terminal; appends what it confirms.
    void _add_device();
    // Opens the editor on the selected terminal; replaces it with what it confirms.
    void _edit_device();
    // Removes the selected terminal after a yes.
    void _delete_device();
    // Swaps the selected terminal with its neighbour `offset` places away and
    // keeps it selected.
    void _move_device(int offset);
    // Asks the selected terminal for its identity with the settings' time-out,
    // off the UI thread; its box shows when the answer comes.
    void _test_selected();
    // A connection test started here is running.
    bool testing() const;

    // Fills the table from the settings' terminals, no row selected; a
    // disabled terminal's row is drawn greyed.
    void show_devices();

Q_SIGNALS:
    // The terminal list changed; `origin` says where each terminal stood
    // before, so that choices made elsewhere can follow their terminals.
    void devices_changed(const marendo::DeviceOrigin& origin);
    // A connection test from this page started or ended; a run must not start
    // meanwhile.
    void testing_changed(bool testing);

private:
    // Opens the editor on `device` (nothing: a new one) and returns what it confirmed.
    std::optional<Device> run_editor(std::optional<std::size_t> position);
    // Selects the table row at `index` and shows it.
    void select_row(int index);
    // Edit, delete, test and the moves need a selected row.
    void update_buttons();

    AppConfig& config_;
    QTreeWidget* device_tree_ = nullptr;
    QPushButton* edit_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* up_button_ = nullptr;
    QPushButton* down_button_ = nullptr;
    ConnectionTester* tester_ = nullptr;
};

}  // namespace marendo::gui
