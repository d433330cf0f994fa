#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>

#include "marendo/core/connection_check.hpp"
#include "marendo/core/hikvision.hpp"

class QTimer;

namespace marendo::gui {

// Runs one connection test at a time on a thread of its own, so the window
// goes on painting and answering while a terminal keeps it waiting, and
// calls back on the UI thread when the test ends. The busy cursor shows
// meanwhile.
//
// The tester owns nothing the thread uses: destroying it (its window closed)
// drops a test still running without waiting; the thread ends by itself at
// the time-out at the latest.
class ConnectionTester final : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(const ConnectionCheck& check)>;

    explicit ConnectionTester(QObject* parent = nullptr);
    ~ConnectionTester() override;

    // Starts testing `device` with `timeout` seconds per request; `done` runs
    // on the UI thread with the outcome. False, and nothing started, while a
    // test of this tester runs.
    bool start(const Device& device, std::int64_t timeout, Done done);
    bool busy() const { return pending_ != nullptr; }

Q_SIGNALS:
    void busy_changed(bool busy);

private:
    // Takes the outcome once the thread has left it.
    void poll();
    void set_busy_cursor(bool shown);

    std::shared_ptr<const PendingCheck> pending_;
    Done done_;
    QTimer* poll_timer_ = nullptr;
    bool cursor_shown_ = false;
};

}  // namespace marendo::gui
