#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace varnel::app {

// An exclusive lock on the data directory, held by whoever may change the
// database (the app for its whole run, a tool while it writes). The kernel
// drops it when the process ends, however it ends.
class InstanceLock {
public:
    // Takes the lock on `data_dir`/.varnel.lock without waiting; creates the
    // folder when missing and makes it private (`prepare_data_dir`). Fails with a French sentence when another process
    // holds it.
    [[nodiscard]] static Result<InstanceLock> acquire(const std::filesystem::path& data_dir);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd(fd) {}
    int fd;
};

inline constexpr const char* instance_lock_file_name = ".varnel.lock";
inline constexpr const char* instance_busy_message =
    "Varnel Médical est déjà en cours d'utilisation sur ce dossier de données.";

}  // namespace varnel::app
