#pragma once

#include "operations/Operations.h"
#include "utils/Errors.h"

#include <QList>
#include <QString>
#include <atomic>
#include <optional>
#include <pwd.h>
#include <unistd.h>

// Session operations for in-process tests: a settable user and idle reading,
// optional failures, and a record of what was asked of the platform. The test
// installs it with agent::setOperations.
class FakeOperations : public agent::Operations
{
public:
    FakeOperations() = default;
    FakeOperations(const FakeOperations& other) { *this = other; }
    // A fixture starts each case afresh with `ops = FakeOperations()`.
    FakeOperations& operator=(const FakeOperations& other)
    {
        user = other.user;
        failUser = other.failUser;
        idle = other.idle;
        idleError = other.idleError;
        initFails = other.initFails;
        idleReadings = other.idleReadings;
        initCalls = other.initCalls;
        logoffs = other.logoffs.load();
        return *this;
    }

    QString getCurrentUser() override
    {
        if (failUser)
            throw agent::OperationError(QStringLiteral("no such user"));
        return user;
    }
    double getIdleDuration() override
    {
        ++idleReadings;
        if (idleError)
            throw agent::OperationError(*idleError);
        return idle;
    }
    void initIdleDuration(int seconds) override
    {
        if (initFails)
            throw agent::OperationError(QStringLiteral("screen saver unavailable"));
        initCalls.append(seconds);
    }
    void loggoff() override { ++logoffs; }

    // This process's own account unless the test names another.
    QString user = ownAccount();
    bool failUser = false;
    double idle = 0;
    std::optional<QString> idleError;
    bool initFails = false;
    int idleReadings = 0;
    QList<int> initCalls;
    std::atomic<int> logoffs { 0 };

private:
    static QString ownAccount()
    {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("root");
    }
};
