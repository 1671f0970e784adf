// Draws every picture of the launcher's interface. The pictures are committed
// as PNG; run this (target "ui-art") after changing it to redraw them all:
//   kestrin-art <fonts folder> <images folder>
// Everything is drawn with Qt's painter from fixed values and a fixed random
// seed, so a redraw on the same machine gives the same pictures.

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTextStream>

#include <cmath>
#include <functional>

namespace {

// The palette of the window's styles.
const QColor kDeep(0x1F, 0x10, 0x31);
const QColor kPanel(0x2B, 0x1B, 0x3E);
const QColor kViolet(0xCF, 0x45, 0xFF);
const QColor kCyan(0x00, 0xE0, 0xFF);
const QColor kGreen(0x26, 0xEF, 0x5E);
const QColor kMuted(0x78, 0x66, 0x8D);
const QColor kSoft(0x9A, 0x8F, 0xAF);
const QColor kText(0xE9, 0xE2, 0xF2);
const QColor kRed(0xFF, 0x50, 0x50);
const QColor kYellow(0xFF, 0xC7, 0x00);

// Set once in main from the second argument. save() writes every picture below it, so no draw
// function may run before main sets it.
QString g_outDir;
// Counts pictures saved and is printed at the end. A failed save exits before the count is
// printed.
int g_written = 0;

// Takes the colour by value, so the palette constants are never changed. The value a is an 8-bit
// alpha from 0 to 255.
QColor alpha(QColor color, int a)
{
    color.setAlpha(a);
    return color;
}

// Linear blend of each channel, alpha included, in floating point. t = 0 gives a and t = 1 gives
// b. For example, mix(kPanel, kViolet, 0.28) moves red from 0x2B (43) by 0.28 * (207 - 43), to
// about 89.
QColor mix(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// A new QImage holds unset pixels, so it is filled transparent. The premultiplied format is also
// what blurred() averages over.
QImage canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Every picture is drawn with the same antialiasing hints, so edges match across the set.
void begin(QPainter &painter, QImage &image)
{
    painter.begin(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Names may carry a subfolder such as "v2/", which mkpath creates. The image is converted to
// straight ARGB32 before writing. The whole run stops with status 1 at the first file that cannot
// be saved.
void save(const QImage &image, const QString &name)
{
    const QString path = g_outDir + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG", 9)) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        std::exit(1);
    }
    ++g_written;
}

// The size is rounded to whole pixels, so 10.5 becomes 11. Letter spacing is set only when asked
// for, and hinting is turned off so glyph outlines do not snap to the pixel grid.
QFont font(int weight, qreal pixelSize, qreal spacing = 0)
{
    QFont f(QStringLiteral("Montserrat"));
    f.setWeight(weight);
    f.setPixelSize(qRound(pixelSize));
    if (spacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// Three box blurs approximate a gaussian; enough for glows and shadows.
QImage blurred(const QImage &source, int radius)
{
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    QVector<int> sums(4 * (qMax(w, h) + 1));
    for (int pass = 0; pass < 3; ++pass) {
        for (int dir = 0; dir < 2; ++dir) {
            const int lines = dir == 0 ? h : w;
            const int length = dir == 0 ? w : h;
            for (int line = 0; line < lines; ++line) {
                // For dir 0 this reads along a scanline. For dir 1 it reads down column `line`,
                // one scanline per index.
                auto at = [&](int i) -> QRgb & {
                    return dir == 0 ? reinterpret_cast<QRgb *>(image.scanLine(line))[i]
                                    : reinterpret_cast<QRgb *>(image.scanLine(i))[line];
                };
                // The untouched copy is needed because at(i) is overwritten while later window
                // sums still need the original neighbours.
                QVector<QRgb> copy(length);
                for (int i = 0; i < length; ++i)
                    copy[i] = at(i);
                int a = 0, r = 0, g = 0, b = 0;
                const int window = 2 * radius + 1;
                // Seeds the sum for position 0, with indices outside the line clamped to the edge
                // pixel. With radius 2, that is copy[0] three times plus copy[1] and copy[2].
                for (int i = -radius; i <= radius; ++i) {
                    const QRgb p = copy[qBound(0, i, length - 1)];
                    a += qAlpha(p), r += qRed(p), g += qGreen(p), b += qBlue(p);
                }
                for (int i = 0; i < length; ++i) {
                    // After writing position i, the window slides one step: copy[i - radius]
                    // leaves and copy[i + radius + 1] enters, both clamped to the line.
                    at(i) = qRgba(r / window, g / window, b / window, a / window);
                    const QRgb out = copy[qBound(0, i - radius, length - 1)];
                    const QRgb in = copy[qBound(0, i + radius + 1, length - 1)];
                    a += qAlpha(in) - qAlpha(out), r += qRed(in) - qRed(out);
                    g += qGreen(in) - qGreen(out), b += qBlue(in) - qBlue(out);
                }
            }
        }
    }
    return image;
}

// Draws what paint draws, blurred, as a glow under the real drawing.
void glow(QPainter &painter, const QSize &size, int radius, qreal opacity, const std::function<void(QPainter &)> &paint)
{
    QImage layer = canvas(size.width(), size.height());
    QPainter p;
    begin(p, layer);
    paint(p);
    p.end();
    painter.save();
    painter.setOpacity(opacity);
    painter.drawImage(0, 0, blurred(layer, radius));
    painter.restore();
}

// Leaves the font and pen set on the painter. Later drawing that relies on a pen must set its own.
void text(QPainter &painter, const QRectF &rect, int flags, const QFont &f, const QColor &color, const QString &s)
{
    painter.setFont(f);
    painter.setPen(color);
    painter.drawText(rect, flags, s);
}

QPainterPath roundRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// ---------------------------------------------------------------- icons

void iconGear(QPainter &p, const QPointF &c, qreal size, const QColor &color)
{
    QPainterPath gear;
    const int teeth = 8;
    const qreal outer = size * 0.5;
    const qreal inner = size * 0.37;
    // Each segment is a straight chord between its two corner points. The jump from one segment's
    // end to the next one's start draws the tooth's side.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a0 = (i - 0.5) * M_PI / teeth;
        const qreal a1 = (i + 0.5) * M_PI / teeth;
        const qreal r = (i % 2 == 0) ? outer : inner;
        const QPointF p0 = c + QPointF(std::cos(a0) * r, std::sin(a0) * r);
        const QPointF p1 = c + QPointF(std::cos(a1) * r, std::sin(a1) * r);
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, size * 0.16, size * 0.16);
    p.fillPath(gear.subtracted(hole), color);
}

void iconChat(QPainter &p, const QPointF &c, qreal s, const QColor &color)
{
    QPainterPath back = roundRect(QRectF(c.x() - s * 0.18, c.y() - s * 0.42, s * 0.62, s * 0.46), s * 0.12);
    QPainterPath front = roundRect(QRectF(c.x() - s * 0.46, c.y() - s * 0.22, s * 0.66, s * 0.5), s * 0.13);
    QPainterPath tail;
    tail.moveTo(c.x() - s * 0.34, c.y() + s * 0.2);
    tail.lineTo(c.x() - s * 0.36, c.y() + s * 0.44);
    tail.lineTo(c.x() - s * 0.14, c.y() + s * 0.26);
    tail.closeSubpath();
    // Integer math halves the alpha: 255 * 5 / 10 = 127. The rear bubble therefore reads as a
    // shadow behind the front one.
    p.fillPath(back, alpha(color, color.alpha() * 5 / 10));
    p.fillPath(front.united(tail), color);
    // Three dots at offsets of -0.15s, 0 and +0.15s. Each is a 0.09s square with corner radius
    // 0.045s, which makes a circle. They are filled with kDeep, not cut out, so they keep that
    // colour over any background.
    for (int i = -1; i <= 1; ++i)
        p.fillPath(roundRect(QRectF(c.x() - s * 0.13 + i * s * 0.15 - s * 0.045, c.y() + s * 0.03 - s * 0.045, s * 0.09,
                                    s * 0.09),
                             s * 0.045),
                   kDeep);
}

void iconWallet(QPainter &p, const QPointF &c, qreal s, const QColor &color)
{
    QPainterPath body = roundRect(QRectF(c.x() - s * 0.46, c.y() - s * 0.3, s * 0.92, s * 0.66), s * 0.12);
    QPainterPath flap = roundRect(QRectF(c.x() + s * 0.08, c.y() - s * 0.07, s * 0.38, s * 0.22), s * 0.07);
    // The flap is subtracted to leave a window in the body. The dot drawn below sits inside that
    // window, at x 0.24s and y 0.04s from the centre.
    p.fillPath(body.subtracted(flap), color);
    p.fillPath(roundRect(QRectF(c.x() - s * 0.34, c.y() - s * 0.44, s * 0.64, s * 0.16), s * 0.06),
               alpha(color, color.alpha() * 5 / 10));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(c.x() + s * 0.24, c.y() + s * 0.04), s * 0.05, s * 0.05);
}

void iconSupport(QPainter &p, const QPointF &c, qreal s, const QColor &color)
{
    QPen pen(color, s * 0.11, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Arc angles are in sixteenths of a degree. 0 to 180 * 16 draws the upper half circle of the
    // headband.
    p.drawArc(QRectF(c.x() - s * 0.38, c.y() - s * 0.42, s * 0.76, s * 0.76), 0 * 16, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(c.x() - s * 0.46, c.y() - s * 0.06, s * 0.2, s * 0.36), s * 0.07, s * 0.07);
    p.drawRoundedRect(QRectF(c.x() + s * 0.26, c.y() - s * 0.06, s * 0.2, s * 0.36), s * 0.07, s * 0.07);
    p.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath mic;
    mic.moveTo(c.x() + s * 0.36, c.y() + s * 0.3);
    mic.quadTo(c.x() + s * 0.32, c.y() + s * 0.46, c.x() + s * 0.06, c.y() + s * 0.46);
    p.drawPath(mic);
}

void iconWrench(QPainter &p, const QPointF &c, qreal s, const QColor &color)
{
    // The rotation is about the icon's centre. restore() undoes both the translation and the
    // rotation for the caller's later drawing.
    p.save();
    p.translate(c);
    p.rotate(-45);
    QPainterPath handle = roundRect(QRectF(-s * 0.08, -s * 0.1, s * 0.16, s * 0.58), s * 0.08);
    QPainterPath head;
    head.addEllipse(QPointF(0, -s * 0.22), s * 0.22, s * 0.22);
    QPainterPath jaw;
    // The rectangle spans y from -0.5s to -0.24s, so it cuts a slot through the top of the head
    // circle, which reaches up to -0.44s.
    jaw.addRect(QRectF(-s * 0.08, -s * 0.5, s * 0.16, s * 0.26));
    p.fillPath(handle.united(head).subtracted(jaw), color);
    p.restore();
}

void iconPerson(QPainter &p, const QPointF &c, qreal s, const QColor &color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(c.x(), c.y() - s * 0.16), s * 0.19, s * 0.19);
    QPainterPath body;
    body.moveTo(c.x() - s * 0.36, c.y() + s * 0.42);
    body.cubicTo(c.x() - s * 0.36, c.y() + s * 0.02, c.x() + s * 0.36, c.y() + s * 0.02, c.x() + s * 0.36,
                 c.y() + s * 0.42);
    body.closeSubpath();
    p.drawPath(body);
}

void iconPlay(QPainter &p, const QPointF &c, qreal s, const QColor &color)
{
    QPainterPath tri;
    tri.moveTo(c.x() - s * 0.3, c.y() - s * 0.4);
    tri.lineTo(c.x() + s * 0.42, c.y());
    tri.lineTo(c.x() - s * 0.3, c.y() + s * 0.4);
    tri.closeSubpath();
    // The pen is 0.12s wide with round joins, so stroking the filled triangle rounds its corners.
    // It grows the shape by 0.06s on every side.
    p.setPen(QPen(color, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPath(tri);
}

// The project's mark: a faceted diamond with a swept "K" cut through it.
void emblem(QPainter &p, const QRectF &box)
{
    // Only the box's width sets the radius, so the emblem is centred and sized as if the box were
    // square.
    const QPointF c = box.center();
    const qreal r = box.width() / 2;
    QPainterPath diamond;
    diamond.moveTo(c.x(), c.y() - r);
    diamond.lineTo(c.x() + r, c.y());
    diamond.lineTo(c.x(), c.y() + r);
    diamond.lineTo(c.x() - r, c.y());
    diamond.closeSubpath();
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, kViolet);
    fill.setColorAt(1, QColor(0x6A, 0x3C, 0xFF));
    // Glow radius is a third of the emblem's radius, at least 2: a 52-wide box gives r = 26 and a
    // glow radius of 8. The glow layer covers the whole target image, not only the box.
    glow(p, p.device() ? QSize(p.device()->width(), p.device()->height()) : QSize(), qMax(2, int(r / 3)), 0.8,
         [&](QPainter &g) { g.fillPath(diamond, kViolet); });
    p.fillPath(diamond, fill);
    QPainterPath facet;
    facet.moveTo(c.x(), c.y() - r);
    facet.lineTo(c.x() + r, c.y());
    facet.lineTo(c.x(), c.y());
    facet.closeSubpath();
    // The top-right quarter is lightened with translucent white to suggest a facet.
    p.fillPath(facet, QColor(255, 255, 255, 40));
    // The "K": a stem and two blades.
    const qreal w = r * 0.17;
    QPainterPath k;
    k.addRect(QRectF(c.x() - r * 0.36, c.y() - r * 0.42, w, r * 0.84));
    QPainterPath upper;
    upper.moveTo(c.x() - r * 0.19, c.y() + r * 0.02);
    upper.lineTo(c.x() + r * 0.22, c.y() - r * 0.42);
    upper.lineTo(c.x() + r * 0.44, c.y() - r * 0.42);
    upper.lineTo(c.x() - r * 0.02, c.y() + r * 0.06);
    upper.closeSubpath();
    QPainterPath lower;
    lower.moveTo(c.x() - r * 0.06, c.y() - r * 0.02);
    lower.lineTo(c.x() + r * 0.44, c.y() + r * 0.42);
    lower.lineTo(c.x() + r * 0.2, c.y() + r * 0.42);
    lower.lineTo(c.x() - r * 0.19, c.y() + r * 0.08);
    lower.closeSubpath();
    p.fillPath(k.united(upper).united(lower), Qt::white);
    QPainterPath spark;
    spark.addEllipse(QPointF(c.x() + r * 0.52, c.y() - r * 0.52), r * 0.09, r * 0.09);
    p.fillPath(spark, kCyan);
}

// ------------------------------------------------------------- scenery

// A palm: a leaning trunk and drooping fronds, in silhouette.
void palm(QPainter &p, const QPointF &base, qreal height, qreal lean, const QColor &color)
{
    // The trunk bows through a control point shifted by a fifth of the lean. It narrows from 0.05
    // * height at the base to 0.024 * height at the top.
    const QPointF top(base.x() + lean, base.y() - height);
    QPainterPath trunk;
    trunk.moveTo(base.x() - height * 0.025, base.y());
    trunk.quadTo(base.x() + lean * 0.2, base.y() - height * 0.5, top.x() - height * 0.012, top.y());
    trunk.lineTo(top.x() + height * 0.012, top.y());
    trunk.quadTo(base.x() + lean * 0.2 + height * 0.03, base.y() - height * 0.5, base.x() + height * 0.025, base.y());
    trunk.closeSubpath();
    p.fillPath(trunk, color);
    const qreal len = height * 0.42;
    for (int i = 0; i < 7; ++i) {
        // The seven frond angles are -170, -137, -116, -83, -62, -29 and -8 degrees. Odd fronds
        // get 6 extra degrees, which breaks the even fan.
        const qreal angle = -170 + i * 27.0 + (i % 2) * 6;
        const qreal rad = angle * M_PI / 180;
        // Vertical reach is squashed to 0.55 and pushed down by 0.35 of the length, so even fronds
        // pointing up end below their start and droop.
        const QPointF tip = top + QPointF(std::cos(rad) * len, std::sin(rad) * len * 0.55 + len * 0.35);
        const QPointF ctrl = top + QPointF(std::cos(rad) * len * 0.55, std::sin(rad) * len * 0.55 - len * 0.12);
        QPainterPath frond;
        frond.moveTo(top);
        frond.quadTo(ctrl + QPointF(0, -len * 0.08), tip);
        frond.quadTo(ctrl + QPointF(0, len * 0.06), top);
        p.fillPath(frond, color);
    }
}

// A row of city blocks along a horizon, with a few lit windows.
void skyline(QPainter &p, qreal left, qreal right, qreal horizon, qreal maxHeight, const QColor &color, quint32 seed,
             int lights)
{
    // The generator is seeded, so each seed always yields the same city. Adding or reordering a
    // bounded() call changes every block after it.
    QRandomGenerator rng(seed);
    qreal x = left;
    while (x < right) {
        // bounded(46) gives 0 to 45, so blocks are 18 to 63 wide. Heights run from 0.25 to 0.99 of
        // maxHeight. The extra pixel in the block's height overlaps the horizon.
        const qreal w = 18 + rng.bounded(46);
        const qreal h = maxHeight * (0.25 + rng.bounded(75) / 100.0);
        QRectF block(x, horizon - h, w, h + 1);
        p.fillRect(block, color);
        if (rng.bounded(4) == 0) {
            // An antenna on some towers.
            p.fillRect(QRectF(x + w / 2 - 1, horizon - h - 14, 2, 14), color);
        }
        for (int i = 0; i < lights; ++i) {
            // Each of the `lights` tries lights a window one time in three. The window's alpha
            // falls between 90 and 209.
            if (rng.bounded(3) != 0)
                continue;
            const qreal wx = x + 4 + rng.bounded(qMax(1, int(w) - 8));
            const qreal wy = horizon - h + 6 + rng.bounded(qMax(1, int(h) - 10));
            const QColor light = rng.bounded(3) == 0 ? kCyan : (rng.bounded(2) ? kViolet : QColor(255, 214, 150));
            p.fillRect(QRectF(wx, wy, 2, 2), alpha(light, 90 + rng.bounded(120)));
        }
        // Blocks touch: a one-pixel gap would let the sun through as an outline.
        x += w - rng.bounded(3);
    }
}

// The synthwave sun: a bright disc cut by widening gaps towards the horizon.
void sun(QPainter &p, const QPointF &c, qreal r)
{
    // The disc is cut from just below its centre. Gaps grow by 1.45 each time, and the step adds
    // 0.09r. With r = 176, the first cut is at +8.8 and 4.4 high, and the next at about +29.0 and
    // 6.4 high.
    QLinearGradient g(c.x(), c.y() - r, c.x(), c.y() + r);
    g.setColorAt(0, QColor(0xFF, 0xB8, 0xF4));
    g.setColorAt(0.45, kViolet);
    g.setColorAt(1, QColor(0x5C, 0x1E, 0x9E));
    QPainterPath disc;
    disc.addEllipse(c, r, r);
    QPainterPath cuts;
    qreal y = c.y() + r * 0.05;
    qreal gap = r * 0.025;
    while (y < c.y() + r) {
        cuts.addRect(QRectF(c.x() - r, y, 2 * r, gap));
        y += gap + r * 0.09;
        gap *= 1.45;
    }
    const QPainterPath shape = disc.subtracted(cuts);
    // The glow is built from the whole disc rather than the cut shape, so the halo stays unbroken
    // behind the gaps. It is drawn first, so the disc covers it.
    glow(p, QSize(p.device()->width(), p.device()->height()), int(r / 5), 0.7,
         [&](QPainter &gl) { gl.fillPath(disc, kViolet); });
    p.fillPath(shape, g);
}

void stars(QPainter &p, const QRectF &area, int count, quint32 seed)
{
    QRandomGenerator rng(seed);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const QPointF at(area.left() + rng.bounded(int(area.width())), area.top() + rng.bounded(int(area.height())));
        // Brightness fades linearly from full at the area's top to nothing at its bottom. One star
        // in ten is larger, and one in six is tinted.
        const qreal fade = 1.0 - (at.y() - area.top()) / area.height();
        const int a = int((40 + rng.bounded(170)) * fade);
        const qreal size = rng.bounded(10) == 0 ? 1.6 : 0.9;
        p.setBrush(alpha(rng.bounded(6) == 0 ? kCyan : Qt::white, a));
        p.drawEllipse(at, size, size);
    }
}

void grid(QPainter &p, const QRectF &floor, qreal vanishX, const QColor &color)
{
    p.save();
    p.setClipRect(floor);
    // Forty-nine lines fan out from 6 px apart at the floor's top to 90 px apart well below it.
    // Their ends lie 300 px under the floor, so the clip cuts them and they converge on vanishX.
    for (int i = -24; i <= 24; ++i) {
        const qreal bottomX = vanishX + i * 90.0;
        QLinearGradient fade(0, floor.top(), 0, floor.bottom());
        fade.setColorAt(0, alpha(color, 10));
        fade.setColorAt(1, alpha(color, 90));
        p.setPen(QPen(QBrush(fade), 1.2));
        p.drawLine(QPointF(vanishX + i * 6.0, floor.top()), QPointF(bottomX, floor.bottom() + 300));
    }
    // Horizontal lines start 3 px down. The spacing grows by 1.35 each time, so rows sit at +3,
    // +8.4, +15.7 and so on. Alpha rises from 20 to 110 with depth.
    qreal y = floor.top() + 3;
    qreal step = 4;
    while (y < floor.bottom()) {
        const qreal t = (y - floor.top()) / floor.height();
        p.setPen(QPen(alpha(color, int(20 + 90 * t)), 1.2));
        p.drawLine(QPointF(floor.left(), y), QPointF(floor.right(), y));
        step *= 1.35;
        y += step;
    }
    p.restore();
}

// ---------------------------------------------------------------- pictures

void drawBackground()
{
    // Layers are painted back to front. The ground goes on after the sun, so the disc, which
    // reaches below the 606 horizon, is cut off there. Palms and the vignette come last, over
    // everything.
    const int w = 1440, h = 776;
    const qreal horizon = 606;
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0, QColor(0x0E, 0x06, 0x19));
    sky.setColorAt(0.45, kDeep);
    sky.setColorAt(0.8, kPanel);
    sky.setColorAt(1, QColor(0x55, 0x22, 0x78));
    p.fillRect(0, 0, w, h, sky);
    stars(p, QRectF(0, 0, w, horizon - 120), 420, 7);

    // Light from beyond the top corners.
    QRadialGradient cyanLight(QPointF(1330, -40), 620);
    cyanLight.setColorAt(0, alpha(kCyan, 60));
    cyanLight.setColorAt(1, alpha(kCyan, 0));
    p.fillRect(0, 0, w, h, cyanLight);
    QRadialGradient violetLight(QPointF(420, 120), 560);
    violetLight.setColorAt(0, alpha(kViolet, 45));
    violetLight.setColorAt(1, alpha(kViolet, 0));
    p.fillRect(0, 0, w, h, violetLight);

    const QPointF sunCentre(700, 548);
    sun(p, sunCentre, 176);

    // Hills far away, then two rows of city.
    QPainterPath hills;
    hills.moveTo(0, horizon);
    for (int x = 0; x <= w; x += 8)
        hills.lineTo(x, horizon - 36 - 26 * std::sin(x / 170.0) - 14 * std::sin(x / 53.0 + 1.3));
    hills.lineTo(w, horizon);
    hills.closeSubpath();
    p.fillPath(hills, QColor(0x3A, 0x18, 0x55));
    // The taller, lighter row goes down first, and the shorter, darker row in front of it. The
    // fixed seeds keep both layouts the same on every run.
    skyline(p, 300, 1440, horizon, 120, QColor(0x2A, 0x12, 0x40), 11, 3);
    skyline(p, 300, 1440, horizon, 72, QColor(0x1A, 0x0B, 0x2A), 23, 5);

    // The floor: dark ground with a glowing grid running to the sun.
    QLinearGradient ground(0, horizon, 0, h);
    ground.setColorAt(0, QColor(0x24, 0x0E, 0x38));
    ground.setColorAt(1, QColor(0x0C, 0x05, 0x15));
    p.fillRect(QRectF(0, horizon, w, h - horizon), ground);
    grid(p, QRectF(0, horizon, w, h - horizon), sunCentre.x(), kViolet);
    QLinearGradient horizonLine(0, 0, w, 0);
    horizonLine.setColorAt(0, alpha(kCyan, 0));
    horizonLine.setColorAt(0.5, alpha(kCyan, 200));
    horizonLine.setColorAt(1, alpha(kCyan, 0));
    p.fillRect(QRectF(0, horizon - 1, w, 2), horizonLine);

    // Bases sit 40 to 48 px below the horizon, so the trunks rise from the ground rather than from
    // the horizon line.
    palm(p, QPointF(352, horizon + 40), 250, 34, QColor(0x0D, 0x05, 0x17));
    palm(p, QPointF(402, horizon + 48), 180, -22, QColor(0x0D, 0x05, 0x17));
    palm(p, QPointF(1052, horizon + 44), 230, -30, QColor(0x0D, 0x05, 0x17));

    // Vignette keeps the edges quiet under the panels.
    QRadialGradient vignette(QPointF(w / 2.0, h / 2.0), w * 0.75);
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1, QColor(0, 0, 0, 140));
    p.fillRect(0, 0, w, h, vignette);
    p.end();
    save(image, QStringLiteral("v2/bg_main.png"));
}

void drawLeftPanel()
{
    const int w = 308, h = 776;
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, QColor(0x1F, 0x10, 0x31, 238));
    fill.setColorAt(1, QColor(0x16, 0x0A, 0x24, 246));
    p.fillRect(0, 0, w, h, fill);
    QRadialGradient top(QPointF(60, 40), 300);
    top.setColorAt(0, alpha(kViolet, 40));
    top.setColorAt(1, alpha(kViolet, 0));
    p.fillRect(0, 0, w, h, top);
    QLinearGradient edge(0, 0, 0, h);
    edge.setColorAt(0, alpha(kViolet, 20));
    edge.setColorAt(0.5, alpha(kViolet, 110));
    edge.setColorAt(1, alpha(kCyan, 30));
    // The one-pixel bright edge runs down the panel's right side, where it meets the background.
    p.fillRect(QRectF(w - 1, 0, 1, h), edge);
    // Separator under the logo.
    QLinearGradient line(27, 0, 281, 0);
    line.setColorAt(0, alpha(kSoft, 70));
    line.setColorAt(1, alpha(kSoft, 0));
    // The separator runs from x 27, 254 px wide, and fades out to the right.
    p.fillRect(QRectF(27, 124, 254, 1), line);
    p.end();
    save(image, QStringLiteral("v2/panel_left.png"));
}

