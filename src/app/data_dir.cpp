#include "app/data_dir.hpp"

namespace varnel::app {

Result<std::filesystem::path> data_dir(const std::optional<std::string>& xdg_data_home,
                                       const std::optional<std::string>& home) {
    // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
    if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
        return std::filesystem::path(*xdg_data_home) / data_dir_name;
    }
    if (!home || home->empty()) return fail("impossible de déterminer le répertoire de données");
    return std::filesystem::path(*home) / ".local" / "share" / data_dir_name;
}

}  // namespace varnel::app
