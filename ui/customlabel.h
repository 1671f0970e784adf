#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>

// Draws its text into an image several times its own size and shows that
// image scaled down, which keeps captions crisp and evenly weighted. The font
// sizes are meant for the large image (80 px at scale 5 looks like 16 px).
class CustomLabel final : public QLabel
{
    Q_OBJECT

public:
    CustomLabel(QLabel *parent, float scale);
    Q_DISABLE_COPY_MOVE(CustomLabel)

    void setLabelFont(const QFont &font);
    void setColor(const QColor &color);
    void setLabelText(const QString &text);
    void setLabelAlignment(int alignment);
    void setAutoRender(bool on) { m_autoRender = on; }
    // The size the text is laid out for. It starts as the parent's size; the
    // image is shown at whatever size the label has now, so a scaled-down
    // window shows the same caption smaller instead of clipped.
    void setRenderSize(int width, int height);

    void render();

    QString labelText() const { return m_text; }
    QFont labelFont() const { return m_font; }
    QColor color() const { return m_color; }
    int labelAlignment() const { return m_alignment; }
    const QImage &image() const { return m_image; }
    int imageWidth() const;

private:
    void autoRender();

    QFont m_font{QStringLiteral("Arial"), 12};
    QColor m_color{255, 0, 0};
    QString m_text{QStringLiteral("Text")};
    int m_alignment = Qt::AlignCenter;
    int m_width;
    int m_height;
    float m_scale;
    bool m_autoRender = true;
    QImage m_image;
};
