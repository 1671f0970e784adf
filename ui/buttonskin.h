#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>

class QPushButton;
class QVariantAnimation;

// Turns a flat push button into a picture button: hover and pressed
// pictures, and a short shrink while pressed.
class ButtonSkin final : public QObject
{
    Q_OBJECT

public:
    ButtonSkin(QPushButton *button, const QPixmap &normal, const QPixmap &hover, const QPixmap &pressed,
               double pressScale);
    Q_DISABLE_COPY_MOVE(ButtonSkin)

    double currentScale() const { return m_scale; }
    const QPixmap &shownPicture() const { return *m_shown; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void animateTo(double target);

    QPushButton *m_button;
    QPixmap m_normal;
    QPixmap m_hover;
    QPixmap m_pressed;
    const QPixmap *m_shown;
    double m_pressScale;
    double m_scale = 1.0;
    QPointer<QVariantAnimation> m_animation;
};

// Installs a ButtonSkin on button and places it. An empty or unloadable hover
// picture is made from the normal one, lightened by lightenPercent; a loaded
// pressed picture is darkened by darkenPercent. Missing pictures fall back to
// the normal one.
ButtonSkin *skinButton(QPushButton *button, const QString &normalPath, int x, int y, int width, int height,
                       const QString &hoverPath, const QString &pressedPath, double pressScale, int lightenPercent,
                       int darkenPercent);

// The colour changes skinButton applies, for pictures made in code.
QImage lightenImage(const QImage &image, int percent);
QImage darkenImage(const QImage &image, int percent);
