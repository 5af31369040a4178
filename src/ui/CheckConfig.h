#pragma once

#include <QWidget>

class QLabel;

namespace tollmarsh
{

/// The borderless splash shown while the service configuration is fetched at start: client area
/// 313 × 36, centred on the screen, caption "Checking configuration...", one bold label
/// `mainlabel`. Created hidden; the main window shows and hides it. Esc or a close request from
/// the window manager while it is shown ask for the start-up to be given up (Cancelled). UI thread.
class TCheckConfiguration : public QWidget
{
    Q_OBJECT

public:
    explicit TCheckConfiguration(QWidget* parent = nullptr);
    ~TCheckConfiguration() override;

    QLabel* mainlabel = nullptr;

    /// Paint events received so far (for tests that the splash is really drawn).
    int PaintCount() const { return Paints; }

Q_SIGNALS:
    /// The user closed the splash (Esc, or the window manager's close).
    void Cancelled();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int Paints = 0;
};

} // namespace tollmarsh
