#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QThread>

#include <cmath>

#include "backend/loadthread.h"
#include "core/edition.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "launch/gamestarter.h"
#include "platform/clientregistry.h"
#include "platform/shell.h"
#include "sync/syncthread.h"
#include "ui/animbgbutton.h"
#include "ui/builddate.h"
#include "ui/buttonskin.h"
#include "ui/customlabel.h"
#include "ui/betadialog.h"
#include "ui/fonts.h"
#include "ui/messagedialog.h"
#include "ui/newslist.h"
#include "ui/progressbarskin.h"
#include "ui/scaling.h"
#include "ui/serverlist.h"
#include "ui/settingspanel.h"

namespace {
// The scale CustomLabels render at: sizes below are for the 5x image.
constexpr float kTextScale = 5.0f;

const QRect kLeftTextRunning(456, 679, 333, 22);
const QRect kLeftTextFinished(456, 688, 333, 30);
constexpr int kLeftTextRunningPx = 75;
constexpr int kLeftTextFinishedPx = 100;
constexpr int kRightTextPx = 85;

struct Picture
{
    const char *path;
    QRect rect;
    const char *objectName;
};
} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_options(std::make_unique<OptionsFile>())
{
    m_options->load();

    ui = new Ui::MainWindow;
    ui->setupUi(this);
    setCentralWidget(ui->centralWidget);
    setMouseTracking(true);
    ui->centralWidget->setMouseTracking(true);
    applyWindowLayout();

    m_serverList = new ServerList(ui->serverListWidget);
    m_serverList->setObjectName(QStringLiteral("serverList"));
    m_newsList = new NewsList(ui->newsListWidget);
    m_newsList->setObjectName(QStringLiteral("newsList"));

    // The nickname field accepts what the game client accepts.
    ui->nicknameField->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z_]{3,20}")), ui->nicknameField));

    ui->overlayWidget->hide();
    ui->btnJoinGame->setCursor(Qt::PointingHandCursor);
    m_joinAnimation = new AnimBgButton(ui->btnJoinGame);
    m_joinAnimation->setButtonEnabled(false);
    // The picture skin gives the hover look; this one only enables and dims.
    ui->btnJoinGame->removeEventFilter(m_joinAnimation);

    const QFont menuFont(QStringLiteral("Montserrat"), 9, 57);
    const QString web = Endpoints::primaryWebHost();
    const struct
    {
        QPushButton *button;
        QString link;
    } links[] = {
        {ui->forumBtn, web + QStringLiteral("/forum")},
        {ui->donateBtn, web + QStringLiteral("/donate")},
        {ui->helpBtn, web + QStringLiteral("/support")},
    };
    for (const auto &entry : links) {
        entry.button->setFont(menuFont);
        entry.button->setCursor(Qt::PointingHandCursor);
        const QString link = entry.link;
        connect(entry.button, &QPushButton::clicked, this, [link] { (void)shellOpen(link); });
    }
    ui->settingsBtnTrigger->setText(QString());
    ui->settingsBtnTrigger->setCursor(Qt::PointingHandCursor);

    createCaptions();
    restoreNickname();

    connect(ui->btnExitTrigger, &QPushButton::released, this, &MainWindow::btnExitClick);
    connect(ui->btnHideTrigger, &QPushButton::released, this, &MainWindow::btnHideClick);
    connect(ui->settingsBtnTrigger, &QPushButton::released, this, &MainWindow::btnSettingsClick);
    connect(ui->btnJoinGame, &QPushButton::clicked, this, &MainWindow::btnJoinGameClick);

    for (const Edition *edition : Edition::all()) {
        const QString dir = gameDir(*edition);
        if (!QDir(dir).exists())
            QDir().mkpath(dir);
    }

    restartPending = false;
    m_scale = computeScaleFactor();
    applyScale(this, m_scale);
    // Rows and cards arrive later and are sized by the views themselves.
    m_serverList->setScale(m_scale);
    m_newsList->setScale(m_scale);
}

MainWindow::~MainWindow()
{
    stopRequested = true;
    m_loader.reset();
    m_syncer.reset();
    delete m_buildTitle;
    delete m_serversTitle;
    delete m_newsTitle;
    delete m_leftProgressText;
    delete m_rightProgressText;
    // The rows join their status threads here.
    delete m_newsList;
    delete m_serverList;
    delete m_nicknameTitle;
    delete ui;
}

