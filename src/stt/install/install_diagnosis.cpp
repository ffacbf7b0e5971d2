/*
 * Turns a failed installation step into a Diagnosis: a kind, a French title and advice for the
 * user, and the raw details for support. The evidence is the tool's output, searched for known
 * phrases, and the results of a network probe. from_tool_output reads the text alone;
 * from_network_failure and model_download_checked let the probe confirm or overrule a first
 * reading. The order of the tests matters throughout, because one output can match several causes.
 * The functions share no state, and details are moved along from one to the next.
 */
#include "stt/install/install_diagnosis.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <fmt/format.h>
#include <sys/statvfs.h>

namespace varnel::stt::install::install_diagnosis {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view retry_or_support =
    "Relancez l'installation ; si l'échec se répète, transmettez les détails techniques au "
    "support.";
constexpr std::string_view python_packages =
    "Installez les paquets Debian python3 et python3-venv (sudo apt install python3 "
    "python3-venv), puis relancez l'installation.";

// tolower needs a value in unsigned char range, hence the lambda's parameter type: a plain char
// from an accented UTF-8 byte may be negative, which is undefined behaviour.
std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Plain substring search. The haystack must already be lowered and the needles written in lower
// case, or a match is missed.
template <std::size_t N>
bool mentions(const std::string& haystack, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
        return haystack.find(needle) != std::string::npos;
    });
}

}  // namespace

std::string french_number(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string result;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A separator goes in wherever the digits left are a multiple of three. For 1234567 that
        // is at index 1 (6 left) and index 4 (3 left), giving 1 234 567 with no-break spaces. The
        // index > 0 test keeps 123 from starting with one.
        if (index > 0 && (digits.size() - index) % 3 == 0) result += "\u00a0";
        result += digits[index];
    }
    return result;
}

std::string_view kind_name(Kind kind) {
    // There is no default case, so a compiler can warn when a new Kind has no name here. The
    // return after the switch covers values outside the enumerators.
    switch (kind) {
        case Kind::no_internet:
            return "no_internet";
        case Kind::index_unreachable:
            return "index_unreachable";
        case Kind::model_server_unreachable:
            return "model_server_unreachable";
        case Kind::disk_full:
            return "disk_full";
        case Kind::no_python:
            return "no_python";
        case Kind::no_venv:
            return "no_venv";
        case Kind::corrupt_download:
            return "corrupt_download";
        case Kind::self_test_failed:
            return "self_test_failed";
        case Kind::deadline:
            return "deadline";
        case Kind::stopped:
            return "stopped";
        case Kind::other:
            return "other";
    }
    return "other";
}

nlohmann::ordered_json to_json(const Diagnosis& diagnosis) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = kind_name(diagnosis.kind);
    json["title"] = diagnosis.title;
    json["advice"] = diagnosis.advice;
    json["details"] = diagnosis.details;
    return json;
}

