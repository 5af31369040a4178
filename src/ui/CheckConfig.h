#pragma once

#include <QWidget>

class QLabel;

namespace tollmarsh
{

/// The borderless splash shown while the service configuration is fetched at start: client area
/// 313 × 36, centred on the screen, caption "Checking configuration...", one bold label
/// `mainlabel`. Created hidden; the main window shows and hides it. UI thread.
class TCheckConfiguration : public QWidget
{
    Q_OBJECT

public:
    explicit TCheckConfiguration(QWidget* parent = nullptr);
    ~TCheckConfiguration() override;

    QLabel* mainlabel = nullptr;

    /// Paint events received so far (for tests that the splash is really drawn).
    int PaintCount() const { return Paints; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int Paints = 0;
};

} // namespace tollmarsh
