/*
 * Serves a ServerIPC from a worker thread and lets the test's thread steer and observe it.
 * Requests reach onRequest() on the worker, which records them and answers those for information.
 * The test's thread reads that record under m_mutex, and m_changed signals both the outcome of
 * startup and each new request. Work on the server itself goes the other way, through
 * runOnServiceThread(), and is skipped while no server is listening.
 */
#include "TestService.h"

#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"
#include "service/SocketPaths.h"
#include "utils/Errors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <exception>

class TestService::Thread : public QThread
{
public:
    explicit Thread(TestService* owner)
        : m_owner(owner)
    { }

    // Set once listening (or failed); guarded by m_owner->m_mutex.
    bool ready = false;
    QString error;
    // Points at a local of run(), so it is non-null only between a successful listen and the end
    // of the event loop.
    agent::ServerIPC* server = nullptr;

protected:
    void run() override
    {
        // Built here rather than in the constructor so that the server belongs to this thread and
        // its events are handled by exec() below.
        agent::ServerIPC ipc(m_owner->m_limits);
        QObject::connect(&ipc, &agent::ServerIPC::requestReceived,
            [this, &ipc](agent::ServerIPC::ClientId client, quint8 kind, const QByteArray& payload) {
                m_owner->onRequest(ipc, client, kind, payload);
            });
        QString failure;
        try {
            ipc.listen(m_owner->m_path, 0666);
        } catch (const std::exception& e) {
            // An exception must not leave run(); its text is kept so that start() can throw it on
            // the caller's thread.
            failure = QString::fromUtf8(e.what());
        }
        {
            QMutexLocker lock(&m_owner->m_mutex);
            ready = true;
            error = failure;
            server = failure.isEmpty() ? &ipc : nullptr;
            m_owner->m_changed.wakeAll();
        }
        if (failure.isEmpty())
            exec();
        {
            // Withdrawn under the lock before closing, so that later lookups find null instead of
            // a server about to leave scope.
            QMutexLocker lock(&m_owner->m_mutex);
            server = nullptr;
        }
        ipc.close();
    }

private:
    TestService* m_owner;
};

TestService::TestService(const QString& socketPath, const agent::ServerIPC::Limits& limits)
    : m_path(socketPath.isEmpty() ? agent::ipcSocketPath(agent::IPC_PORT()) : socketPath)
    , m_limits(limits)
{ }

TestService::~TestService()
{
    stop();
}

void TestService::start()
{
    if (m_thread)
        return;
    m_thread = new Thread(this);
    m_thread->setObjectName(QStringLiteral("TestService"));
    m_thread->start();
    QMutexLocker lock(&m_mutex);
    // The flag covers a thread that became ready before the lock was taken, as well as spurious
    // wakeups.
    while (!m_thread->ready)
        m_changed.wait(&m_mutex);
    const QString error = m_thread->error;
    // Released before stop(), which joins the thread: run() may still need this mutex to clear its
    // server pointer, and holding it would deadlock.
    lock.unlock();
    if (!error.isEmpty()) {
        stop();
        throw agent::IpcError(error);
    }
}

void TestService::stop()
{
    if (!m_thread)
        return;
    m_thread->quit();
    // The thread object may be deleted only after run() has returned. Recorded requests and
    // configured answers belong to the service and survive a restart.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void TestService::setInformation(const QVariantMap& mapping)
{
    QMutexLocker lock(&m_mutex);
    m_information = mapping;
}

void TestService::setInformationPayload(const QByteArray& payload)
{
    QMutexLocker lock(&m_mutex);
    // Even an empty payload counts as set, and a later setInformation() does not displace it.
    m_informationPayload = payload;
}

void TestService::setAnswerInformation(bool answer)
{
    QMutexLocker lock(&m_mutex);
    m_answerInformation = answer;
}

QList<TestService::Request> TestService::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<TestService::Request> TestService::requests(quint8 kind) const
{
    QList<Request> result;
    for (const Request& request : requests()) {
        if (request.kind == kind)
            result.append(request);
    }
    return result;
}

void TestService::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
    // Runs parallel to m_requests, index by index, so both are always cleared and extended
    // together.
    m_taken.clear();
}