QString MainWindow::gameDir(const Edition &edition) const
{
    return edition.gameDirectory(launcherDir());
}

void MainWindow::applyWindowLayout()
{
    setFixedSize(kDesignWidth, kDesignHeight);

    const Picture pictures[] = {
        {":/images/v2/bg_main.png", QRect(0, 0, 1440, 776), nullptr},
        {":/images/v2/panel_left.png", QRect(0, 0, 308, 776), nullptr},
        {":/images/v2/panel_bottom.png", QRect(308, 648, 1132, 128), nullptr},
        {":/images/v2/logo.png", QRect(27, 34, 254, 72), nullptr},
        {":/images/v2/title.png", QRect(399, 104, 620, 220), nullptr},
        {":/images/v2/news_title.png", QRect(1110, 100, 300, 40), nullptr},
        {":/images/v2/player_card_clean.png", QRect(27, 141, 254, 96), "playerCardPixmap"},
    };
    // Pictures go under the form's widgets, the first one lowest.
    for (auto it = std::rbegin(pictures); it != std::rend(pictures); ++it) {
        auto *label = new QLabel(ui->centralWidget);
        label->setPixmap(QPixmap(QString::fromLatin1(it->path)));
        label->setGeometry(it->rect);
        if (it->objectName)
            label->setObjectName(QString::fromLatin1(it->objectName));
        label->lower();
    }

    skinButton(ui->btnJoinGame, QStringLiteral(":/images/v2/btn_play.png"), 1196, 664, 220, 72, QString(),
               QStringLiteral(":/images/v2/btn_play.png"), 0.85, 25, 0);
    const struct
    {
        QPushButton *button;
        const char *name;
        QRect rect;
    } menu[] = {
        {ui->forumBtn, "menu_forum", QRect(27, 268, 254, 50)},
        {ui->donateBtn, "menu_account", QRect(27, 328, 254, 50)},
        {ui->helpBtn, "menu_support", QRect(27, 388, 254, 50)},
        {ui->settingsBtnTrigger, "menu_settings", QRect(27, 448, 254, 50)},
        {ui->btnHideTrigger, "win_min", QRect(1338, 18, 36, 36)},
        {ui->btnExitTrigger, "win_close", QRect(1384, 18, 36, 36)},
    };
    for (const auto &entry : menu) {
        const QString base = QStringLiteral(":/images/v2/") + QLatin1String(entry.name);
        skinButton(entry.button, base + QStringLiteral(".png"), entry.rect.x(), entry.rect.y(), entry.rect.width(),
                   entry.rect.height(), base + QStringLiteral("_hover.png"), base + QStringLiteral(".png"), 1.0, 0, 0);
    }

    ui->nicknameField->setPlaceholderText(QStringLiteral("Имя_Фамилия"));
    ui->nicknameField->setStyleSheet(
        QStringLiteral("QLineEdit { border: none; background: transparent; color: #FFFFFF; }"));
    ui->nicknameField->setFont(QFont(QStringLiteral("Montserrat"), 11, QFont::Bold));

    for (QWidget *hidden : {static_cast<QWidget *>(ui->serversLabel), static_cast<QWidget *>(ui->newsLabel),
                            static_cast<QWidget *>(ui->buildLabel), static_cast<QWidget *>(ui->nicknameLabel),
                            static_cast<QWidget *>(ui->hrLine1), static_cast<QWidget *>(ui->hrLine2),
                            static_cast<QWidget *>(ui->headerBtnsFrame)})
        hidden->hide();
    const QRect layer = ui->progressBarLayer->geometry();
    ui->progressBarLayer->setGeometry(layer.x(), layer.y(), 0, 10);
    ui->progressBarLayer->hide();
    new ProgressBarSkin(ui->progressBarWidget, ui->progressBarLayer);
}

