#pragma once

#include <QDialog>

namespace Ui {
class BetaDialog;
}

class MainWindow;
class OptionsFile;

// Offers the new-engine edition and stores the player's answer in the
// options file at once.
class BetaDialog final : public QDialog
{
    Q_OBJECT

public:
    BetaDialog(OptionsFile *options, QWidget *parent = nullptr);
    ~BetaDialog() override;
    Q_DISABLE_COPY_MOVE(BetaDialog)

    // Shows the offer over the dimmed window and waits for an answer.
    static int showAndWait(MainWindow *parent);

    // The picture chosen for this showing (0, 1 or 2).
    int pictureIndex() const { return m_picture; }

public slots:
    void btnVelora();
    void btnOld();
    void btnLater();

private:
    Ui::BetaDialog *ui;
    OptionsFile *m_options;
    int m_picture = 0;
};
