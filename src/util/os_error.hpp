/*
 * Words system errors for display, from an errno number or from a `std::error_code`, the second
 * form relying on the first where the value is an errno.
 */
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

// System errors as the doctor reads them: the common causes in French, any
// other one as the system words it.
namespace varnel::os_error {

[[nodiscard]] inline std::string describe(int code) {
    switch (code) {
        case ENOTDIR:
            return "un élément du chemin est un fichier, pas un dossier";
        case EEXIST:
            return "un fichier existe déjà sous ce nom";
        case EISDIR:
            return "un dossier porte déjà ce nom à la place d'un fichier";
        case EACCES:
        case EPERM:
            return "permission refusée";
        case ENOENT:
            return "chemin introuvable";
        case ENOSPC:
        // An exhausted quota is reported like a full disk.
        case EDQUOT:
            return "disque plein";
        case EROFS:
            return "disque en lecture seule";
        // `open` with O_NOFOLLOW gives ELOOP on a symbolic link, as does a path that goes through
        // too many links.
        case ELOOP:
            return "lien symbolique refusé";
        case ENAMETOOLONG:
            return "chemin trop long";
        case EIO:
            return "erreur de lecture ou d'écriture du disque";
        default:
            return std::strerror(code);
    }
}

[[nodiscard]] inline std::string describe(const std::error_code& error) {
    // The number is an errno only in these two categories; elsewhere 2 need not mean ENOENT, so
    // the category words its own error.
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        return describe(error.value());
    }
    return error.message();
}

}  // namespace varnel::os_error
