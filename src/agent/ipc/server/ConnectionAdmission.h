#pragma once

#include <QtGlobal>
#include <functional>

namespace agent {

// Who gets a place among the IPC server's connections: the rule, apart from
// the sockets. Every local user may connect, so no uid holds more than its
// cap, and the last places are kept for preferred peers (by default, uids
// that have an account) that hold at most one connection yet.
class ConnectionAdmission
{
public:
    struct Caps
    {
        int maxClients = 4096;
        int maxClientsPerUid = 64;
        // Places kept for preferred peers; -1: a quarter of maxClients.
        int reservedClients = -1;

        int reserved() const { return reservedClients >= 0 ? reservedClients : maxClients / 4; }
    };

    enum class Verdict {
        Admitted,
        AllPlacesTaken, // maxClients connections open
        UidAtItsCap, // the uid holds maxClientsPerUid
        PlacesKept, // only the reserved places are left, and the peer may not take one
    };

    ConnectionAdmission();
    explicit ConnectionAdmission(const Caps& caps);

    const Caps& caps() const { return m_caps; }
    // The caps lowered to fit an open-files limit, keeping a margin of
    // descriptors for everything else the process opens; the same caps when
    // they fit.
    static Caps fittedToOpenFiles(Caps caps, quint64 openFiles);

    // Whether the connections open fill every place that is not reserved:
    // the server then closes those whose peers have gone before deciding.
    bool crowded(int open) const;
    // Whether a uid holding this many may get no more.
    bool uidFull(int held) const;
    // open: connections open; held: those of the peer's uid; preferred: asked
    // only when a kept place is at stake (it may look up an account).
    Verdict decide(int open, int held, const std::function<bool()>& preferred) const;

private:
    Caps m_caps;
};

} // namespace agent
