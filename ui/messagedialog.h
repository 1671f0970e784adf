#pragma once

#include <QDialog>
#include <QPoint>

namespace Ui {
class MessageDialog;
}

class CustomLabel;
class MainWindow;

// Every message of the launcher: a frameless, modal dialog in the window's
// style, in three kinds with either "Ок" or "Да"/"Нет".
class MessageDialog final : public QDialog
{
    Q_OBJECT

public:
    enum Kind { Information = 0, Warning = 1, Error = 2 };
    enum Buttons { OkButton = 0, YesNoButtons = 1 };

    explicit MessageDialog(QWidget *parent = nullptr);
    ~MessageDialog() override;
    Q_DISABLE_COPY_MOVE(MessageDialog)

    void setKind(Kind kind);
    void setButtons(Buttons buttons);
    void setText(const QString &text);

    // Shows the message over the dimmed window and waits: 1 for "Ок" or
    // "Да", 0 for "Нет" or any other way of closing.
    static int showAndWait(MainWindow *parent, Kind kind, const QString &text, Buttons buttons);

    // Where a dialog released at topLeft ends up: at least half of it stays
    // on a screen of the given geometry.
    static QPoint keepHalfOnScreen(const QPoint &topLeft, const QSize &size, const QRect &screen);

    QString headerText() const;
    QString messageText() const;

public slots:
    void btnOk();
    void btnYes();
    void btnNo();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Ui::MessageDialog *ui;
    CustomLabel *m_header = nullptr;
    CustomLabel *m_text = nullptr;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

// The look shared by the dialogs' buttons.
class QPushButton;
void styleDialogButton(QPushButton *button);