void MainWindow::createCaptions()
{
    const auto caption = [](QLabel *place, const QFont &font, const QColor &color, const QString &text) {
        place->setText(QString());
        auto *label = new CustomLabel(place, kTextScale);
        label->setAutoRender(false);
        label->setLabelFont(font);
        label->setColor(color);
        label->setLabelText(text);
        label->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setAutoRender(true);
        label->render();
        return label;
    };
    m_serversTitle = caption(ui->serversLabel, montserrat(80, QFont::Bold), Qt::white, QStringLiteral("Сервера"));
    m_newsTitle = caption(ui->newsLabel, montserrat(80, QFont::Bold), Qt::white, QStringLiteral("Новости"));
    m_buildTitle = caption(ui->buildLabel, montserrat(40, QFont::Normal), QColor(255, 255, 255, 75),
                           QStringLiteral("Версия %1 от %2").arg(QLatin1String(kLauncherVersion), buildDateText()));
    m_nicknameTitle = caption(ui->nicknameLabel, montserrat(50, QFont::Bold), Qt::white, QStringLiteral("Ваш никнейм"));

    percentLabel = new QLabel(ui->centralWidget);
    percentLabel->setObjectName(QStringLiteral("percentLabel"));
    percentLabel->setGeometry(351, 688, 100, 32);
    percentLabel->setFont(QFont(QStringLiteral("Montserrat"), 24, 81));
    percentLabel->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
    percentLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    percentLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    percentLabel->setText(QStringLiteral("0%"));

    m_leftProgressText = caption(ui->progressBarState1, montserrat(kLeftTextRunningPx, QFont::Normal), Qt::white,
                                 QStringLiteral("Загрузка списка серверов и новостей..."));
    m_leftProgressText->setObjectName(QStringLiteral("leftProgressText"));
    m_progressTextShadow = new QGraphicsDropShadowEffect(m_leftProgressText);
    m_progressTextShadow->setBlurRadius(2);
    m_progressTextShadow->setColor(QColor(QStringLiteral("#000000")));
    m_progressTextShadow->setOffset(1, 1);
    m_leftProgressText->setGraphicsEffect(m_progressTextShadow);

    m_rightProgressText =
        caption(ui->progressBarState2, montserrat(kRightTextPx, QFont::Normal), QColor(255, 255, 255, 153), QString());
    m_rightProgressText->setObjectName(QStringLiteral("rightProgressText"));

    ui->overlayWidget->raise();
}

QString MainWindow::cleanNickname(const QString &stored)
{
    QString name;
    name.reserve(stored.size());
    for (const QChar c : stored) {
        const ushort u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_')
            name += c;
    }
    while (!name.isEmpty() && name.endsWith(QLatin1Char('_')))
        name.chop(1);
    while (!name.isEmpty() && name.startsWith(QLatin1Char('_')))
        name.remove(0, 1);
    return name.simplified();
}

void MainWindow::restoreNickname()
{
    const QString name = cleanNickname(ClientRegistry::value(QStringLiteral("player_name"), QString()));
    if (!name.isEmpty())
        ui->nicknameField->setText(name);
}

void MainWindow::startLoader()
{
    auto worker = std::make_unique<LoadThread>(m_newsList);
    LoadThread *loader = worker.get();
    // The loader cannot see the views; the rows it announces go straight to
    // the server list, queued into this thread.
    connect(loader, &LoadThread::serverListAdd, m_serverList, &ServerList::addElement);
    QThread *thread = m_loader.adopt(std::move(worker));
    connect(thread, &QThread::started, loader, &LoadThread::start);
    connect(loader, &LoadThread::serverListLoaded, this, &MainWindow::serverListLoaded);
    connect(loader, &LoadThread::newsListLoaded, this, &MainWindow::newsListLoaded);
    connect(loader, &LoadThread::newsImageLoaded, this, &MainWindow::newsImageLoaded);
    connect(loader, &LoadThread::loadFinish, this, &MainWindow::loadFinish);
    connect(loader, &LoadThread::setState, this, &MainWindow::syncerSetProgressText);
    connect(loader, &LoadThread::setProgress, this, &MainWindow::syncerSetProgressState);
    m_loader.start();
}

void MainWindow::btnExitClick()
{
    stopRequested = true;
    hide();
    QCoreApplication::quit();
}

void MainWindow::btnHideClick()
{
    showMinimized();
}

void MainWindow::btnSettingsClick()
{
    if (!m_settingsPanel) {
        m_settingsPanel = new SettingsPanel(ui->centralWidget, this);
        // Made after the window was scaled, so it is scaled on its own.
        applyScale(m_settingsPanel, m_scale);
    }
    m_serverList->collapse();
    dragging = false;
    setMainPageVisible(false);
    m_settingsPanel->open();
    if (ui->overlayWidget->isVisible())
        ui->overlayWidget->raise();
}