void drawBottomPanel()
{
    const int w = 1132, h = 128;
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, QColor(0x1F, 0x10, 0x31, 225));
    fill.setColorAt(1, QColor(0x12, 0x08, 0x1E, 245));
    p.fillRect(0, 0, w, h, fill);
    QLinearGradient edge(0, 0, w, 0);
    edge.setColorAt(0, alpha(kViolet, 140));
    edge.setColorAt(0.6, alpha(kViolet, 50));
    edge.setColorAt(1, alpha(kCyan, 90));
    p.fillRect(QRectF(0, 0, w, 1), edge);
    QLinearGradient sheen(0, 0, 0, 40);
    sheen.setColorAt(0, alpha(kViolet, 28));
    sheen.setColorAt(1, alpha(kViolet, 0));
    // The sheen starts one row down, leaving the top edge line as it is.
    p.fillRect(QRectF(0, 1, w, 40), sheen);
    p.end();
    save(image, QStringLiteral("v2/panel_bottom.png"));
}

void drawLogo()
{
    QImage image = canvas(254, 72);
    QPainter p;
    begin(p, image);
    // The emblem's glow layer spans the whole 254 x 72 canvas, so it may spread under the text
    // area too.
    emblem(p, QRectF(6, 10, 52, 52));
    text(p, QRectF(72, 12, 182, 32), Qt::AlignLeft | Qt::AlignVCenter, font(QFont::Black, 27, 1.5), Qt::white,
         QStringLiteral("KORVANE"));
    text(p, QRectF(73, 42, 182, 18), Qt::AlignLeft | Qt::AlignVCenter, font(QFont::DemiBold, 10.5, 4.2), kSoft,
         QStringLiteral("LAUNCHER"));
    p.end();
    save(image, QStringLiteral("v2/logo.png"));
}