bool TestService::waitForRequest(quint8 kind, int timeoutMs, QByteArray* payload, uint* uid)
{
    std::optional<Request> found;
    waitUntil(
        [&] {
            QMutexLocker lock(&m_mutex);
            for (int i = 0; i < m_requests.size(); ++i) {
                if (m_requests.at(i).kind == kind && !m_taken.at(i)) {
                    // Marked rather than removed, so requests() still lists it. With two logins
                    // recorded, the first call returns index 0, the next index 1, and a third
                    // waits for a new one.
                    m_taken[i] = true;
                    found = m_requests.at(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (!found)
        return false;
    if (payload)
        *payload = found->payload;
    if (uid)
        *uid = found->uid;
    return true;
}

int TestService::sendToAll(quint8 kind, const QByteArray& payload)
{
    int reached = 0;
    runOnServiceThread([&](agent::ServerIPC& server) {
        for (const agent::ServerIPC::ClientId id : server.clients())
            reached += server.send(id, kind, payload) ? 1 : 0;
    });
    return reached;
}

void TestService::closeAll()
{
    runOnServiceThread([](agent::ServerIPC& server) { server.disconnectAll(); });
}

int TestService::clientCount() const
{
    int count = 0;
    runOnServiceThread([&](agent::ServerIPC& server) { count = server.clients().size(); });
    return count;
}

bool TestService::waitForClients(int count, int timeoutMs)
{
    // The count must match exactly: waiting for 1 while 2 are connected succeeds only once one
    // leaves. Connections do not signal m_changed, so the polling in waitUntil() notices them.
    return waitUntil([&] { return clientCount() == count; }, timeoutMs);
}

QList<uint> TestService::clientUids() const
{
    QList<uint> uids;
    runOnServiceThread([&](agent::ServerIPC& server) {
        for (agent::ServerIPC::ClientId id : server.clients())
            uids.append(uint(server.peerUid(id)));
    });
    return uids;
}

QByteArray TestService::emptyMappingPickle()
{
    // The literal's own length is used, so the zero byte inside does not cut the payload short.
    return QByteArrayLiteral("\x80\x02}q\x00.");
}

void TestService::runOnServiceThread(const std::function<void(agent::ServerIPC&)>& fn) const
{
    QMutexLocker lock(&m_mutex);
    agent::ServerIPC* server = m_thread ? m_thread->server : nullptr;
    // Must be released before the blocking call, because the service thread may be waiting for it
    // in onRequest() and could not reach the queued function.
    lock.unlock();
    if (!server)
        return;
    // A blocking queued call to the current thread would wait for itself forever, so the function
    // runs directly.
    if (QThread::currentThread() == m_thread) {
        fn(*server);
        return;
    }
    // The server lives on the service thread; it stays alive until stop(),
    // which only the test's thread calls.
    QMetaObject::invokeMethod(
        server, [&fn, server] { fn(*server); }, Qt::BlockingQueuedConnection);
}

bool TestService::waitUntil(const std::function<bool()>& condition, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Tested before the deadline and without m_mutex held, since conditions lock it
        // themselves; a timeout of 0 still gets one check.
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        // Keep the caller's thread responsive: code under test may need its
        // event loop to send what we are waiting for.
        if (QCoreApplication::instance()
            && QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Sleeps at most 10 ms, or less near the deadline (4 ms left means 4 ms). A signal missed
        // since the check therefore only delays the next one briefly.
        QMutexLocker lock(&m_mutex);
        m_changed.wait(&m_mutex, QDeadlineTimer(qMin<qint64>(10, deadline.remainingTime())));
    }
}

void TestService::onRequest(agent::ServerIPC& server, quint64 client, quint8 kind, const QByteArray& payload)
{
    std::optional<QByteArray> answer;
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(Request { client, kind, payload, uint(server.peerUid(client)) });
        m_taken.append(false);
        m_changed.wakeAll();
        if (kind == agent::REQ_INFORMATION && m_answerInformation) {
            if (m_informationPayload)
                answer = *m_informationPayload;
            else if (m_information && !m_information->isEmpty()) {
                // When pickling fails the answer stays unset, so the client receives nothing for
                // this request.
                try {
                    answer = agent::pickle::dumps(*m_information);
                } catch (const agent::PickleError& e) {
                    // Thrown on the service thread's event loop: report it, do not crash the run.
                    qWarning("TestService cannot pickle the information: %s", e.what());
                }
            } else
                answer = emptyMappingPickle();
        }
    }
    // Sent after the lock is released, so waitForRequest() can return before the answer has gone
    // out.
    if (answer)
        server.send(client, agent::MSG_INFORMATION, *answer);
}
