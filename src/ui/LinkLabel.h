#pragma once

#include <QLabel>

namespace tollmarsh
{

/// A label that reacts to a click of the left mouse button (released over it), with the hand
/// cursor; used for the web addresses on the About page. UI thread.
class TLinkLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TLinkLabel(QWidget* parent = nullptr);
    ~TLinkLabel() override;

Q_SIGNALS:
    void Clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool Pressed = false;
};

} // namespace tollmarsh
