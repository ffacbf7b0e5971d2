/*
 * Builds the process-wide state and swaps or hands out its two replaceable handles, the speech
 * engine and the model client. Each handle has its own mutex, held just long enough to copy or
 * exchange a shared pointer, so a caller keeps the object it received even if a setter replaces it
 * meanwhile.
 */
#include "app/app_state.hpp"

#include "platform/portaudio_audio_host.hpp"

namespace varnel::app {

AppState::AppState(storage::Connection connection, const AudioKey& audio_key,
                   std::filesystem::path data_dir)
    : data_dir(std::move(data_dir)),
      db(std::make_shared<Guarded<storage::Connection>>(std::move(connection))),
      audio_key(audio_key),
      audio_host(platform::make_portaudio_host) {}

std::unique_ptr<AppState> AppState::new_empty(storage::Connection connection,
                                              const AudioKey& audio_key,
                                              std::filesystem::path data_dir) {
    return std::make_unique<AppState>(std::move(connection), audio_key, std::move(data_dir));
}

void AppState::set_sidecar(std::shared_ptr<stt::Sidecar> sidecar) {
    // The previous engine, if any, is released outside the lock.
    std::shared_ptr<stt::Sidecar> previous;
    {
        std::lock_guard lock(sidecar_mutex);
        previous = std::exchange(sidecar_handle, std::move(sidecar));
    }
}

std::shared_ptr<stt::Sidecar> AppState::sidecar() {
    std::lock_guard lock(sidecar_mutex);
    return sidecar_handle;
}

void AppState::set_llm(std::shared_ptr<llm::LlmClient> llm) {
    // Declared outside the locked block so that the old client, if this was its last owner, is
    // destroyed once the mutex is free.
    std::shared_ptr<llm::LlmClient> previous;
    {
        std::lock_guard lock(llm_mutex);
        previous = std::exchange(llm_handle, std::move(llm));
    }
}

std::shared_ptr<llm::LlmClient> AppState::llm() {
    std::lock_guard lock(llm_mutex);
    return llm_handle;
}

}  // namespace varnel::app