// The folder to be filled may not exist yet, so this climbs to the nearest existing ancestor and
// measures the file system holding it. The result is empty when a relative path runs out of
// parents or statvfs fails.
std::optional<std::uint64_t> free_bytes(const fs::path& path) {
    fs::path probe = path;
    std::error_code ignored;
    while (!probe.empty() && !fs::exists(probe, ignored)) {
        // The root is its own parent, so without this test the loop would never end if the root
        // could not be examined.
        if (probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    struct statvfs info {};
    if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root, and
    // f_frsize is the unit it is counted in. The cast widens the count before the multiplication.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Decimal units, rounded to the nearest by adding half a unit before dividing: whole Go from 10 Go
// up, one decimal from 1 Go, whole Mo below. So 12,600,000,000 gives 13 Go and 350,400,000 gives
// 350 Mo.
std::string french_size(std::uint64_t bytes) {
    constexpr std::uint64_t mega = 1'000'000;
    constexpr std::uint64_t giga = 1'000'000'000;
    if (bytes >= 10 * giga)
        return fmt::format("{}\u00a0Go", french_number((bytes + giga / 2) / giga));
    if (bytes >= giga) {
        // For 1,250,000,000 bytes, adding 50,000,000 and dividing by 100,000,000 gives 13 tenths,
        // shown as 1,3 Go with the French decimal comma.
        const std::uint64_t tenths = (bytes + giga / 20) / (giga / 10);
        return fmt::format("{},{}\u00a0Go", tenths / 10, tenths % 10);
    }
    return fmt::format("{}\u00a0Mo", french_number((bytes + mega / 2) / mega));
}

Diagnosis disk_full(Space space, std::string details) {
    std::string title =
        space.needed > space.free
            ? fmt::format("Espace disque insuffisant : {} libres, {} nécessaires.",
                          french_size(space.free), french_size(space.needed))
            : fmt::format("Espace disque insuffisant : {} libres.", french_size(space.free));
    return {Kind::disk_full, std::move(title),
            "Libérez de la place sur le disque de votre dossier personnel (corbeille, "
            "téléchargements, anciens fichiers), puis relancez l'installation.",
            std::move(details)};
}

Diagnosis no_python(std::string details) {
    return {Kind::no_python, "Python 3.11 est introuvable sur cet ordinateur.",
            std::string(python_packages), std::move(details)};
}

Diagnosis no_venv(std::string details) {
    return {Kind::no_venv, "Le module venv de Python est absent de cet ordinateur.",
            std::string(python_packages), std::move(details)};
}

// Wording for the model download, whose advice can promise that the transfer resumes;
// no_internet() has the same title without that promise.
Diagnosis model_download_failed(Kind kind, std::string details) {
    switch (kind) {
        case Kind::no_internet:
            return {kind, "Pas de connexion à Internet.",
                    "Vérifiez que cet ordinateur est connecté à Internet (câble, Wi-Fi, proxy du "
                    "cabinet), puis relancez l'installation : le téléchargement reprendra là où "
                    "il s'est arrêté.",
                    std::move(details)};
        case Kind::corrupt_download:
            return {kind, "Un fichier du modèle de reconnaissance est arrivé abîmé.",
                    "Le fichier abîmé a été supprimé : relancez l'installation pour le "
                    "télécharger à nouveau.",
                    std::move(details)};
        case Kind::other:
            return {kind, "Le modèle de reconnaissance n'a pas pu être téléchargé.",
                    std::string(retry_or_support), std::move(details)};
        // Any kind without a case of its own is reported as model_server_unreachable, so the
        // returned kind can differ from the one passed in.
        default:
            return {Kind::model_server_unreachable,
                    "Le serveur du modèle de reconnaissance est injoignable.",
                    "Réessayez dans quelques minutes ; si un pare-feu filtre le cabinet, "
                    "demandez l'accès à huggingface.co. Le téléchargement reprendra là où il "
                    "s'est arrêté.",
                    std::move(details)};
    }
}

Diagnosis self_test_failed(std::string details) {
    return {Kind::self_test_failed, "Le nouveau moteur n'a pas réussi son auto-test.",
            "Le moteur précédent, s'il y en avait un, reste en service. " +
                std::string(retry_or_support),
            std::move(details)};
}

Diagnosis deadline(std::chrono::minutes limit, std::string details) {
    return {Kind::deadline,
            fmt::format("L'installation a dépassé le délai de {} minute{}.", limit.count(),
                        limit.count() > 1 ? "s" : ""),
            "La connexion est sans doute très lente. Relancez l'installation : ce qui est déjà "
            "téléchargé est conservé.",
            std::move(details)};
}

Diagnosis stopped() {
    return {Kind::stopped, "L'installation a été interrompue.",
            "Relancez-la à l'ouverture suivante de Varnel Médical.", ""};
}

namespace {

// Error 28 is ENOSPC on Linux; the two numeric spellings still match when the system's message is
// translated.
constexpr std::array<std::string_view, 3> disk_words = {"no space left on device", "os error 28",
                                                        "errno 28"};

// The tool's output, then the probe's report after a blank line.
std::string with_report(std::string_view output, const std::string& report) {
    std::string details(output);
    if (report.empty()) return details;
    // Completes the output to exactly one blank line when it ends with no newline or a single one.
    // An empty output gets no separator.
    if (!details.empty()) details += details.ends_with('\n') ? "\n" : "\n\n";
    return details + report;
}

}  // namespace

Diagnosis no_internet(std::string details) {
    return {Kind::no_internet, "Pas de connexion à Internet.",
            "Vérifiez que cet ordinateur est connecté à Internet (câble, Wi-Fi, proxy du "
            "cabinet), puis relancez l'installation.",
            std::move(details)};
}

Diagnosis index_unreachable(std::string details) {
    return {Kind::index_unreachable, "Le dépôt des paquets Python est injoignable.",
            "Internet répond, mais pas le dépôt des paquets Python (pypi.org) : réessayez "
            "dans quelques minutes ; si un pare-feu ou un proxy filtre le cabinet, demandez "
            "l'accès à pypi.org et files.pythonhosted.org.",
            std::move(details)};
}

// Reads the cause from the text alone. Matching uses a lowered copy, while the details keep the
// original case.
Diagnosis from_tool_output(std::string_view output, std::optional<std::uint64_t> free_now) {
    const std::string text = lowered(output);
    std::string details(output);
    static constexpr std::array<std::string_view, 7> offline = {
        "failed to lookup address",
        "temporary failure in name resolution",
        "name or service not known",
        "network is unreachable",
        "dns error",
        "could not resolve host",
        "no address associated with hostname"};
    static constexpr std::array<std::string_view, 9> index = {
        "failed to fetch",    "could not fetch url", "newconnectionerror", "max retries exceeded",
        "connection refused", "connection reset",    "timed out",          "error sending request",
        "readtimeouterror"};
    // A full disk is tested first, then name resolution, then the general fetch errors. The last
    // two often appear together: pip can print "Max retries exceeded" around "Temporary failure in
    // name resolution", and the narrower cause has to win.
    if (mentions(text, disk_words)) return disk_full({free_now.value_or(0), 0}, std::move(details));
    if (mentions(text, offline)) return no_internet(std::move(details));
    if (mentions(text, index)) return index_unreachable(std::move(details));
    return {Kind::other, "L'installation du moteur de transcription a échoué.",
            std::string(retry_or_support), std::move(details)};
}

Diagnosis from_network_failure(NetworkStep step, std::string_view output,
                               std::optional<std::uint64_t> free_now,
                               const Reachability& reachability) {
    std::string details = with_report(output, reachability.report);
    // Only the tool's output is searched, not the probe's report, so wording in the report cannot
    // pass for a full disk.
    if (mentions(lowered(output), disk_words))
        return disk_full({free_now.value_or(0), 0}, std::move(details));
    // Silence takes an explicit false. A probe result that is neither true nor false must not
    // count as silent or as answering.
    const bool index_silent = reachability.index == false;
    const bool host_silent = reachability.model_host == false;
    // Two silent hosts outweigh whatever the output says. A single silent index settles the matter
    // only for the dependencies step, which downloads from it.
    if (index_silent && host_silent) return no_internet(std::move(details));
    if (step == NetworkStep::dependencies && index_silent)
        return index_unreachable(std::move(details));
    Diagnosis reading = from_tool_output(output, free_now);
    // from_tool_output copied the bare output into its details; this puts back the version that
    // includes the probe's report.
    reading.details = std::move(details);
    const bool one_answered = reachability.index == true || reachability.model_host == true;
    if (step == NetworkStep::dependencies) {
        // The tool blames the connection, but a host did answer. With "dns error" in the output
        // and the model host reachable, the diagnosis becomes index_unreachable.
        if (reading.kind == Kind::no_internet && one_answered)
            return index_unreachable(std::move(reading.details));
        return reading;
    }
    // Python does not come from the package index, and Internet answers.
    if (reading.kind == Kind::index_unreachable ||
        (reading.kind == Kind::no_internet && one_answered)) {
        // The step is not dependencies here, so advice about the package index would mislead, and
        // so would advice about the connection when a host answered. The general failure text is
        // used instead.
        return {Kind::other, "L'installation du moteur de transcription a échoué.",
                std::string(retry_or_support), std::move(reading.details)};
    }
    // What remains is other, or no_internet when neither host is known to have answered. A full
    // disk was already returned above.
    return reading;
}

Diagnosis model_download_checked(Diagnosis transfer, const Reachability& reachability) {
    // Only the two network kinds can be changed by a probe. Other diagnoses, such as a corrupt
    // download, pass through unchanged and without the report.
    if (transfer.kind != Kind::no_internet && transfer.kind != Kind::model_server_unreachable)
        return transfer;
    std::string details = with_report(transfer.details, reachability.report);
    // Both hosts must be known silent to blame the connection. One silent host with no result for
    // the other falls through to the last return.
    if (reachability.index == false && reachability.model_host == false)
        return model_download_failed(Kind::no_internet, std::move(details));
    // One answering host proves the connection works, so even a transfer first read as no_internet
    // is put down to the model server.
    if (reachability.index == true || reachability.model_host == true)
        return model_download_failed(Kind::model_server_unreachable, std::move(details));
    // The probe settled nothing, so the kind read from the transfer stands; only the details gain
    // the report.
    return model_download_failed(transfer.kind, std::move(details));
}

}  // namespace varnel::stt::install::install_diagnosis
