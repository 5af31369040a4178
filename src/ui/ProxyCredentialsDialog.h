#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace tollmarsh
{

/// What the user typed into the proxy credentials dialog.
struct TProxyCredentialsAnswer
{
    QString User;
    QString Password;
    bool Remember = false;
};

/// The small dialog the window shows when the proxy `hostPort` refuses us and no credentials
/// are stored: user name, password (masked), "Remember in the keyring". Modal; UI thread only.
/// False when cancelled. `prepare`, when given, is called with the dialog before it is shown
/// (tests fill it in and close it from there).
bool RunProxyCredentialsDialog(QWidget* parent, const QString& hostPort, TProxyCredentialsAnswer& answer,
                               const std::function<void(QWidget& dialog)>& prepare = {});

/// Lets the core ask the user for proxy credentials for the life of the object: the question
/// reaches `ask` on the UI thread (from another thread through a blocking queued call), the
/// answer goes back as the core's secret and the typed password is wiped from Qt's copies.
/// Create it on the UI thread after QApplication; the window's main holds one, the command
/// line never does.
class TProxyCredentialPromptScope
{
public:
    using Ask = std::function<bool(const QString& hostPort, TProxyCredentialsAnswer& answer)>;

    /// `ask` defaults to RunProxyCredentialsDialog over the active window.
    explicit TProxyCredentialPromptScope(Ask ask = {});
    ~TProxyCredentialPromptScope();
    TProxyCredentialPromptScope(const TProxyCredentialPromptScope&) = delete;
    TProxyCredentialPromptScope& operator=(const TProxyCredentialPromptScope&) = delete;
};

} // namespace tollmarsh
