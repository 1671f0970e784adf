/*
 * Builds the settings page in design pixels: a repair button, one toggle per option row, three
 * texture buttons, and save and back buttons. open copies the stored options into each row's
 * shownOn and openedOn and into the texture index. Clicks change only these page fields. save
 * writes back just the values that differ from the ones seen on opening, then closes the page. The
 * velora row is never written here; save hands the chosen edition to the window instead. repair
 * deletes the game's settings file, every edition's state file and the download cache, but only
 * while the window allows it.
 */
#include "ui/settingspanel.h"

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVariant>

#include "core/edition.h"
#include "core/launcherdir.h"
#include "launch/optionsfile.h"
#include "ui/buttonskin.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/scaling.h"

namespace {
constexpr int kPanelWidth = 308;
constexpr int kRowWidth = 254;
// Together with kRowWidth, this is the design size that drawRow paints each toggle in.
constexpr int kRowHeight = 17;
// A dynamic property on each row label holds its caption, so redraw needs nothing but the row.
constexpr char kCaptionProperty[] = "labelText";

// One toggle row: its option key, its caption, whether the switch shows the opposite of the stored
// value, and its design y.
struct OptionRow
{
    const char *key;
    const char *caption;
    bool inverted;
    int y;
};

// The rows are 34 design pixels apart, from y 319 to 489, and the list and velora rows are
// inverted.
const OptionRow kRows[] = {
    {"list", "Листва", true, 319},        {"grass", "Трава", false, 353},
    {"graphics", "Графика", false, 387},  {"lagReducer", "Отлож. загрузка моделей", false, 421},
    {"vulkan", "Vulkan API", false, 455}, {"velora", "Старая версия", true, 489},
};

// Indexed by texture button; button 0 is stored as texCompressed 2 (see open and save).
const char *const kTextureCaptions[] = {"Низкие", "Средние", "Высокие"};
const int kTextureX[] = {27, 115, 203};

// What the repair deletes besides the game's own settings and the saved state
// of every edition: the download cache, so the next run checks every file.
constexpr char kDownloadCache[] = "/compressed_cache.bin";

// A section heading at a fixed design position, using an unscaled font.
QLabel *sectionLabel(QWidget *parent, const QString &text, int y)
{
    auto *label = new QLabel(text, parent);
    label->setGeometry(27, y, 200, 20);
    label->setFont(QFont(QStringLiteral("Montserrat"), 11, 57));
    label->setStyleSheet(QStringLiteral("color: #78668D; background: transparent;"));
    return label;
}
} // namespace

SettingsPanel::SettingsPanel(QWidget *parent, MainWindow *owner)
    : QWidget(parent), m_owner(owner), m_options(owner->options())
{
    setObjectName(QStringLiteral("settingsPanel"));
    setGeometry(0, 0, kPanelWidth, kDesignHeight);

    auto *title = new QLabel(this);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setGeometry(27, 141, 254, 23);
    auto *gear = new QLabel(title);
    gear->setPixmap(QPixmap(QStringLiteral(":/images/v2/icon_gear.png")));
    gear->setGeometry(0, 0, 23, 23);
    gear->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto *titleText = new QLabel(QStringLiteral("Настройки"), title);
    titleText->setGeometry(36, 0, 254 - 36, 23);
    titleText->setFont(QFont(QStringLiteral("Montserrat"), 14, QFont::Bold));
    titleText->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
    titleText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto *repairButton = new QPushButton(this);
    repairButton->setObjectName(QStringLiteral("btnRepair"));
    skinButton(repairButton, QStringLiteral(":/images/v2/btn_fix_game.png"), 27, 197, 254, 49,
               QStringLiteral(":/images/v2/btn_fix_game_hover.png"),
               QStringLiteral(":/images/v2/btn_fix_game_hover.png"), 1.0, 0, 20);
    connect(repairButton, &QPushButton::clicked, this, &SettingsPanel::repair);

    sectionLabel(this, QStringLiteral("Параметры:"), 280);
    // This panel is the event filter of each row label, so row clicks arrive in eventFilter rather
    // than through a button.
    for (const OptionRow &option : kRows) {
        ToggleRow row;
        row.key = QString::fromLatin1(option.key);
        row.inverted = option.inverted;
        row.label = new QLabel(this);
        row.label->setObjectName(QStringLiteral("toggle_") + row.key);
        row.label->setGeometry(27, option.y, kRowWidth, kRowHeight);
        row.label->setCursor(Qt::PointingHandCursor);
        row.label->setProperty(kCaptionProperty, QString::fromUtf8(option.caption));
        row.label->installEventFilter(this);
        m_rows << row;
    }

    sectionLabel(this, QStringLiteral("Текстуры:"), 540);
    for (int i = 0; i < 3; ++i) {
        auto *button = new QPushButton(QString::fromUtf8(kTextureCaptions[i]), this);
        button->setObjectName(QStringLiteral("texture%1").arg(i));
        button->setGeometry(kTextureX[i], 578, 78, 32);
        button->setFlat(true);
        button->setFont(QFont(QStringLiteral("Montserrat"), 9, 57));
        button->setCursor(Qt::PointingHandCursor);
        // The lambda captures the button's index; selectTexture ignores any index outside 0 to 2.
        connect(button, &QPushButton::clicked, this, [this, i] { selectTexture(i); });
        m_textureButtons << button;
    }
    restyleTextureButtons();

    auto *saveButton = new QPushButton(this);
    saveButton->setObjectName(QStringLiteral("btnSave"));
    skinButton(saveButton, QStringLiteral(":/images/v2/btn_save.png"), 27, 641, 254, 47, QString(), QString(), 1.0, 12,
               0);
    connect(saveButton, &QPushButton::clicked, this, &SettingsPanel::save);

    auto *backButton = new QPushButton(this);
    backButton->setObjectName(QStringLiteral("btnBack"));
    skinButton(backButton, QStringLiteral(":/images/v2/btn_back.png"), 27, 710, 254, 47, QString(), QString(), 1.0, 12,
               0);
    connect(backButton, &QPushButton::clicked, this, &SettingsPanel::back);

    // Every row is first painted off, before any options are read; open repaints the rows with the
    // stored values.
    for (const ToggleRow &row : qAsConst(m_rows))
        redraw(row);
    hide();
}

