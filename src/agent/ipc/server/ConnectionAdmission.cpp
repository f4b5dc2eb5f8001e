/*
 * Decides whether a new connection gets a place, from counts the caller passes in; only the caps
 * are stored here. fittedToOpenFiles lowers caps to a descriptor limit, and decide applies them to
 * one peer.
 */
#include "ipc/server/ConnectionAdmission.h"

#include <algorithm>

namespace agent {

namespace {

    // Descriptors kept free for everything else the process opens.
    constexpr quint64 kDescriptorMargin = 64;

} // namespace

ConnectionAdmission::ConnectionAdmission()
    : m_caps()
{ }

ConnectionAdmission::ConnectionAdmission(const Caps& caps)
    : m_caps(caps)
{ }

ConnectionAdmission::Caps ConnectionAdmission::fittedToOpenFiles(Caps caps, quint64 openFiles)
{
    // A limit of 1024 leaves 960 places; at 128 or less half is taken, so the subtraction cannot
    // wrap.
    const quint64 room = openFiles > kDescriptorMargin * 2 ? openFiles - kDescriptorMargin : openFiles / 2;
    if (quint64(caps.maxClients) <= room)
        return caps;
    caps.maxClients = int(std::max<quint64>(room, 1));
    caps.maxClientsPerUid = std::min(caps.maxClientsPerUid, std::max(1, caps.maxClients / 4));
    if (caps.reservedClients > caps.maxClients / 2)
        caps.reservedClients = caps.maxClients / 2;
    return caps;
}

bool ConnectionAdmission::crowded(int open) const
{
    return open >= m_caps.maxClients - m_caps.reserved();
}

bool ConnectionAdmission::uidFull(int held) const
{
    return held >= m_caps.maxClientsPerUid;
}

ConnectionAdmission::Verdict ConnectionAdmission::decide(
    int open, int held, const std::function<bool()>& preferred) const
{
    if (open >= m_caps.maxClients)
        return Verdict::AllPlacesTaken;
    if (uidFull(held))
        return Verdict::UidAtItsCap;
    // Testing held first means preferred() runs only for a uid with no connection; with the
    // default caps that starts at 3072 open.
    if (crowded(open) && (held >= 1 || !preferred()))
        return Verdict::PlacesKept;
    return Verdict::Admitted;
}

} // namespace agent
