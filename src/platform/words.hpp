#pragma once

#include <string_view>

// The texts that name a platform's own things: where the keys are kept, what
// the speech engine is called. They are chosen here and nowhere else, so each
// build speaks the words that are true on its system; every other message is
// written where it is used.
namespace varnel::platform::words {

#ifdef __APPLE__

// Error contexts of a failed key store.
inline constexpr std::string_view store_db_key = "store DB key in Keychain";
inline constexpr std::string_view store_audio_key = "store audio key in Keychain";
inline constexpr std::string_view store_ovh_key = "store OVH key in Keychain";
inline constexpr std::string_view store_azure_key = "store Azure OpenAI key in Keychain";

inline constexpr std::string_view ovh_key_missing =
    "Clé OVH absente du Trousseau — la définir dans la fenêtre de configuration";
inline constexpr std::string_view ovh_key_not_utf8 =
    "Clé OVH corrompue (non-UTF8) dans le Trousseau";
inline constexpr std::string_view azure_key_missing =
    "Clé Azure absente du Trousseau — la définir dans la fenêtre de configuration";
inline constexpr std::string_view azure_key_not_utf8 =
    "Clé Azure corrompue (non-UTF8) dans le Trousseau";

// Second line of the message when the database does not open with its key.
inline constexpr std::string_view database_key_probable_cause =
    "Cause probable : les paramètres SQLCipher ont changé depuis la création de cette DB, "
    "ou la clé du Keychain a été altérée.";

// Put before the reason when a backup import cannot read the database key.
inline constexpr std::string_view import_key_prefix = "clé Keychain : ";

inline constexpr std::string_view engine_missing_for_recording =
    "Sidecar STT non installé — voir l'écran d'installation";
inline constexpr std::string_view engine_not_installed =
    "Sidecar non installé. Cliquez sur 'Installer le sidecar' dans la fenêtre de configuration.";
inline constexpr std::string_view engine_spawn_failed = "spawn sidecar";
// Put before an error the engine itself reported.
inline constexpr std::string_view engine_error_prefix = "Sidecar : ";

#else

inline constexpr std::string_view store_db_key = "store DB key in system keyring";
inline constexpr std::string_view store_audio_key = "store audio key in system keyring";
inline constexpr std::string_view store_ovh_key = "store OVH key in system keyring";
inline constexpr std::string_view store_azure_key = "store Azure OpenAI key in system keyring";

inline constexpr std::string_view ovh_key_missing =
    "Clé OVH absente du trousseau de clés du système — la définir dans la fenêtre de configuration";
inline constexpr std::string_view ovh_key_not_utf8 =
    "Clé OVH corrompue (non-UTF8) dans le trousseau de clés du système";
inline constexpr std::string_view azure_key_missing =
    "Clé Azure absente du trousseau de clés du système — la définir dans la fenêtre de "
    "configuration";
inline constexpr std::string_view azure_key_not_utf8 =
    "Clé Azure corrompue (non-UTF8) dans le trousseau de clés du système";

inline constexpr std::string_view database_key_probable_cause =
    "Cause probable : les paramètres SQLCipher ont changé depuis la création de cette DB, "
    "ou la clé du trousseau de clés du système a été altérée.";

inline constexpr std::string_view import_key_prefix = "clé du trousseau de clés du système : ";

inline constexpr std::string_view engine_missing_for_recording =
    "Moteur de transcription non installé — voir l'écran d'installation";
inline constexpr std::string_view engine_not_installed =
    "Moteur de transcription non installé. Cliquez sur 'Installer le moteur de transcription' "
    "dans la fenêtre de configuration.";
inline constexpr std::string_view engine_spawn_failed =
    "lancement du moteur de transcription impossible";
inline constexpr std::string_view engine_error_prefix = "Moteur de transcription : ";

#endif

}  // namespace varnel::platform::words
