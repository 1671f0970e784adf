// The launcher's process entry: one instance at a time, fonts, the frameless
// main window, the backend worker, the event loop, and the teardown.

#include <QApplication>
#include <QTimer>

#include <memory>

#include "app/autoplay.h"
#include "app/windowshot.h"
#include "net/systemproxy.h"
#include "platform/singleinstance.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/resources.h"

namespace {
// For scripted runs (the end-to-end test, screenshots): the launcher closes
// itself after this many milliseconds, as if the player had closed it.
void scheduleQuitFromEnvironment()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KESTRIN_QUIT_AFTER_MS", &ok);
    if (ok && ms > 0)
        QTimer::singleShot(ms, qApp, &QCoreApplication::quit);
}
} // namespace

int main(int argc, char *argv[])
{
    auto app = std::make_unique<QApplication>(argc, argv);
    initUiResources();
    scheduleQuitFromEnvironment();
    useSystemProxy();

    // Never released by hand: the name stays taken until the process ends.
    static SingleInstance instance;
    if (instance.anotherInstanceRunning(QStringLiteral("Mutex: Kestrin Launcher"))) {
        MessageDialog::showAndWait(nullptr, MessageDialog::Error, QStringLiteral("Лаунчер уже запущен"),
                                   MessageDialog::OkButton);
        app.reset();
        return 0;
    }

    registerApplicationFonts();

    auto window = std::make_unique<MainWindow>();
    window->setWindowFlags(Qt::FramelessWindowHint);
    window->show();
    window->startLoader();
    const QString shot = qEnvironmentVariable("KESTRIN_SCREENSHOT");
    if (!shot.isEmpty())
        saveWindowWhenReady(window.get(), shot, qEnvironmentVariable("KESTRIN_SCREENSHOT_PAGE"));
    const AutoplayPlan autoplay = autoplayPlanFromEnvironment();
    if (!autoplay.nickname.isEmpty())
        startAutoplay(window.get(), autoplay);

    const int result = QApplication::exec();
    window.reset();
    app.reset();
    return result;
}
