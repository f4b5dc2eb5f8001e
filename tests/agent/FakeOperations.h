#pragma once

#include "operations/Operations.h"
#include "utils/Errors.h"

#include <atomic>

// Session operations for in-process tests: a fixed user, optional failures,
// and counters. Installed with agent::setOperations for the object's lifetime.
class FakeOperations : public agent::Operations
{
public:
    FakeOperations() { agent::setOperations(this); }
    ~FakeOperations() override { agent::setOperations(nullptr); }

    QString getCurrentUser() override
    {
        if (failUser)
            throw agent::OperationError(QStringLiteral("no such user"));
        return user;
    }
    double getIdleDuration() override { return 0; }
    void initIdleDuration(int) override { }
    void loggoff() override { ++logoffs; }

    QString user = QStringLiteral("alice");
    bool failUser = false;
    std::atomic<int> logoffs { 0 };
};