void drawFavicon()
{
    QImage image = canvas(64, 64);
    QPainter p;
    begin(p, image);
    emblem(p, QRectF(6, 6, 52, 52));
    p.end();
    save(image, QStringLiteral("favicon.png"));
}

void drawTitle()
{
    const int w = 620, h = 220;
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    const QFont big = font(QFont::Black, 104, 4);
    const QRectF wordRect(0, 18, w, 120);
    // The glow is drawn from plain text. The sharp word on top is a path, so the gradient can fill
    // the letter shapes.
    glow(p, image.size(), 16, 0.9, [&](QPainter &g) {
        text(g, wordRect, Qt::AlignHCenter | Qt::AlignVCenter, big, kViolet, QStringLiteral("KORVANE"));
    });
    QPainterPath word;
    // The font's outlines overlap inside some letters; winding fill keeps
    // them solid.
    word.setFillRule(Qt::WindingFill);
    const QFontMetricsF metrics(big);
    const qreal wordWidth = metrics.horizontalAdvance(QStringLiteral("KORVANE"));
    // The x offset centres the word by its advance. The baseline is the rect's centre plus half
    // the cap height, so capitals sit centred on y 78.
    word.addText((w - wordWidth) / 2, wordRect.center().y() + metrics.capHeight() / 2, big, QStringLiteral("KORVANE"));
    QLinearGradient fill(0, 40, 0, 130);
    fill.setColorAt(0, Qt::white);
    fill.setColorAt(0.55, QColor(0xF2, 0xD6, 0xFF));
    fill.setColorAt(1, QColor(0xD9, 0x8C, 0xFF));
    p.fillPath(word, fill);

    const QFont tag = font(QFont::DemiBold, 17, 7);
    text(p, QRectF(0, 146, w, 28), Qt::AlignHCenter | Qt::AlignVCenter, tag, kCyan,
         QStringLiteral("РОЛЕВОЙ МУЛЬТИПЛЕЕР"));
    QLinearGradient rule(0, 0, w, 0);
    rule.setColorAt(0, alpha(kCyan, 0));
    rule.setColorAt(0.5, alpha(kCyan, 160));
    rule.setColorAt(1, alpha(kCyan, 0));
    p.fillRect(QRectF(150, 184, w - 300, 1), rule);
    text(p, QRectF(0, 190, w, 24), Qt::AlignHCenter | Qt::AlignVCenter, font(QFont::Medium, 13, 5),
         alpha(Qt::white, 170), QStringLiteral("SAN ANDREAS"));
    p.end();
    save(image, QStringLiteral("v2/title.png"));
}

