#pragma once

#include <QImage>
#include <QMainWindow>
#include <QPoint>
#include <QString>

#include <memory>

#include "core/edition.h"
#include "core/workerthread.h"
#include "launch/optionsfile.h"
#include "sync/syncthread.h"

namespace Ui {
class MainWindow;
}

class AnimBgButton;
struct Edition;
class CustomLabel;
class NewsList;
class QGraphicsDropShadowEffect;
class SettingsPanel;
class QLabel;
class QThread;
class ServerList;

// The launcher's only top-level window: everything the player sees, the
// progress the workers report, and the counted dimming behind dialogs.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;
    Q_DISABLE_COPY_MOVE(MainWindow)

    // Starts the backend worker; called once, after the window is shown.
    void startLoader();

    // The player chose another edition on the settings page.
    void setEdition(const Edition &edition);
    void requestSyncRestart();
    // The repair may run: the game is ready, or the last run ended without
    // reporting it and nothing runs now.
    bool canRepair() const;
    void setOverlayVisible(bool show);
    void setMainPageVisible(bool visible);

    OptionsFile &options() { return *m_options; }
    QString gameDir(const Edition &edition) const;
    bool isGameReady() const { return gameReady; }
    int overlayDepth() const { return overlayCount; }
    double scaleFactor() const { return m_scale; }
    ServerList *serverList() const { return m_serverList; }
    NewsList *newsList() const { return m_newsList; }

    // A stored nickname reduced to what the nickname field accepts: Latin
    // letters and "_", without underscores at either end.
    static QString cleanNickname(const QString &stored);

public slots:
    void btnExitClick();
    void btnHideClick();
    void btnSettingsClick();
    void btnJoinGameClick(bool checked);
    void serverListLoaded();
    void newsListLoaded();
    // The loader decodes pictures on its own thread, where only images (not
    // pixmaps) may be made.
    void newsImageLoaded(uint idx, const QImage &image);
    void loadFinish();
    void gameStartFinished();
    void syncerFinish(bool ready);
    // How the driver's run ended; every ending but a failed download leaves
    // the game ready.
    void syncerEnded(SyncThread::Outcome outcome);
    void syncerThreadFinished();
    void syncerSetProgressText(const QString &left, const QString &right);
    void syncerSetProgressState(quint64 currentValue, quint64 maxValue);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void applyWindowLayout();
    void createCaptions();
    void restoreNickname();
    bool isInteractive(QWidget *widget) const;
    void setLeftTextLayout(bool running);
    // After a run that failed: tells the player why and offers to run again.
    void offerRetryAfterFailure();
    // Renames the classic client's renderer file to match the vulkan option.
    static void syncRendererFile(const QString &gameDir, bool vulkan);

    // Created and loaded before anything else; the form and every dialog
    // read it.
    std::unique_ptr<OptionsFile> m_options;
    Ui::MainWindow *ui = nullptr;
    bool dragging = false;
    QPoint dragOrigin;
    bool gameReady = false;
    // The edition of the run in progress, and the one the last finished run
    // made ready: join starts that one, whatever the options say meanwhile.
    const Edition *m_runEdition = nullptr;
    const Edition *m_readyEdition = nullptr;
    bool restartPending = false;
    bool syncStarted = false;
    // Numbers the synchronisation runs, so a late notice of an earlier run's
    // thread is told apart from the current one's.
    quint64 m_syncRun = 0;
    // Why the current run could not fetch or use the list (it reported the
    // game ready all the same); empty when it could.
    QString m_listFailure;
    AnimBgButton *m_joinAnimation = nullptr;
    ServerList *m_serverList = nullptr;
    NewsList *m_newsList = nullptr;

    // Workers and their threads; they exist only while a worker runs.
    WorkerThread m_loader;
    WorkerThread m_syncer;

    CustomLabel *m_serversTitle = nullptr;
    CustomLabel *m_newsTitle = nullptr;
    CustomLabel *m_buildTitle = nullptr;
    CustomLabel *m_nicknameTitle = nullptr;
    SettingsPanel *m_settingsPanel = nullptr;
    QLabel *percentLabel = nullptr;
    CustomLabel *m_leftProgressText = nullptr;
    CustomLabel *m_rightProgressText = nullptr;
    bool barRunning = true;
    int lastBarWidth = -1;
    int lastPercent = -1;
    QGraphicsDropShadowEffect *m_progressTextShadow = nullptr;
    int overlayCount = 0;

    QString m_lastLeftText;
    QString m_lastRightText;
    double m_scale = 1.0;
};
