#pragma once

#include <QProxyStyle>

class QCommonStyle;

namespace tollmarsh
{

/// The style of the windows: Fusion, so that a desktop theme cannot change the metrics the
/// places were made for, with three changes of the look the design expects:
/// - a dotted focus mark on the focused button, check box or radio button, and a highlighted
///   frame around a focused list or memo, whatever way the focus came (Fusion shows a button's
///   focus only after keyboard navigation, and a list's or memo's never);
/// - group boxes drawn classically, the frame line through the middle of the title, so that the
///   rows placed under it lie inside the frame;
/// - at a fractional device pixel ratio (1.25, 1.5, 1.75) the frames' lines on whole device
///   pixels, so that none vanishes between them, and the frames of lists, memos and text views
///   two pixels wide there, so that their inner parts (rounded to device pixels as well) cannot
///   cover the line;
/// - nothing else: sizes and metrics are Fusion's. UI thread; owned by the application.
class TWindowStyle : public QProxyStyle
{
    Q_OBJECT

public:
    TWindowStyle();
    ~TWindowStyle() override;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                         const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    /// Draws the dotted focus mark around `rect` in the colour of `widget`'s text.
    static void DrawFocusMark(QPainter* painter, const QRect& rect, const QPalette& palette);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Draws a frame's lines on whole device pixels where the ratio is fractional; false when
    /// the usual drawing serves (a whole ratio, a frame of another kind).
    bool DrawFrameOnDevicePixels(const QStyleOption* option, QPainter* painter, const QWidget* widget) const;

    QCommonStyle* Classic;
};

} // namespace tollmarsh
