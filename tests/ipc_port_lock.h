#pragma once
// Held for the whole run by every test program that listens on or connects to the channel port,
// or starts a window instance of parvela. ctest's RESOURCE_LOCK orders the tests of one ctest
// run only; several clones tested at once on one machine share the port too.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace parvela::testing_support {

class IpcPortLock {
public:
    IpcPortLock()
    {
#ifndef _WIN32
        fd_ = ::open("/tmp/parvela-ipc-port.lock", O_CREAT | O_RDONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX); // released by the kernel however the program ends
#endif
    }
    ~IpcPortLock()
    {
#ifndef _WIN32
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }
    IpcPortLock(const IpcPortLock &) = delete;
    IpcPortLock &operator=(const IpcPortLock &) = delete;

private:
    int fd_ = -1;
};

} // namespace parvela::testing_support
