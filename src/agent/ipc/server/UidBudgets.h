#pragma once

#include "ipc/server/TokenBucket.h"

#include <QtGlobal>
#include <map>
#include <sys/types.h>

namespace agent {

class Clock;

// What each uid may still spend at the IPC server, whatever connection it
// comes on: a token bucket for its requests, one for its new connections
// (root's are not metered), and the bytes of unfinished and unhandled
// frames, its own beside everyone's. The budgets belong to the uid, not to
// its connections: closing and connecting again gets no fresh budget, so a
// uid is forgotten only once it has no connection and its budgets have
// filled up again. Plain code on agent::Clock (the process's clock unless
// one is given).
class UidBudgets
{
public:
    struct Rates
    {
        int requestsPerSecond = 100;
        int requestBurst = 200;
        int connectionsPerSecond = 10;
        int connectionBurst = 64;
        qint64 input = 16 * 1024 * 1024; // all uids
        qint64 inputPerUid = 2 * 1024 * 1024;
    };

    UidBudgets();
    explicit UidBudgets(const Rates& rates, const Clock* clock = nullptr);

    // A connection of uid opened / closed; charged: what it had charged to
    // the input budgets.
    void connected(uid_t uid);
    void disconnected(uid_t uid, qint64 charged);
    int connections(uid_t uid) const;

    // Spends one of the uid's request tokens, or one of its connection
    // tokens (root always has one: it can stop the service anyway, and the
    // service's own tools open many connections at once as root).
    bool takeRequest(uid_t uid);
    bool takeConnection(uid_t uid);
    // How soon to look again for a token at perSecond: about a token's time,
    // but at least ten times a second so that a slow rate's token is not
    // missed by a whole period.
    static int retryIntervalMs(int perSecond);

    // A connection's charge to the input budgets goes from `from` to `to`
    // bytes; false when the new charge (if any) passes everyone's budget or
    // the uid's.
    bool recharge(uid_t uid, qint64 from, qint64 to);
    qint64 input() const { return m_input; }
    qint64 input(uid_t uid) const;

    // Forgets the uids whose state a fresh one would equal.
    void forgetIdle();
    bool empty() const { return m_uids.empty(); }

private:
    struct Budget
    {
        int connections = 0;
        qint64 input = 0;
        TokenBucket requests;
        TokenBucket connects;
    };

    qint64 nowMs() const;
    Budget& budgetOf(uid_t uid);

    Rates m_rates;
    const Clock* m_clock;
    std::map<uid_t, Budget> m_uids;
    qint64 m_input = 0;
};

} // namespace agent
