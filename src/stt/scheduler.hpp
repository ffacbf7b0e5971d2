#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stt/sidecar.hpp"
#include "util/error.hpp"

// The one owner of the speech engine's time and answers. Transcriptions (the
// recording in progress, consultations finishing after their stop, those
// resumed after a quit) are its clients:
//
// - every command it sends names the client's consultation and current run,
//   and every answer is routed back by both: an answer or an error for one
//   consultation never reaches another, and an answer to an abandoned run
//   (before an error, a restart or a retranscription) is dropped;
// - the live recording is always served; finished consultations take turns
//   beside it, oldest first, one at a time, and while a recording runs they
//   send a single chunk, only when the live one has none waiting, so the
//   live text never queues behind more than one chunk of a backlog;
// - the engine never holds more sessions than the live one plus the
//   background turns: a client that loses its turn closes its run and starts
//   a new one from its last commit point when its turn comes back; no run
//   starts while the engine holds as many sessions as it can.
//
// Threading: every method is safe from any thread. A router thread reads the
// engine's answers; each client is used by one feeder thread.
namespace varnel::stt {

class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Finished consultations transcribed at once beside the live recording.
        std::size_t background_sessions = 1;
        // Chunks a transcription may have sent and not yet had answered.
        std::size_t in_flight = 8;
        // The same for a finished consultation while a recording runs.
        std::size_t in_flight_beside_live = 1;
        // Sessions the engine holds at most (it refuses more, by name).
        std::size_t engine_sessions = 4;
    };

    class Client;

    // Starts routing the engine's answers.
    [[nodiscard]] static std::shared_ptr<Scheduler> start(std::shared_ptr<Sidecar> sidecar,
                                                          Limits limits);
    [[nodiscard]] static std::shared_ptr<Scheduler> start(std::shared_ptr<Sidecar> sidecar) {
        return start(std::move(sidecar), Limits{});
    }

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    // A transcription asks for the engine. `live` is the recording in progress.
    [[nodiscard]] std::shared_ptr<Client> join(std::string session_id, bool live);

    [[nodiscard]] const std::shared_ptr<Sidecar>& engine() const { return sidecar; }
    // The router saw the engine end.
    [[nodiscard]] bool engine_gone();

    class Client {
    public:
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        // Leaves the scheduler, closing the run the engine still holds.
        ~Client();

        // Whether this transcription has the engine's attention now.
        [[nodiscard]] bool has_turn();
        // Waits until it has, or `deadline`; true when it has.
        [[nodiscard]] bool wait_turn(Clock::time_point deadline);
        // Chunks it may have in flight now (0 without its turn).
        [[nodiscard]] std::size_t in_flight_allowed();

        // The engine has ended (its process exited or its output closed).
        [[nodiscard]] bool engine_gone();

        // The recording ended: from now on this transcription takes turns.
        void end_live();

        [[nodiscard]] std::uint64_t run();
        // Whether the engine holds a run of this transcription (chunks sent, no final yet).
        [[nodiscard]] bool run_open();

        // Abandons the current run (the engine forgets it, its late answers
        // are dropped) and starts a new one: nothing sent yet.
        void new_run();

        [[nodiscard]] Result<void> send_chunk(std::span<const float> samples,
                                              std::uint32_t sample_rate, std::uint64_t chunk_seq,
                                              std::optional<Clock::time_point> deadline);
        [[nodiscard]] Result<void> finalize();

        // The next answer to the current run, waiting at most `timeout`.
        [[nodiscard]] Sidecar::Received receive(std::chrono::milliseconds timeout);

    private:
        friend class Scheduler;
        Client(std::shared_ptr<Scheduler> owner, std::string session_id, bool live,
               std::uint64_t order);

        std::shared_ptr<Scheduler> owner;
        const std::string session_id;
        const std::uint64_t order;
        // Guarded by the owner's mutex.
        bool live;
        std::uint64_t current_run;
        bool open = false;
        // Chunks of the current run sent and not yet answered.
        std::size_t awaiting = 0;
        std::deque<SidecarEvent> inbox;
    };

private:
    Scheduler(std::shared_ptr<Sidecar> sidecar, Limits limits);
    void route();
    void deliver(SidecarEvent event);
    // Whether `client` may use the engine now; gives a free background turn
    // to the oldest waiting client. Caller holds the mutex.
    [[nodiscard]] bool turn_of(Client& client);
    [[nodiscard]] const Client* live_client() const;
    [[nodiscard]] std::size_t sessions_open() const;
    void leave(Client& client);
    // The close of the client's run when the engine holds one (sent by the
    // caller once the mutex is released). Caller holds the mutex.
    [[nodiscard]] std::optional<Close> close_run(Client& client);
    void send_close(const std::optional<Close>& close);

    std::shared_ptr<Sidecar> sidecar;
    Limits limits;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Client*> clients;
    // Clients holding a background turn, at most `limits.background_sessions`.
    std::vector<Client*> background;
    std::uint64_t next_order = 0;
    // Closes decided and not yet written: their sessions still count as open.
    std::size_t closing = 0;
    bool gone = false;
    bool stopping = false;
    std::thread router;
};

}  // namespace varnel::stt
