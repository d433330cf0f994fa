#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "marendo/core/device_form.hpp"
#include "marendo/core/hikvision.hpp"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace marendo::gui {

class ConnectionTester;

// The modal editor of one terminal, for adding (no device) and editing alike.
// The caller runs exec() and then reads `result`.
class DeviceDialog final : public QDialog {
    Q_OBJECT

public:
    DeviceDialog(QWidget* parent, const std::optional<Device>& device);

    // The record of the fields, or nothing after the warning box.
    std::optional<Device> _build_device();
    // Starts a connection test with the typed values; its box shows when it
    // ends. Changes nothing. The dialog stays usable meanwhile and may close.
    void _test();
    // While blocked (a test from the terminals tab runs), the test button is
    // disabled and starts nothing.
    void set_test_blocked(bool blocked);
    // Names the terminal may not take (the other terminals'); a confirmed
    // name among them is refused with a warning.
    void set_taken_names(std::vector<std::string> names) { taken_names_ = std::move(names); }
    // Stores the record and closes, or stays open after a warning.
    void _accept();
    // What a test found: a refused certificate with its details and the
    // button that trusts it; nothing shown otherwise. The test's own step,
    // open for pictures of the dialog.
    void show_certificate(const ConnectionCheck& check);

    // The record confirmed with "ตกลง"; nothing until then and after a cancel.
    std::optional<Device> result;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The values as currently typed.
    DeviceFields fields() const;
    // The record of the fields, the name checked against the taken ones or
    // not; nothing after the warning box.
    std::optional<Device> build_checked(bool check_name);
    void update_test_button();
    // The certificate shown is trusted for this terminal, and tested again.
    void trust_certificate();

    QLineEdit* name_entry_ = nullptr;
    QLineEdit* host_entry_ = nullptr;
    QLineEdit* port_entry_ = nullptr;
    QLineEdit* username_entry_ = nullptr;
    QLineEdit* password_entry_ = nullptr;
    QCheckBox* use_https_check_ = nullptr;
    QCheckBox* enabled_check_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QLabel* test_status_ = nullptr;
    QLabel* certificate_details_ = nullptr;
    QPushButton* trust_button_ = nullptr;
    // The certificate the last test was shown, and the one trusted (the
    // terminal's, or the clerk's choice in this dialog).
    std::optional<PeerCertificate> shown_certificate_;
    std::string trusted_sha256_, trusted_key_;
    QPushButton* ok_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    ConnectionTester* tester_ = nullptr;
    bool test_blocked_ = false;
    std::vector<std::string> taken_names_;
};

}  // namespace marendo::gui
