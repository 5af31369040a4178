/*
 * A borderless, always-on-top splash window with one bold label, centred on the primary screen
 * each time it is shown. Esc, or a close while it is visible, emits Cancelled instead of ending
 * anything itself; paint events are counted for tests.
 */
#include "ui/CheckConfig.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>

#include "ui/TextFit.h"
#include "ui/UiFonts.h"

namespace tollmarsh
{

TCheckConfiguration::TCheckConfiguration(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("CheckConfiguration"));
    setWindowTitle(QStringLiteral("Checking configuration..."));
    setFixedSize(313, 36);
    mainlabel = new QLabel(QStringLiteral("Getting configuration from Internet. Please wait ..."), this);
    mainlabel->setObjectName(QStringLiteral("mainlabel"));
    // The label ends at x 304 and y 26 inside the 313 × 36 window, leaving margins on every side.
    mainlabel->setGeometry(17, 9, 287, 17);
    mainlabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    mainlabel->setFont(TUiFonts::BaseBold());
    // Made for a narrower font: with a wider one the text takes the splash's whole width, then a
    // smaller size.
    FitToNeighbours(mainlabel);
}

TCheckConfiguration::~TCheckConfiguration() = default;

void TCheckConfiguration::showEvent(QShowEvent* event)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen())
    {
        const QRect area = screen->geometry();
        // Centred on the primary screen each time it is shown: on a 1920 × 1080 screen at the
        // origin the window lands at (803, 522).
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    QWidget::showEvent(event);
}

void TCheckConfiguration::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
    {
        Q_EMIT Cancelled();
        // Esc is consumed here and not passed on to the base class.
        return;
    }
    QWidget::keyPressEvent(event);
}

void TCheckConfiguration::closeEvent(QCloseEvent* event)
{
    // Only a visible splash cancels, so closing it while hidden does not give up the start-up.
    if (isVisible())
        Q_EMIT Cancelled();
    QWidget::closeEvent(event);
}

void TCheckConfiguration::paintEvent(QPaintEvent* event)
{
    ++Paints;
    QWidget::paintEvent(event);
}

} // namespace tollmarsh
