/*
 * Takes an exclusive flock on a file in the data folder and ties it to an object owning the
 * descriptor; closing that releases the lock, while the file stays.
 */
#include "app/instance_lock.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/data_dir.hpp"
#include "util/os_error.hpp"

namespace varnel::app {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
    if (auto prepared = prepare_data_dir(data_dir); !prepared) return fail(prepared.error());
    const auto path = data_dir / instance_lock_file_name;
    // Without O_CLOEXEC, a program started from this process could inherit the descriptor and keep
    // the lock after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(Error(os_error::describe(errno))
                        .context("impossible d'ouvrir le verrou du dossier de données " + path.string()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return fail(Error("verrou " + path.string() + " tenu par un autre processus")
                            .context(instance_busy_message));
        }
        return fail(Error(os_error::describe(code))
                        .context("impossible de verrouiller le dossier de données " + path.string()));
    }
    return InstanceLock(fd);
}

// The source is left with -1, so the descriptor is closed once.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd >= 0) ::close(fd);
}

}  // namespace varnel::app
