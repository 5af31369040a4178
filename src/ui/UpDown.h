#pragma once

#include <QTimer>
#include <QWidget>

class QLineEdit;

namespace tollmarsh
{

/// A pair of up and down arrows bound to an edit that shows its position: a click on the upper
/// half moves the position one step up, on the lower half one step down (held down, it
/// repeats), never past the range unless wrap-around is on. It takes no keyboard focus. UI thread.
class TUpDown : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int minimum READ Minimum)
    Q_PROPERTY(int maximum READ Maximum)
    Q_PROPERTY(int position READ Position WRITE SetPosition NOTIFY PositionChanged)
    Q_PROPERTY(bool wrap READ Wrap WRITE SetWrap)

public:
    explicit TUpDown(QWidget* parent = nullptr);
    ~TUpDown() override;

    /// The edit that shows the position (not owned); it shows it at once.
    void SetAssociate(QLineEdit* edit);
    QLineEdit* Associate() const { return AssociateEdit; }
    /// Sets the range and brings the position into it.
    void SetRange(int minimum, int maximum);
    int Minimum() const { return Min; }
    int Maximum() const { return Max; }
    /// Sets the position, kept within the range, and shows it in the edit.
    void SetPosition(int position);
    int Position() const { return Pos; }
    void SetWrap(bool wrap) { WrapAround = wrap; }
    bool Wrap() const { return WrapAround; }
    /// One step up (+1) or down (-1), as a click on an arrow does.
    void Step(int direction);

Q_SIGNALS:
    void PositionChanged(int position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ShowPosition();
    void RepeatStep();

    QLineEdit* AssociateEdit = nullptr;
    int Min = 0;
    int Max = 100;
    int Pos = 0;
    bool WrapAround = false;
    int PressedDirection = 0;
    QTimer Repeat;
};

} // namespace tollmarsh