void MainWindow::btnJoinGameClick(bool checked)
{
    Q_UNUSED(checked);
    if (!gameReady) {
        MessageDialog::showAndWait(this, MessageDialog::Information,
                                   QStringLiteral("Игра ещё не готова. Пожалуйста, подождите."),
                                   MessageDialog::OkButton);
        return;
    }
    const QString nickname = ui->nicknameField->text();
    if (nickname.size() < 3 || nickname.size() > 20) {
        MessageDialog::showAndWait(this, MessageDialog::Information,
                                   QStringLiteral("Укажите никнейм от 3 до 20 символов"), MessageDialog::OkButton);
        return;
    }
    // A switch the player toggled on the settings page but did not save is
    // not in the options, and an edition chosen since the run finished has
    // not been synchronised: the run's edition is what is on disk.
    const Edition &edition = *m_readyEdition;
    m_serverList->collapse();
    hide();

    // Owned by the window only so that it is freed; the process ends right
    // after the start anyway.
    auto *starter = new GameStarter(this);
    connect(starter, &GameStarter::startFinished, this, &MainWindow::gameStartFinished);
    starter->setGameDir(gameDir(edition));
    starter->setNickname(nickname);
    starter->setHost(m_serverList->currentAddr());
    starter->setPort(QString::number(m_serverList->currentPort()));
    if (edition.keepsPlayerRendererFiles)
        syncRendererFile(gameDir(edition), m_options->getBool(QStringLiteral("vulkan"), false));
    starter->start(edition);
}

void MainWindow::syncRendererFile(const QString &gameDir, bool vulkan)
{
    // The classic client uses the Vulkan renderer exactly when d3d9.dll is
    // present; the file is parked as d3d9.disabled otherwise.
    const QString active = gameDir + QStringLiteral("/d3d9.dll");
    const QString parked = gameDir + QStringLiteral("/d3d9.disabled");
    if (vulkan) {
        if (!QFileInfo::exists(active) && QFileInfo::exists(parked))
            (void)QFile::rename(parked, active);
        return;
    }
    if (QFileInfo::exists(active)) {
        if (QFileInfo::exists(parked))
            (void)QFile::remove(parked);
        (void)QFile::rename(active, parked);
    }
}

void MainWindow::serverListLoaded()
{
    m_serverList->loadCurrent();
}

void MainWindow::newsListLoaded()
{
    m_newsList->buildCards();
    m_newsList->startReveal();
}

void MainWindow::newsImageLoaded(uint idx, const QImage &image)
{
    m_newsList->setNewsImage(idx, image);
}

void MainWindow::loadFinish()
{
    // From here on, whatever the last run still has queued for this window
    // (its texts, its finish, its thread's end) is stale; the edition offer
    // below runs an event loop in which it may arrive.
    const quint64 run = ++m_syncRun;
    syncStarted = true;
    gameReady = false;
    restartPending = false;
    m_listFailure.clear();
    m_joinAnimation->setButtonEnabled(false);

    // The backend worker is done once loading has finished; its thread goes,
    // and with it everything that lived there.
    if (m_loader)
        m_loader.reset();

    const quint32 offerAfter = m_options->getUInt(QStringLiteral("veloraTimeout"), 0);
    if (!m_options->getBool(QStringLiteral("velora"), true) && QDateTime::currentSecsSinceEpoch() > qint64(offerAfter))
        BetaDialog::showAndWait(this);
    const Edition &edition = Edition::fromVeloraOption(m_options->getBool(QStringLiteral("velora"), true));

    m_runEdition = &edition;
    auto driver = std::make_unique<SyncThread>();
    driver->setEdition(edition);
    SyncThread *syncer = driver.get();
    // A run replaced while its thread was ending (a repair or an edition
    // choice right after the game got ready) may still have signals queued
    // here, its finish and its thread's end among them. The run number keeps
    // them from speaking for the run started now.
    connect(syncer, &SyncThread::setProgressText, this, [this, run](const QString &left, const QString &right) {
        if (run == m_syncRun)
            syncerSetProgressText(left, right);
    });
    connect(syncer, &SyncThread::setProgressState, this, [this, run](qulonglong current, qulonglong maximum) {
        if (run == m_syncRun)
            syncerSetProgressState(current, maximum);
    });
    connect(syncer, &SyncThread::ended, this, [this, run](SyncThread::Outcome outcome) {
        if (run == m_syncRun)
            syncerEnded(outcome);
    });
    QThread *thread = m_syncer.adopt(std::move(driver));
    connect(thread, &QThread::started, syncer, &SyncThread::start);
    connect(thread, &QThread::finished, this, [this, run] {
        if (run == m_syncRun)
            syncerThreadFinished();
    });
    m_syncer.start();
}

