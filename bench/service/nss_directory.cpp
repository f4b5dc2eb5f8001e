// Preloaded into the service by bench_service_steady: a directory behind NSS
// for accounts that do not exist on the machine, and a counter of every
// account and group lookup the service makes.
//
// Accounts "vbench<N>" (N < 10000) have uid 70000 + N and the primary group
// 100 ("users"); every other name or uid goes to the C library. Each lookup,
// answered here or not, appends its function's name as one line to the file
// in VBENCH_NSS_LOG, so the benchmark counts lookups by counting lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr uid_t kFirstUid = 70000;
constexpr uid_t kAccounts = 10000;
constexpr gid_t kUsersGid = 100;

void counted(const char* function)
{
    const char* path = std::getenv("VBENCH_NSS_LOG");
    if (!path)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s\n", function);
    if (::write(fd, line, size_t(n)) != n)
        errno = 0;
    ::close(fd);
}

// The account number of a bench name, or -1.
long accountNumber(const char* name)
{
    if (std::strncmp(name, "vbench", 6) != 0 || name[6] == '\0')
        return -1;
    char* end = nullptr;
    const long n = std::strtol(name + 6, &end, 10);
    return (*end == '\0' && n >= 0 && n < long(kAccounts)) ? n : -1;
}

// Fills the entry of account n into the caller's buffer, as NSS does.
int fill(long n, passwd* entry, char* buffer, size_t size, passwd** result)
{
    const int needed = std::snprintf(
        buffer, size, "vbench%ld%cx%c%c/nonexistent%c/usr/sbin/nologin", n, '\0', '\0', '\0', '\0');
    if (needed < 0 || size_t(needed) + 1 > size) {
        *result = nullptr;
        return ERANGE;
    }
    entry->pw_name = buffer;
    entry->pw_passwd = buffer + std::strlen(buffer) + 1;
    entry->pw_gecos = entry->pw_passwd + 2;
    entry->pw_dir = entry->pw_gecos + 1;
    entry->pw_shell = entry->pw_dir + std::strlen(entry->pw_dir) + 1;
    entry->pw_uid = kFirstUid + uid_t(n);
    entry->pw_gid = kUsersGid;
    *result = entry;
    return 0;
}

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int getpwnam_r(const char* name, passwd* entry, char* buffer, size_t size, passwd** result)
{
    counted("getpwnam_r");
    if (const long n = accountNumber(name); n >= 0)
        return fill(n, entry, buffer, size, result);
    using Real = int (*)(const char*, passwd*, char*, size_t, passwd**);
    static const Real real = next<Real>("getpwnam_r");
    return real(name, entry, buffer, size, result);
}

int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** result)
{
    counted("getpwuid_r");
    if (uid >= kFirstUid && uid < kFirstUid + kAccounts)
        return fill(long(uid - kFirstUid), entry, buffer, size, result);
    using Real = int (*)(uid_t, passwd*, char*, size_t, passwd**);
    static const Real real = next<Real>("getpwuid_r");
    return real(uid, entry, buffer, size, result);
}

int getgrouplist(const char* user, gid_t group, gid_t* groups, int* count)
{
    counted("getgrouplist");
    if (accountNumber(user) >= 0) {
        // Only the primary group, as for an account in no other group.
        const int wanted = 1;
        if (*count < wanted) {
            *count = wanted;
            return -1;
        }
        groups[0] = group;
        *count = wanted;
        return wanted;
    }
    using Real = int (*)(const char*, gid_t, gid_t*, int*);
    static const Real real = next<Real>("getgrouplist");
    return real(user, group, groups, count);
}

int getgrnam_r(const char* name, group* entry, char* buffer, size_t size, group** result)
{
    counted("getgrnam_r");
    using Real = int (*)(const char*, group*, char*, size_t, group**);
    static const Real real = next<Real>("getgrnam_r");
    return real(name, entry, buffer, size, result);
}

int getgrgid_r(gid_t gid, group* entry, char* buffer, size_t size, group** result)
{
    counted("getgrgid_r");
    using Real = int (*)(gid_t, group*, char*, size_t, group**);
    static const Real real = next<Real>("getgrgid_r");
    return real(gid, entry, buffer, size, result);
}

} // extern "C"
