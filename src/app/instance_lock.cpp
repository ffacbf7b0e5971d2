#include "app/instance_lock.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace varnel::app {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(Error(error.message()).context("create data dir"));
    const auto path = data_dir / instance_lock_file_name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(Error(std::error_code(errno, std::generic_category()).message())
                        .context("open " + path.string()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return fail(instance_busy_message);
        return fail(Error(std::error_code(code, std::generic_category()).message())
                        .context("lock " + path.string()));
    }
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd >= 0) ::close(fd);
}

}  // namespace varnel::app
