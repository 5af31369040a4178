/*
 * Asks the user for proxy credentials in a modal dialog and hands them to the core. The prompt
 * scope installs a callback in the core that runs the question on the UI thread, turns the typed
 * password into the core's secret, and overwrites the copies Qt held; its destructor removes the
 * callback again.
 */
#include "ui/ProxyCredentialsDialog.h"

#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QThread>
#include <QVBoxLayout>

#include "platform/ProxyCredentials.h"
#include "platform/Secret.h"

namespace tollmarsh
{

namespace
{

void Wipe(QString& text)
{
    // Zeros are written over the characters before the text is emptied, so they do not linger in
    // the freed buffer.
    text.fill(QChar(0));
    text.clear();
}

} // namespace

bool RunProxyCredentialsDialog(QWidget* parent, const QString& hostPort, TProxyCredentialsAnswer& answer,
                               const std::function<void(QWidget& dialog)>& prepare)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("ProxyCredentials"));
    dialog.setWindowTitle(QStringLiteral("Tollmarsh"));
    auto* layout = new QVBoxLayout(&dialog);
    // Plain text, so that a host name with markup characters is shown as it is and not read as
    // HTML.
    auto* text = new QLabel(QStringLiteral("The proxy %1 asks for a user name and password.").arg(hostPort), &dialog);
    text->setObjectName(QStringLiteral("lbProxyQuestion"));
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto* form = new QFormLayout;
    auto* user = new QLineEdit(&dialog);
    user->setObjectName(QStringLiteral("edProxyUser"));
    user->setPlaceholderText(QStringLiteral("DOMAIN\\name"));
    auto* password = new QLineEdit(&dialog);
    password->setObjectName(QStringLiteral("edProxyPassword"));
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("&User name:"), user);
    form->addRow(QStringLiteral("&Password:"), password);
    layout->addLayout(form);
    auto* remember = new QCheckBox(QStringLiteral("&Remember in the keyring"), &dialog);
    remember->setObjectName(QStringLiteral("cbProxyRemember"));
    layout->addWidget(remember);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->setObjectName(QStringLiteral("bbProxyButtons"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // The controls already exist here, so `prepare` can find them by their object names.
    if (prepare)
        prepare(dialog);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // On Cancel the answer is left untouched.
    if (accepted)
    {
        answer.User = user->text();
        answer.Password = password->text();
        answer.Remember = remember->isChecked();
    }
    // The edit's own buffer goes with the dialog; what it handed out is wiped by the caller.
    password->clear();
    return accepted;
}

TProxyCredentialPromptScope::TProxyCredentialPromptScope(Ask ask)
{
    if (!ask)
        ask = [](const QString& hostPort, TProxyCredentialsAnswer& answer) {
            return RunProxyCredentialsDialog(QApplication::activeWindow(), hostPort, answer);
        };
    SetProxyCredentialPrompt([ask](const std::string& hostPort, std::string& user, MTSecret& password,
                                   bool& remember) {
        TProxyCredentialsAnswer answer;
        bool given = false;
        // Captures by reference are valid even across threads: the blocking queued call makes this
        // thread wait until the lambda has run on the UI thread.
        const auto askOnUiThread = [&] { given = ask(QString::fromStdString(hostPort), answer); };
        // A blocking queued call made from the UI thread itself would wait for ever, so there it
        // runs directly.
        if (QThread::currentThread() == qApp->thread())
            askOnUiThread();
        else
            QMetaObject::invokeMethod(qApp, askOnUiThread, Qt::BlockingQueuedConnection);
        if (given)
        {
            user = answer.User.toStdString();
            // The password reaches the secret as UTF-8; the byte copy is then zeroed.
            QByteArray bytes = answer.Password.toUtf8();
            password.Assign(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            bytes.fill('\0');
            remember = answer.Remember;
        }
        // Wiped whether the user answered or cancelled.
        Wipe(answer.Password);
        return given;
    });
}

TProxyCredentialPromptScope::~TProxyCredentialPromptScope()
{
    SetProxyCredentialPrompt({});
}

} // namespace tollmarsh