void MainWindow::gameStartFinished()
{
    btnExitClick();
}

void MainWindow::syncerEnded(SyncThread::Outcome outcome)
{
    switch (outcome) {
    case SyncThread::Outcome::NotRun:
    case SyncThread::Outcome::DownloadFailed:
    case SyncThread::Outcome::StoppedWhileWaiting:
        // Not ready: the driver's last texts say why, and the end of its
        // thread offers to run it again.
        return;
    case SyncThread::Outcome::ListFailed:
        // Still ready, so the copy on disk can be played; the player hears
        // about it when the run is over, because the ready text replaces the
        // driver's at once.
        m_listFailure = SyncThread::listFailedText();
        break;
    case SyncThread::Outcome::ListRefused:
        // The same, with the refusal's own reason, which the driver showed
        // as its last text.
        m_listFailure = m_lastLeftText;
        break;
    case SyncThread::Outcome::UpToDate:
    case SyncThread::Outcome::GameRunning:
    case SyncThread::Outcome::Stopped:
    case SyncThread::Outcome::NoProgress:
        m_listFailure.clear();
        break;
    }
    syncerFinish(true);
}

void MainWindow::syncerFinish(bool ready)
{
    // Only the ready state comes here; anything else must not unlock the
    // join button.
    if (!ready)
        return;
    syncerSetProgressText(QStringLiteral("Готово к игре!"), QString());
    syncerSetProgressState(100, 100);
    gameReady = true;
    m_readyEdition = m_runEdition;
    if (!restartPending)
        m_joinAnimation->setButtonEnabled(true);
}

void MainWindow::syncerThreadFinished()
{
    // finished() is queued here from the thread's last moments; the holder
    // waits for it to end for good before deleting worker and thread.
    m_syncer.reset();
    if (restartPending) {
        loadFinish();
        return;
    }
    offerRetryAfterFailure();
}

void MainWindow::offerRetryAfterFailure()
{
    if (stopRequested)
        return;
    QString reason;
    if (!m_listFailure.isEmpty())
        reason = m_listFailure;
    else if (!gameReady)
        // The run ended without the game ready: a download failed for good,
        // and the driver's last texts say which and why.
        reason = m_lastRightText.isEmpty() ? m_lastLeftText : m_lastLeftText + QLatin1Char('\n') + m_lastRightText;
    else
        return;
    m_listFailure.clear();
    const int answer = MessageDialog::showAndWait(
        this, MessageDialog::Error, reason + QStringLiteral("\n\nПопробовать снова?"), MessageDialog::YesNoButtons);
    if (answer == 1 && !m_syncer)
        loadFinish();
}

void MainWindow::requestSyncRestart()
{
    restartPending = true;
    if (m_syncer.isRunning()) {
        m_syncer.thread()->requestInterruption();
        m_syncer.thread()->quit();
        return;
    }
    // A run that ended without reporting the game ready (a download that
    // failed for good) has no thread left whose end could restart it; the
    // restart happens now, or the player would be left with nothing to do
    // but restart the launcher.
    if (syncStarted && !m_syncer)
        loadFinish();
}

bool MainWindow::canRepair() const
{
    return gameReady || (syncStarted && !m_syncer && !restartPending);
}

void MainWindow::setEdition(const Edition &edition)
{
    if (!syncStarted)
        return;
    m_options->setBool(QStringLiteral("velora"), edition.isVelora());
    // A player who turns the new engine down here is offered it again in
    // three days (259200 s), as after choosing the old version in the offer.
    if (!edition.isVelora())
        m_options->setUInt(QStringLiteral("veloraTimeout"),
                           static_cast<quint32>(QDateTime::currentSecsSinceEpoch() + 259200));
    (void)m_options->save();
    if (restartPending)
        return;
    if (gameReady)
        loadFinish();
    else
        requestSyncRestart();
}

void MainWindow::syncerSetProgressText(const QString &left, const QString &right)
{
    if (left != m_lastLeftText) {
        m_lastLeftText = left;
        // Measured in the large image's font against the image's own width,
        // five times the label's design width: the image is drawn at design
        // size and only shown scaled down, so on a scaled-down window the
        // text still fills the whole label instead of a part of it.
        const QFontMetrics metrics(montserrat(kLeftTextRunningPx, QFont::Normal));
        m_leftProgressText->setLabelText(metrics.elidedText(left, Qt::ElideRight, m_leftProgressText->imageWidth()));
    }
    if (right != m_lastRightText) {
        m_lastRightText = right;
        const QFontMetrics metrics(montserrat(kRightTextPx, QFont::Normal));
        m_rightProgressText->setLabelText(metrics.elidedText(right, Qt::ElideRight, m_rightProgressText->imageWidth()));
    }
}

