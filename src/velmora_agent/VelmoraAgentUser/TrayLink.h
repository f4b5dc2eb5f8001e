#pragma once

class MessagesProcessor;

// Owns the service link thread for the tray controller. A running QThread
// must not be destroyed (Qt aborts the process), so release() stops the
// thread and frees it only once it has ended; one that does not end within
// the bounded wait is left alive until the process exits.
class TrayLink
{
public:
    TrayLink() = default;
    ~TrayLink() { release(); }
    TrayLink(const TrayLink&) = delete;
    TrayLink& operator=(const TrayLink&) = delete;

    // Creates the link thread object, whose constructor connects to the
    // service (blocking while it retries). Not started.
    void open();
    // Stops the thread (again: the stop in quit may have been skipped by an
    // error) and frees it once it has ended. Safe to call repeatedly.
    void release();

    MessagesProcessor* get() const { return m_ipc; }
    MessagesProcessor* operator->() const { return m_ipc; }

private:
    MessagesProcessor* m_ipc = nullptr;
};
