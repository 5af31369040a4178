#include "ui/QtDispatcher.h"

#include <functional>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "platform/Thread.h"

namespace tollmarsh
{

namespace
{

void RunOnUiThread(const std::function<void()>& call)
{
    QCoreApplication* application = QCoreApplication::instance();
    // A blocking queued call made on the UI thread itself would wait for ever.
    if (application == nullptr || QThread::currentThread() == application->thread())
    {
        call();
        return;
    }
    QMetaObject::invokeMethod(application, [&call] { call(); }, Qt::BlockingQueuedConnection);
}

} // namespace

TSynchronizeDispatcher::TSynchronizeDispatcher()
{
    SetSynchronizeDispatcher(&RunOnUiThread);
}

TSynchronizeDispatcher::~TSynchronizeDispatcher()
{
    SetSynchronizeDispatcher({});
}

} // namespace tollmarsh