// The value a missing key stands for: true for velora, false for every other key.
bool SettingsPanel::defaultFor(const QString &key)
{
    return key == QLatin1String("velora");
}

// A linear search over the rows; it returns nullptr for a key that has no row.
QLabel *SettingsPanel::rowLabel(const QString &key) const
{
    for (const ToggleRow &row : m_rows) {
        if (row.key == key)
            return row.label;
    }
    return nullptr;
}

// Returns false for a key that has no row.
bool SettingsPanel::rowShownOn(const QString &key) const
{
    for (const ToggleRow &row : m_rows) {
        if (row.key == key)
            return row.shownOn;
    }
    return false;
}

void SettingsPanel::open()
{
    for (ToggleRow &row : m_rows) {
        // The shown state is the stored value flipped for inverted rows: for the inverted list
        // row, a stored true shows the switch off. openedOn keeps this state for save to compare
        // against.
        row.shownOn = m_options.getBool(row.key, defaultFor(row.key)) != row.inverted;
        row.openedOn = row.shownOn;
        redraw(row);
    }
    const quint32 texture = m_options.getUInt(QStringLiteral("texCompressed"), 0);
    // texCompressed values 0, 1 and 2 select buttons 2, 1 and 0; any value of 3 or more falls back
    // to button 2, the same as 0.
    m_textureIndex = texture < 3 ? int(2 - texture) : 2;
    m_openedTextureIndex = m_textureIndex;
    restyleTextureButtons();

    m_open = true;
    show();
    raise();
}