void drawNewsTitle()
{
    QImage image = canvas(300, 40);
    QPainter p;
    begin(p, image);
    p.fillPath(roundRect(QRectF(0, 10, 4, 20), 2), kViolet);
    text(p, QRectF(16, 0, 200, 40), Qt::AlignLeft | Qt::AlignVCenter, font(QFont::ExtraBold, 19, 1.5), Qt::white,
         QStringLiteral("НОВОСТИ"));
    QLinearGradient line(130, 0, 294, 0);
    line.setColorAt(0, alpha(kSoft, 80));
    line.setColorAt(1, alpha(kSoft, 0));
    p.fillRect(QRectF(130, 20, 164, 1), line);
    p.end();
    save(image, QStringLiteral("v2/news_title.png"));
}

void drawPlayerCard()
{
    const int w = 254, h = 96;
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    // Offsetting by half a pixel puts the one-pixel border stroke on whole pixels. Without it, the
    // stroke would blur across two rows.
    const QRectF box(0.5, 0.5, w - 1, h - 1);
    QLinearGradient fill(0, 0, w, h);
    fill.setColorAt(0, QColor(0x34, 0x20, 0x4C));
    fill.setColorAt(1, kPanel);
    p.fillPath(roundRect(box, 12), fill);
    p.setPen(QPen(alpha(kViolet, 70), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundRect(box, 12));
    // Avatar.
    const QPointF c(44, 48);
    QLinearGradient ring(c.x() - 26, c.y() - 26, c.x() + 26, c.y() + 26);
    ring.setColorAt(0, kViolet);
    ring.setColorAt(1, kCyan);
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(c, 26, 26);
    p.setBrush(kDeep);
    // The deep-coloured inner disc leaves a 2.5 px gradient ring. The person icon is clipped to
    // that inner disc, and restore() drops the clip.
    p.drawEllipse(c, 23.5, 23.5);
    p.save();
    QPainterPath clip;
    clip.addEllipse(c, 23.5, 23.5);
    p.setClipPath(clip);
    iconPerson(p, c + QPointF(0, 4), 44, alpha(kSoft, 230));
    p.restore();
    p.setBrush(kGreen);
    // The status dot's thick panel-coloured stroke separates it from the avatar ring it overlaps.
    p.setPen(QPen(kPanel, 2.5));
    p.drawEllipse(QPointF(63, 67), 5.5, 5.5);
    text(p, QRectF(84, 16, 160, 16), Qt::AlignLeft | Qt::AlignVCenter, font(QFont::DemiBold, 10, 1.6), kMuted,
         QStringLiteral("ВАШ НИКНЕЙМ"));
    QLinearGradient underline(84, 0, 236, 0);
    underline.setColorAt(0, alpha(kViolet, 200));
    underline.setColorAt(1, alpha(kViolet, 30));
    p.fillRect(QRectF(84, 66, 152, 1.5), underline);
    p.end();
    save(image, QStringLiteral("v2/player_card_clean.png"));
}

using IconPainter = std::function<void(QPainter &, const QPointF &, qreal, const QColor &)>;

void drawMenuButton(const QString &name, const QString &caption, const IconPainter &icon)
{
    const int w = 254, h = 50;
    // Each call writes two files, name.png and name_hover.png. Only the hover state gets the
    // background, accent bar and chevron, and the icon changes colour with it.
    for (const bool hover : {false, true}) {
        QImage image = canvas(w, h);
        QPainter p;
        begin(p, image);
        if (hover) {
            QLinearGradient fill(0, 0, w, 0);
            fill.setColorAt(0, alpha(kViolet, 70));
            fill.setColorAt(1, alpha(kViolet, 10));
            p.fillPath(roundRect(QRectF(0, 2, w, h - 4), 10), fill);
            p.fillPath(roundRect(QRectF(0, 13, 3, h - 26), 1.5), kViolet);
            QPen chevron(alpha(Qt::white, 200), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(chevron);
            p.drawPolyline(QPolygonF({QPointF(w - 24, 20), QPointF(w - 19, 25), QPointF(w - 24, 30)}));
        }
        icon(p, QPointF(30, h / 2.0), 22, hover ? kViolet : kSoft);
        text(p, QRectF(56, 0, 170, h), Qt::AlignLeft | Qt::AlignVCenter, font(QFont::DemiBold, 15),
             hover ? Qt::white : kText, caption);
        p.end();
        save(image, QStringLiteral("v2/%1%2.png").arg(name, hover ? QStringLiteral("_hover") : QString()));
    }
}

void drawWindowButtons()
{
    // Writes four files: win_min, win_min_hover, win_close and win_close_hover. Only the close
    // button turns red on hover.
    for (const bool close : {false, true}) {
        for (const bool hover : {false, true}) {
            QImage image = canvas(36, 36);
            QPainter p;
            begin(p, image);
            const QColor fill = hover ? (close ? kRed : alpha(kViolet, 110)) : alpha(Qt::white, 14);
            p.fillPath(roundRect(QRectF(1, 1, 34, 34), 9), fill);
            const QColor glyph = hover ? Qt::white : kSoft;
            p.setPen(QPen(glyph, 2, Qt::SolidLine, Qt::RoundCap));
            if (close) {
                p.drawLine(QPointF(13, 13), QPointF(23, 23));
                p.drawLine(QPointF(23, 13), QPointF(13, 23));
            } else {
                p.drawLine(QPointF(12.5, 18), QPointF(23.5, 18));
            }
            p.end();
            save(image, QStringLiteral("v2/win_%1%2.png")
                            .arg(close ? QStringLiteral("close") : QStringLiteral("min"),
                                 hover ? QStringLiteral("_hover") : QString()));
        }
    }
}

void drawPlayButton()
{
    const int w = 220, h = 72;
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    // The body is inset 6 px so the radius-4 glow has room to spread inside the canvas.
    const QRectF body(6, 6, w - 12, h - 12);
    glow(p, image.size(), 4, 0.75, [&](QPainter &g) { g.fillPath(roundRect(body, 14), kViolet); });
    QLinearGradient fill(body.topLeft(), body.topRight());
    fill.setColorAt(0, kViolet);
    fill.setColorAt(1, QColor(0x7B, 0x3C, 0xFF));
    p.fillPath(roundRect(body, 14), fill);
    QLinearGradient sheen(0, body.top(), 0, body.center().y());
    sheen.setColorAt(0, alpha(Qt::white, 70));
    sheen.setColorAt(1, alpha(Qt::white, 0));
    // The sheen covers only the top half of the body, with a radius one smaller to sit inside its
    // edge.
    p.fillPath(roundRect(body.adjusted(1, 1, -1, -body.height() / 2), 13), sheen);
    iconPlay(p, QPointF(52, h / 2.0), 20, Qt::white);
    text(p, QRectF(68, 0, 130, h), Qt::AlignHCenter | Qt::AlignVCenter, font(QFont::ExtraBold, 23, 2.5), Qt::white,
         QStringLiteral("ИГРАТЬ"));
    p.end();
    save(image, QStringLiteral("v2/btn_play.png"));
}

void drawPanelButtons()
{
    for (const bool hover : {false, true}) {
        QImage image = canvas(254, 49);
        QPainter p;
        begin(p, image);
        const QRectF box(0.5, 0.5, 253, 48);
        // The hover fill is the panel colour moved 28% of the way towards violet, and the border
        // grows stronger with it.
        p.fillPath(roundRect(box, 10), hover ? mix(kPanel, kViolet, 0.28) : kPanel);
        p.setPen(QPen(alpha(kViolet, hover ? 220 : 110), 1));
        p.drawPath(roundRect(box, 10));
        iconWrench(p, QPointF(34, 24.5), 22, hover ? Qt::white : kViolet);
        text(p, QRectF(58, 0, 190, 49), Qt::AlignLeft | Qt::AlignVCenter, font(QFont::DemiBold, 14), Qt::white,
             QStringLiteral("Исправить игру"));
        p.end();
        save(image, hover ? QStringLiteral("v2/btn_fix_game_hover.png") : QStringLiteral("v2/btn_fix_game.png"));
    }
    {
        QImage image = canvas(254, 47);
        QPainter p;
        begin(p, image);
        QLinearGradient fill(0, 0, 254, 0);
        fill.setColorAt(0, kViolet);
        fill.setColorAt(1, QColor(0x7B, 0x3C, 0xFF));
        p.fillPath(roundRect(QRectF(0, 0, 254, 47), 10), fill);
        text(p, QRectF(0, 0, 254, 47), Qt::AlignCenter, font(QFont::Bold, 15, 0.5), Qt::white,
             QStringLiteral("Сохранить"));
        p.end();
        save(image, QStringLiteral("v2/btn_save.png"));
    }
    {
        QImage image = canvas(254, 47);
        QPainter p;
        begin(p, image);
        const QRectF box(0.5, 0.5, 253, 46);
        p.fillPath(roundRect(box, 10), kPanel);
        p.setPen(QPen(alpha(kSoft, 90), 1));
        p.drawPath(roundRect(box, 10));
        p.setPen(QPen(kSoft, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The back arrow is a chevron drawn to the left of the centred caption.
        p.drawPolyline(QPolygonF({QPointF(92, 18), QPointF(86, 23.5), QPointF(92, 29)}));
        text(p, QRectF(0, 0, 254, 47), Qt::AlignCenter, font(QFont::DemiBold, 15), kText, QStringLiteral("Назад"));
        p.end();
        save(image, QStringLiteral("v2/btn_back.png"));
    }
    {
        QImage image = canvas(23, 23);
        QPainter p;
        begin(p, image);
        iconGear(p, QPointF(11.5, 11.5), 20, kViolet);
        p.end();
        save(image, QStringLiteral("v2/icon_gear.png"));
    }
}

void drawServerPictures()
{
    {
        QImage image = canvas(266, 56);
        QPainter p;
        begin(p, image);
        const QRectF box(0.5, 0.5, 265, 55);
        QLinearGradient fill(0, 0, 0, 56);
        fill.setColorAt(0, QColor(0x34, 0x20, 0x4C));
        fill.setColorAt(1, kPanel);
        p.fillPath(roundRect(box, 11), fill);
        p.setPen(QPen(alpha(kSoft, 60), 1));
        p.drawPath(roundRect(box, 11));
        p.end();
        save(image, QStringLiteral("v2/server_card_plain.png"));
    }
    for (const bool hover : {false, true}) {
        QImage image = canvas(252, 41);
        QPainter p;
        begin(p, image);
        const QRectF box(0.5, 0.5, 251, 40);
        // The normal row is filled with a fixed colour, while the hover row is blended from the
        // palette. Only the hover row gets a border.
        p.fillPath(roundRect(box, 8), hover ? mix(kPanel, kViolet, 0.22) : QColor(0x24, 0x15, 0x34));
        if (hover) {
            p.setPen(QPen(alpha(kViolet, 150), 1));
            p.drawPath(roundRect(box, 8));
        }
        p.end();
        save(image,
             hover ? QStringLiteral("v2/server_row_plain_hover.png") : QStringLiteral("v2/server_row_plain.png"));
    }
}

void drawDialogIcons()
{
    // The three dialog icons share a 28 px canvas and are written without the v2 subfolder.
    const int s = 28;
    {
        QImage image = canvas(s, s);
        QPainter p;
        begin(p, image);
        p.setPen(Qt::NoPen);
        p.setBrush(kViolet);
        p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(14, 8.5), 2, 2);
        p.drawRoundedRect(QRectF(12.2, 12, 3.6, 10), 1.6, 1.6);
        p.end();
        save(image, QStringLiteral("info.png"));
    }
    {
        QImage image = canvas(s, s);
        QPainter p;
        begin(p, image);
        QPainterPath tri;
        tri.moveTo(14, 2.5);
        tri.lineTo(26.5, 25);
        tri.lineTo(1.5, 25);
        tri.closeSubpath();
        p.setPen(QPen(kYellow, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(kYellow);
        p.drawPath(tri);
        p.setPen(Qt::NoPen);
        p.setBrush(kDeep);
        p.drawRoundedRect(QRectF(12.3, 9, 3.4, 9), 1.5, 1.5);
        p.drawEllipse(QPointF(14, 21.3), 1.9, 1.9);
        p.end();
        save(image, QStringLiteral("alert.png"));
    }
    {
        QImage image = canvas(s, s);
        QPainter p;
        begin(p, image);
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(9.5, 9.5), QPointF(18.5, 18.5));
        p.drawLine(QPointF(18.5, 9.5), QPointF(9.5, 18.5));
        p.end();
        save(image, QStringLiteral("error.png"));
    }
}

// The three pictures of the new-engine offer share a frame: rounded corners,
// a badge and a caption over a scene.
void betaFrame(QPainter &p, const QSize &size, const QString &badge)
{
    // The shade darkens the lower 60% of the picture, so the caption stays readable over any
    // scene.
    QLinearGradient shade(0, size.height() * 0.4, 0, size.height());
    shade.setColorAt(0, QColor(10, 4, 18, 0));
    shade.setColorAt(1, QColor(10, 4, 18, 210));
    p.fillRect(QRect(QPoint(0, 0), size), shade);
    const QFont badgeFont = font(QFont::ExtraBold, 11, 2);
    // The badge is as wide as its text's advance plus 11 px of padding on each side.
    const qreal badgeWidth = QFontMetricsF(badgeFont).horizontalAdvance(badge) + 22;
    p.fillPath(roundRect(QRectF(16, 16, badgeWidth, 24), 12), kGreen);
    text(p, QRectF(16, 16, badgeWidth, 24), Qt::AlignCenter, badgeFont, kDeep, badge);
    text(p, QRectF(18, size.height() - 62, size.width() - 36, 40), Qt::AlignLeft | Qt::AlignVCenter,
         font(QFont::Black, 34, 4), Qt::white, QStringLiteral("VELORA"));
}

void drawBetaPictures()
{
    const QSize size(464, 200);
    // The rounded clip is set before the scene, so both the scene and the frame are cut to the
    // corners. Files are named beta0 to beta2.
    auto frame = [&](int index, const std::function<void(QPainter &)> &scene, const QString &badge) {
        QImage image = canvas(size.width(), size.height());
        QPainter p;
        begin(p, image);
        p.setClipPath(roundRect(QRectF(0, 0, size.width(), size.height()), 10));
        scene(p);
        betaFrame(p, size, badge);
        p.end();
        save(image, QStringLiteral("beta%1.png").arg(index));
    };

    // A sunset over the city, seen from the hills.
    frame(
        0,
        [&](QPainter &p) {
            QLinearGradient sky(0, 0, 0, 150);
            sky.setColorAt(0, kDeep);
            sky.setColorAt(1, QColor(0x6A, 0x24, 0x8E));
            p.fillRect(QRect(QPoint(0, 0), size), sky);
            stars(p, QRectF(0, 0, size.width(), 90), 70, 3);
            sun(p, QPointF(330, 150), 78);
            skyline(p, 0, size.width(), 152, 70, QColor(0x2A, 0x12, 0x40), 5, 4);
            p.fillRect(QRectF(0, 150, size.width(), 50), QColor(0x14, 0x08, 0x22));
            grid(p, QRectF(0, 152, size.width(), 48), 330, kViolet);
            palm(p, QPointF(60, 190), 150, 18, QColor(0x0D, 0x05, 0x17));
        },
        QStringLiteral("BETA"));

    // Night road with light trails.
    frame(
        1,
        [&](QPainter &p) {
            QLinearGradient sky(0, 0, 0, size.height());
            sky.setColorAt(0, QColor(0x0E, 0x06, 0x19));
            sky.setColorAt(1, kPanel);
            p.fillRect(QRect(QPoint(0, 0), size), sky);
            stars(p, QRectF(0, 0, size.width(), 80), 60, 9);
            skyline(p, 0, size.width(), 110, 60, QColor(0x22, 0x0F, 0x36), 17, 5);
            QPainterPath road;
            road.moveTo(212, 110);
            road.lineTo(252, 110);
            road.lineTo(470, 200);
            road.lineTo(-10, 200);
            road.closeSubpath();
            p.fillPath(road, QColor(0x16, 0x0A, 0x24));
            for (int i = 0; i < 5; ++i) {
                // i - 2 runs from -2 to 2, spreading the trails about x 232. The ends go from
                // about 199.6 for i = 0 to about 509 for i = 4, past the right edge where the clip
                // cuts them.
                const qreal spread = 18 + i * 34;
                QLinearGradient trail(232, 110, 232, 200);
                const QColor color = i % 2 ? kCyan : kViolet;
                trail.setColorAt(0, alpha(color, 0));
                trail.setColorAt(1, alpha(color, 230));
                QPainterPath line;
                line.moveTo(230 + (i - 2) * 3, 112);
                line.quadTo(232 + (i - 2) * 20, 150, 232 + (i - 2) * spread * 0.9, 204);
                // Each trail gets its own glow, so every call builds and blurs a full-size layer.
                glow(p, size, 3, 0.9, [&](QPainter &g) {
                    g.setPen(QPen(QBrush(trail), 4));
                    g.drawPath(line);
                });
                p.setPen(QPen(QBrush(trail), 1.6));
                p.drawPath(line);
            }
        },
        QStringLiteral("BETA"));

    // The mountain road under a violet moon.
    frame(
        2,
        [&](QPainter &p) {
            QLinearGradient sky(0, 0, 0, size.height());
            sky.setColorAt(0, QColor(0x12, 0x07, 0x20));
            sky.setColorAt(1, QColor(0x4A, 0x1D, 0x6C));
            p.fillRect(QRect(QPoint(0, 0), size), sky);
            stars(p, QRectF(0, 0, size.width(), 120), 90, 21);
            QRadialGradient moonGlow(QPointF(360, 52), 60);
            moonGlow.setColorAt(0, alpha(kCyan, 90));
            moonGlow.setColorAt(1, alpha(kCyan, 0));
            p.fillRect(QRect(QPoint(0, 0), size), moonGlow);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xD9, 0xF8, 0xFF));
            p.drawEllipse(QPointF(360, 52), 20, 20);
            QPainterPath far;
            far.moveTo(0, 170);
            far.lineTo(90, 96);
            far.lineTo(150, 130);
            far.lineTo(240, 60);
            far.lineTo(330, 140);
            far.lineTo(400, 104);
            far.lineTo(464, 150);
            far.lineTo(464, 200);
            far.lineTo(0, 200);
            p.fillPath(far, QColor(0x2E, 0x14, 0x46));
            // The snow patch is anchored at the far range's highest point, (240, 60).
            QPainterPath snow;
            snow.moveTo(240, 60);
            snow.lineTo(262, 80);
            snow.lineTo(248, 78);
            snow.lineTo(236, 86);
            snow.lineTo(222, 77);
            snow.closeSubpath();
            p.fillPath(snow, alpha(kSoft, 150));
            QPainterPath near;
            near.moveTo(0, 200);
            near.lineTo(0, 150);
            near.quadTo(160, 128, 300, 170);
            near.quadTo(400, 196, 464, 176);
            near.lineTo(464, 200);
            p.fillPath(near, QColor(0x16, 0x0A, 0x24));
            QPainterPath roadLine;
            roadLine.moveTo(0, 168);
            roadLine.quadTo(160, 142, 300, 182);
            roadLine.quadTo(400, 208, 464, 188);
            // The cyan glow goes under a thin dashed white line, which marks the road's centre.
            glow(p, size, 3, 1.0, [&](QPainter &g) {
                g.setPen(QPen(kCyan, 3));
                g.drawPath(roadLine);
            });
            p.setPen(QPen(alpha(Qt::white, 200), 1.2, Qt::DashLine));
            p.drawPath(roadLine);
        },
        QStringLiteral("BETA"));
}

} // namespace

int main(int argc, char **argv)
{
    // The offscreen platform is set before QGuiApplication is built, so the tool needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Exit status is 2 for wrong usage, 1 for a font or write failure and 0 on success.
    if (args.size() != 3) {
        QTextStream(stderr) << "usage: kestrin-art <fonts folder> <images folder>\n";
        return 2;
    }
    const QDir fonts(args.at(1));
    for (const QString &file : fonts.entryList({QStringLiteral("Montserrat-*.ttf")}, QDir::Files)) {
        if (QFontDatabase::addApplicationFont(fonts.filePath(file)) < 0) {
            QTextStream(stderr) << "cannot load font " << file << '\n';
            return 1;
        }
    }
    // The loop passes silently when no file matches the pattern, so the family is checked again
    // here before anything is drawn.
    if (!QFontDatabase().families().contains(QStringLiteral("Montserrat"))) {
        QTextStream(stderr) << "Montserrat not found in " << args.at(1) << '\n';
        return 1;
    }
    g_outDir = args.at(2);

    // Each draw function saves its own files. The order only sets the order in which they are
    // written.
    drawBackground();
    drawLeftPanel();
    drawBottomPanel();
    drawLogo();
    drawFavicon();
    drawTitle();
    drawNewsTitle();
    drawPlayerCard();
    drawMenuButton(QStringLiteral("menu_forum"), QStringLiteral("Форум"), iconChat);
    drawMenuButton(QStringLiteral("menu_account"), QStringLiteral("Пополнить счёт"), iconWallet);
    drawMenuButton(QStringLiteral("menu_support"), QStringLiteral("Поддержка"), iconSupport);
    drawMenuButton(QStringLiteral("menu_settings"), QStringLiteral("Настройки"),
                   [](QPainter &p, const QPointF &c, qreal s, const QColor &color) { iconGear(p, c, s, color); });
    drawWindowButtons();
    drawPlayButton();
    drawPanelButtons();
    drawServerPictures();
    drawDialogIcons();
    drawBetaPictures();
    QTextStream(stdout) << g_written << " pictures written to " << g_outDir << '\n';
    return 0;
}