void MainWindow::syncerSetProgressState(quint64 currentValue, quint64 maxValue)
{
    const double fraction = maxValue == 0 ? 0.0 : std::min(1.0, double(currentValue) / double(maxValue));

    const int barWidth = static_cast<int>(std::floor(ui->progressBarWidget->width() * fraction));
    if (barWidth != lastBarWidth) {
        lastBarWidth = barWidth;
        const QRect layer = ui->progressBarLayer->geometry();
        ui->progressBarLayer->setGeometry(layer.x(), layer.y(), barWidth, layer.height());
        // The fill is painted by the track, which must redraw itself.
        ui->progressBarWidget->update();
    }

    const int percent = static_cast<int>(fraction * 100 + 0.5);
    if (percentLabel && percent != lastPercent) {
        lastPercent = percent;
        percentLabel->setText(QStringLiteral("%1%").arg(percent));
    }

    const bool running = fraction < 1.0;
    if (running != barRunning) {
        barRunning = running;
        ui->progressBarWidget->setVisible(running);
        ui->progressBarState2->setVisible(running);
        setLeftTextLayout(running);
    }
}

void MainWindow::setLeftTextLayout(bool running)
{
    // Design positions are scaled like the rest of the window, so the
    // finished layout lands in the right place on a scaled-down window too.
    const QRect design = running ? kLeftTextRunning : kLeftTextFinished;
    ui->progressBarState1->setGeometry(m_scale < 1.0 ? scaledRect(design, m_scale) : design);
    m_leftProgressText->setGeometry(QRect(QPoint(0, 0), ui->progressBarState1->size()));
    m_leftProgressText->setAutoRender(false);
    m_leftProgressText->setLabelFont(montserrat(running ? kLeftTextRunningPx : kLeftTextFinishedPx, QFont::Normal));
    m_leftProgressText->setRenderSize(design.width(), design.height());
    m_leftProgressText->setAutoRender(true);
    m_leftProgressText->render();
}

void MainWindow::setOverlayVisible(bool show)
{
    if (show) {
        ++overlayCount;
        ui->overlayWidget->show();
        ui->overlayWidget->raise();
        return;
    }
    // An unbalanced hide must not leave the count below zero, or the next
    // dialog would not dim the window.
    overlayCount = std::max(0, overlayCount - 1);
    if (overlayCount < 1)
        ui->overlayWidget->hide();
}

void MainWindow::setMainPageVisible(bool visible)
{
    dragging = false;
    QWidget *card = ui->centralWidget->findChild<QWidget *>(QStringLiteral("playerCardPixmap"));
    for (QWidget *widget : {static_cast<QWidget *>(ui->forumBtn), static_cast<QWidget *>(ui->donateBtn),
                            static_cast<QWidget *>(ui->helpBtn), static_cast<QWidget *>(ui->settingsBtnTrigger),
                            static_cast<QWidget *>(ui->nicknameField), card}) {
        if (widget)
            widget->setVisible(visible);
    }
}

bool MainWindow::isInteractive(QWidget *widget) const
{
    for (QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        if (w == ui->serverListWidget || w == ui->newsListWidget || w == ui->nicknameField ||
            w == ui->progressBarWidget || (m_settingsPanel && w == m_settingsPanel))
            return true;
    }
    // The drop-down opens above the card, outside "serverListWidget".
    return m_serverList && m_serverList->containsWidget(widget);
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    QMainWindow::mousePressEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    QWidget *pressed = childAt(event->pos());
    if (m_serverList->isExpanded() && !m_serverList->containsWidget(pressed))
        m_serverList->collapse();
    if (!isInteractive(pressed)) {
        dragging = true;
        dragOrigin = event->pos();
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    QMainWindow::mouseMoveEvent(event);
    if (!dragging)
        return;
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPos() - dragOrigin);
    else
        dragging = false;
}

void MainWindow::mouseReleaseEvent(QMouseEvent *event)
{
    QMainWindow::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton)
        dragging = false;
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_serverList->isExpanded()) {
        m_serverList->collapse();
        return;
    }
    QMainWindow::keyPressEvent(event);
}