bool SettingsPanel::eventFilter(QObject *watched, QEvent *event)
{
    // Only releases count: a release on a row label flips that row's switch and is consumed, while
    // other events and other widgets' events go on as usual.
    if (event->type() != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    for (ToggleRow &row : m_rows) {
        if (row.label != watched)
            continue;
        row.shownOn = !row.shownOn;
        redraw(row);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsPanel::selectTexture(int index)
{
    if (index < 0 || index > 2)
        return;
    m_textureIndex = index;
    restyleTextureButtons();
}

void SettingsPanel::save()
{
    // Only what the player changed on the page is written: the window may
    // have stored an edition meanwhile (the offer after a repair), and an
    // untouched row must not undo it.
    const Edition *edition = nullptr;
    for (const ToggleRow &row : qAsConst(m_rows)) {
        if (row.shownOn == row.openedOn)
            continue;
        // This undoes the inversion to get the value to store; for example, an inverted row shown
        // on stores false.
        const bool value = row.shownOn != row.inverted;
        // The edition is not the panel's to store: the window stores it
        // together with the restart it needs, and only once a
        // synchronisation has begun.
        if (row.key == QLatin1String("velora"))
            edition = &Edition::fromVeloraOption(value);
        else
            m_options.setBool(row.key, value);
    }
    // Written back with the same 2 - index mapping that open reads, so button 0 stores 2.
    if (m_textureIndex != m_openedTextureIndex)
        m_options.setUInt(QStringLiteral("texCompressed"), quint32(2 - m_textureIndex));
    (void)m_options.save();
    closePage();
    // The window is asked for a change only when the chosen edition differs from the one the
    // stored velora value gives (true when the value is missing), and only after the options are
    // saved and the page is closed.
    if (edition && *edition != Edition::fromVeloraOption(m_options.getBool(QStringLiteral("velora"), true)))
        m_owner->setEdition(*edition);
}

// The page's choices live on the page until they are saved, so there is
// nothing to put back: the options hold what was saved, and what the window
// stored while the page was open (an edition chosen in the offer) stays.
void SettingsPanel::back()
{
    closePage();
}

void SettingsPanel::repair()
{
    // While canRepair is false, the repair is refused with a message and nothing is deleted.
    if (!m_owner->canRepair()) {
        MessageDialog::showAndWait(m_owner, MessageDialog::Information, QStringLiteral("Дождитесь окончания загрузки!"),
                                   MessageDialog::OkButton);
        return;
    }
    const QString gameSet = m_options.gameSetFilePath();
    // An empty path means there is no game settings file to delete.
    if (!gameSet.isEmpty())
        QFile::remove(gameSet);
    // QFile::remove on a missing file just returns false, so files that are already gone do not
    // stop the repair.
    for (const Edition *edition : Edition::all())
        QFile::remove(edition->statePath(launcherDir()));
    QFile::remove(launcherPath(QString::fromLatin1(kDownloadCache)));
    MessageDialog::showAndWait(m_owner, MessageDialog::Information,
                               QStringLiteral("Кэш-файлы и настройки успешно удалены!"), MessageDialog::OkButton);
    // The window's loadFinish runs only after every removal and the confirmation dialog.
    m_owner->loadFinish();
}

void SettingsPanel::closePage()
{
    // save and back share this step: clear m_open, hide the page and show the main page again.
    m_open = false;
    hide();
    m_owner->setMainPageVisible(true);
}

void SettingsPanel::redraw(const ToggleRow &row) const
{
    drawRow(row.label, row.label->property(kCaptionProperty).toString(), row.shownOn);
}

void SettingsPanel::drawRow(QLabel *label, const QString &caption, bool on)
{
    // Drawn in design units at the label's real size, so a scaled-down window
    // gets a sharp picture instead of a shrunken one.
    const QSize size = label->size().isEmpty() ? QSize(kRowWidth, kRowHeight) : label->size();
    // An empty label size falls back to the design size, so drawing before layout still produces a
    // picture.
    QPixmap picture(size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // This maps design units onto the label: a 381 by 26 label gives factors of about 1.5 in both
    // directions, so the 254 by 17 layout below fills it.
    painter.scale(double(size.width()) / kRowWidth, double(size.height()) / kRowHeight);

    // In pixels: the picture is drawn in design units whatever the DPI.
    painter.setFont(montserratScaled(10, 57));
    painter.setPen(QColor(QStringLiteral("#FFFFFF")));
    // The caption takes x 0 to 204, and the switch track sits from 212 to 254.
    painter.drawText(QRectF(0, 0, 204, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter, caption);

    QPainterPath track;
    track.addRoundedRect(QRectF(212, 0, 42, 17), 8.5, 8.5);
    painter.setPen(Qt::NoPen);
    painter.fillPath(track, QColor(on ? QStringLiteral("#CF45FF") : QStringLiteral("#2B1B3E")));
    painter.setBrush(Qt::white);
    // The knob sits at the track's left end when off and moves 25 units to the right when on.
    painter.drawEllipse(QRectF(212 + (on ? 25.5 : 0.5), 0.5, 15, 15));
    painter.end();
    label->setPixmap(picture);
}

void SettingsPanel::restyleTextureButtons()
{
    const QString style =
        QStringLiteral("QPushButton { border: none; border-radius: 8px; color: %1; background-color: %2; }");
    // Only the button at m_textureIndex gets the white-on-accent style; the others are muted.
    for (int i = 0; i < m_textureButtons.size(); ++i) {
        const bool selected = i == m_textureIndex;
        m_textureButtons.at(i)->setStyleSheet(
            style.arg(selected ? QStringLiteral("#FFFFFF") : QStringLiteral("#78668D"),
                      selected ? QStringLiteral("#CF45FF") : QStringLiteral("#2B1B3E")));
    }
}
