/*
 * Drives the main window as a scripted player, using only its widgets and synthetic mouse and key
 * events. A 100 ms timer polls the window. Once the game is ready and the join button is enabled,
 * it records the current edition and waits for the window to repaint. It then saves a picture and
 * either switches to the next planned edition through the settings page or types the nickname and
 * presses join. m_busy holds polling off while a step is in flight, and only the settings step
 * clears it.
 */
#include "app/autoplay.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "core/edition.h"
#include "launch/optionsfile.h"
#include "ui/customlabel.h"
#include "ui/mainwindow.h"
#include "ui/settingspanel.h"

namespace {
// The interval between checks of the window's state.
constexpr int kPollMs = 100;
// Long enough for the page's pictures and fades to settle before a picture.
constexpr int kSettleMs = 400;

void say(const QString &line)
{
    // The output is flushed at once, so each step shows up even while stdout is piped.
    std::printf("kestrin-launcher: %s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

void click(QWidget *widget)
{
    // The press position is in the widget's own coordinates, and the global one is derived from
    // it.
    const QPoint centre = widget->rect().center();
    const QPoint global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // The release reports no held buttons, since the left button is no longer down.
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
    // The pointer moves on, so the button does not keep its hover look.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
}

void type(QLineEdit *field, const QString &text)
{
    field->setFocus();
    // Selecting everything first lets the single Backspace erase whatever text was already in the
    // field.
    field->selectAll();
    QKeyEvent erase(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(field, &erase);
    for (const QChar c : text) {
        // The key code is 0, so each character arrives only as event text.
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &key);
    }
}

QString editionOf(MainWindow *window)
{
    // An absent "velora" option counts as true.
    return Edition::fromVeloraOption(window->options().getBool(QStringLiteral("velora"), true)).name;
}

class Autoplay final : public QObject
{
public:
    // The window is the parent, so this object is deleted with it, and no one else keeps a
    // pointer.
    Autoplay(MainWindow *window, AutoplayPlan plan) : QObject(window), m_window(window), m_plan(std::move(plan))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start(kPollMs);
    }

private:
    void save(const QString &name)
    {
        // With no directory set, nothing is saved and nothing is printed.
        if (m_plan.shotDir.isEmpty())
            return;
        QDir().mkpath(m_plan.shotDir);
        const QString path = m_plan.shotDir + QLatin1Char('/') + name;
        say(m_window->grab().save(path, "PNG") ? QStringLiteral("saved ") + path
                                               : QStringLiteral("could not save ") + path);
    }

    void poll()
    {
        if (m_busy)
            return;
        const QString left = m_window->findChild<CustomLabel *>(QStringLiteral("leftProgressText"))->labelText();
        // Part-way through a download, so the picture shows a moving bar.
        const QString percent = m_window->findChild<QLabel *>(QStringLiteral("percentLabel"))->text();
        // m_syncShot limits this picture to the first poll that matches, even if later downloads
        // match too.
        if (!m_syncShot && left.startsWith(QStringLiteral("Скачивание")) && percent != QLatin1String("0%") &&
            percent != QLatin1String("100%")) {
            m_syncShot = true;
            save(QStringLiteral("sync.png"));
        }
        auto *joinButton = m_window->findChild<QPushButton *>(QStringLiteral("btnJoinGame"));
        // Until the game is ready, each poll may still take the sync picture, but nothing else
        // happens.
        if (!m_window->isGameReady() || !joinButton->isEnabled())
            return;
        const QString edition = editionOf(m_window);
        say(QStringLiteral("%1 (%2)").arg(left, edition));
        // Recording the edition here means remaining() leaves it out from now on. For example,
        // with a plan of "velora,classic", velora ready gives ["classic"], which triggers a
        // switch, and classic ready gives [], which triggers join.
        m_done << edition;
        // Later ticks return early until switchEdition's delayed step clears this flag.
        m_busy = true;
        // One step at a time, each after the window has drawn the last one.
        QTimer::singleShot(kSettleMs, this, [this, edition] {
            save(QStringLiteral("ready-%1.png").arg(edition));
            // An edition that is ready but not in the plan still leads to a switch. With a plan of
            // "classic" alone, a ready velora switches to classic.
            const QStringList next = remaining();
            if (next.isEmpty())
                join();
            else
                switchEdition(next.first());
        });
    }

    // Keeps the plan's order, so the first entry returned is the next edition to switch to.
    QStringList remaining() const
    {
        QStringList left;
        for (const QString &edition : m_plan.editions) {
            if (!m_done.contains(edition))
                left << edition;
        }
        return left;
    }

    void switchEdition(const QString &edition)
    {
        say(QStringLiteral("settings: switching to ") + edition);
        click(m_window->findChild<QPushButton *>(QStringLiteral("settingsBtnTrigger")));
        // The delay gives the settings page time to open before its widgets are looked up.
        QTimer::singleShot(kSettleMs, this, [this] {
            auto *panel = m_window->findChild<SettingsPanel *>();
            if (!panel) {
                say(QStringLiteral("no settings page"));
                // Without the page the run cannot go on, so the application ends with status 1.
                QCoreApplication::exit(1);
                return;
            }
            // Clicking the row's label toggles the edition option.
            click(panel->rowLabel(QStringLiteral("velora")));
            save(QStringLiteral("settings.png"));
            click(panel->findChild<QPushButton *>(QStringLiteral("btnSave")));
            // Polling resumes and waits for the other edition to become ready.
            m_busy = false;
        });
    }

    void join()
    {
        type(m_window->findChild<QLineEdit *>(QStringLiteral("nicknameField")), m_plan.nickname);
        say(QStringLiteral("pressing ИГРАТЬ as ") + m_plan.nickname);
        // The timer stops before the click, so no further poll runs after joining.
        m_timer.stop();
        click(m_window->findChild<QPushButton *>(QStringLiteral("btnJoinGame")));
    }

    MainWindow *m_window;
    AutoplayPlan m_plan;
    QTimer m_timer;
    QStringList m_done;
    bool m_syncShot = false;
    bool m_busy = false;
};
} // namespace

AutoplayPlan autoplayPlanFromEnvironment()
{
    AutoplayPlan plan;
    plan.nickname = qEnvironmentVariable("KESTRIN_AUTOPLAY_NICKNAME");
    // An unset variable gives the velora edition's name. Empty items are dropped, so
    // "velora,,classic" yields two editions.
    plan.editions = qEnvironmentVariable("KESTRIN_AUTOPLAY_EDITIONS", Edition::velora().name)
                        .split(QLatin1Char(','), Qt::SkipEmptyParts);
    plan.shotDir = qEnvironmentVariable("KESTRIN_AUTOPLAY_SHOTS");
    return plan;
}

void startAutoplay(MainWindow *window, const AutoplayPlan &plan)
{
    // The object is owned by the window through its parent, so the pointer is not kept.
    new Autoplay(window, plan);
}
