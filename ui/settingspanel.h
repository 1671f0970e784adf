#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class MainWindow;
class OptionsFile;
class QLabel;
class QPushButton;

// The settings page: takes the place of the main page in the window's left
// part. Switches and the texture level are only shown until save stores them
// in the options; back leaves the options as they are, so the game is never
// started with a choice the player did not save. Repair
// deletes the launcher's caches and the game's settings and synchronises
// again.
class SettingsPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsPanel)

public:
    SettingsPanel(QWidget *parent, MainWindow *owner);

    void open();
    [[nodiscard]] bool isOpen() const { return m_open; }

    // The row of an option key, for the window's tests and screenshots.
    [[nodiscard]] QLabel *rowLabel(const QString &key) const;
    [[nodiscard]] bool rowShownOn(const QString &key) const;
    [[nodiscard]] int textureIndex() const { return m_textureIndex; }
    [[nodiscard]] QPushButton *textureButton(int index) const { return m_textureButtons.value(index); }

    // What a row shows, drawn at the label's size.
    static void drawRow(QLabel *label, const QString &caption, bool on);

public slots:
    void save();
    void back();
    void repair();
    void selectTexture(int index);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct ToggleRow
    {
        QLabel *label = nullptr;
        QString key;
        bool inverted = false;
        bool shownOn = false;
        bool openedOn = false;
    };

    static bool defaultFor(const QString &key);
    void redraw(const ToggleRow &row) const;
    void restyleTextureButtons();
    void closePage();

    MainWindow *m_owner;
    OptionsFile &m_options;
    QList<ToggleRow> m_rows;
    QList<QPushButton *> m_textureButtons;
    int m_textureIndex = 2;
    int m_openedTextureIndex = 2;
    bool m_open = false;
};
