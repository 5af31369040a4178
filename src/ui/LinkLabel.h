#pragma once

#include <QLabel>

namespace tollmarsh
{

/// A label that reacts to a click of the left mouse button (released over it), with the hand
/// cursor; used for the web addresses on the About page. It takes the keyboard focus (Tab),
/// shows a focus mark then, and Enter, Return or Space act as a click. Its text is drawn bold
/// even in a font without a bold face (twice, a pixel apart). UI thread.
class TLinkLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TLinkLabel(QWidget* parent = nullptr);
    ~TLinkLabel() override;

    /// Opens the address as a click does (emits Clicked); for the keys and screen readers.
    void Activate();

Q_SIGNALS:
    void Clicked();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool Pressed = false;
};

} // namespace tollmarsh
