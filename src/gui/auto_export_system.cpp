/*
 * Connects the auto-export controls to the real computer: it runs scheduler commands as child
 * processes, picks the scheduler for the platform and starts the exporter detached from the
 * window. Callers go through make_auto_export_system, which asks a registered factory first and
 * otherwise builds the system from this machine. The scheduler is built on the runner and the
 * program stored in the same struct, so those two are filled in before it. Where no scheduler
 * fits, that pointer stays null and its name stays empty.
 */
#include "gui/auto_export_system.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "gui/qt_text.hpp"

namespace marendo::gui {

namespace {

// schtasks and systemctl take a moment; they never get to hang the window.
constexpr int COMMAND_START_MS = 10000;
// A command that starts but hangs can block its caller for about 50 seconds at worst: 10 to start,
// 30 to finish and 10 after the kill.
constexpr int COMMAND_FINISH_MS = 30000;

class QtProcessRunner final : public CommandRunner {
public:
    CommandResult run(const std::vector<std::string>& arguments) override {
        CommandResult result;
        // With no arguments there is no program to name, so the untouched default result goes
        // back.
        if (arguments.empty()) return result;
        QStringList rest;
        for (std::size_t i = 1; i < arguments.size(); ++i) rest << qstr(arguments[i]);
        QProcess process;
        // Error text joins normal output, so one readAll below picks up both.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(qstr(arguments.front()), rest);
        if (!process.waitForStarted(COMMAND_START_MS)) return result;
        result.started = true;
        if (!process.waitForFinished(COMMAND_FINISH_MS)) {
            // The kill is followed by a second wait because a QProcess should not be destroyed
            // while its child still runs. The result then says started, but carries no output and
            // no exit code from the command.
            process.kill();
            process.waitForFinished(COMMAND_START_MS);
            return result;
        }
        const QByteArray bytes = process.readAll();
        // Console programs answer in the system's code page; UTF-8 where
        // they already speak it (systemctl).
        const QString text = QString::fromUtf8(bytes).contains(QChar::ReplacementCharacter)
                                 ? QString::fromLocal8Bit(bytes)
                                 : QString::fromUtf8(bytes);
        result.output = utf8(text);
        // A crashed process has no meaningful exit code, so it is reported as -1.
        result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }
};

std::function<AutoExportSystem()>& replacement() {
    // Built on first use, so the setter and the maker share one factory whatever the order of
    // static initialisation.
    static std::function<AutoExportSystem()> make;
    return make;
}

}  // namespace

AutoExportSystem system_auto_export() {
    AutoExportSystem system;
    // The runner lives on the heap, so its address stays the same when the struct is moved out to
    // the caller.
    system.runner = std::make_shared<QtProcessRunner>();
    const QString folder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
#ifdef _WIN32
    const QString exporter = folder + QStringLiteral("\\marendo-export.exe");
#else
    const QString exporter = folder + QStringLiteral("/marendo-export");
#endif
    system.program = {utf8(exporter), utf8(folder)};
#ifdef _WIN32
    const QString user = qEnvironmentVariable("USERNAME");
    const QString domain = qEnvironmentVariable("USERDOMAIN");
    system.scheduler =
        windows_task_scheduler(*system.runner, system.program,
                               utf8(domain.isEmpty() ? user : domain + QLatin1Char('\\') + user),
                               std::filesystem::path(QDir::tempPath().toStdWString()));
    system.scheduler_name = "Task Scheduler ของ Windows";
#else
    // Both checks are needed: systemctl can be installed on a machine that was not booted with
    // systemd, and the /run folder shows that systemd is running.
    if (!QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty() &&
        QFileInfo::exists(QStringLiteral("/run/systemd/system"))) {
        system.scheduler = systemd_timer_scheduler(
            *system.runner, system.program,
            systemd_user_unit_dir(std::filesystem::path(utf8(QDir::homePath())),
                                  utf8(qEnvironmentVariable("XDG_CONFIG_HOME"))));
        system.scheduler_name = "systemd";
    }
#endif
    // The program is captured by value, so this function keeps working after the local struct has
    // been moved or destroyed.
    system.start_export = [program = system.program](const std::vector<std::string>& arguments) {
        QStringList list;
        for (const std::string& argument : arguments) list << qstr(argument);
        return QProcess::startDetached(qstr(program.exporter), list, qstr(program.folder));
    };
    return system;
}

void set_auto_export_system(std::function<AutoExportSystem()> make) {
    // Passing an empty function removes the replacement, and later calls build the real system
    // again.
    replacement() = std::move(make);
}

AutoExportSystem make_auto_export_system() {
    return replacement() ? replacement()() : system_auto_export();
}

}  // namespace marendo::gui
