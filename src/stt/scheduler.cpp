/*
 * Lets several transcriptions share one engine process. Each Client stands for one transcription:
 * it asks for its turn, sends chunks, and picks its answers out of its own inbox, which the router
 * thread fills by session and run number. One mutex guards the client list, turns, runs and
 * inboxes, and one condition variable wakes those waiting on them; writes to the engine are made
 * outside the mutex. A Client keeps the Scheduler alive through a shared_ptr, while the Scheduler
 * holds plain pointers that the Client's destructor takes out again.
 */
#include "stt/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "util/base64.hpp"
#include "util/logging.hpp"
#include "util/named_thread.hpp"

namespace varnel::stt {

namespace {

constexpr std::string_view log_target = "varnel_medical_lib::stt::scheduler";
// The router looks at `stopping` between two receives, so this is roughly how long the destructor
// may wait for it.
constexpr std::chrono::milliseconds router_tick{200};
// A close is a short line; an engine that does not read it soon is stuck anyway.
constexpr std::chrono::milliseconds close_write_limit{1'000};

// Run numbers are unique in the whole process, so that no two runs of one
// consultation share a number even across schedulers.
std::atomic<std::uint64_t> last_run{0};
// The first number is 1, so no client starts with run 0, the default in Addressee.
std::uint64_t new_run_number() {
    return last_run.fetch_add(1) + 1;
}

// `session_id` points into the event it was read from and must not be used once that event is
// moved; null means the event names no session.
struct Addressee {
    const std::string* session_id = nullptr;
    std::uint64_t run = 0;
};

Addressee addressee(const SidecarEvent& event) {
    if (const auto* partial = std::get_if<Partial>(&event))
        return {&partial->session_id, partial->run};
    if (const auto* final = std::get_if<Final>(&event)) return {&final->session_id, final->run};
    if (const auto* error = std::get_if<EngineError>(&event); error && error->session_id) {
        return {&*error->session_id, error->run};
    }
    return {};
}

std::string pcm_base64(std::span<const float> samples) {
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(samples[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(bytes.data() + 4 * i, &bits, sizeof bits);
    }
    return base64::encode(bytes);
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::start(std::shared_ptr<Sidecar> sidecar, Limits limits) {
    std::shared_ptr<Scheduler> scheduler(new Scheduler(std::move(sidecar), limits));
    // The thread gets a plain pointer. A shared_ptr would keep the scheduler alive from its own
    // thread, and the destructor that stops the thread would not run.
    scheduler->router =
        start_named_thread("varnel-stt-route", [raw = scheduler.get()] { raw->route(); });
    return scheduler;
}

Scheduler::Scheduler(std::shared_ptr<Sidecar> sidecar, Limits limits)
    : sidecar(std::move(sidecar)), limits(limits) {}

Scheduler::~Scheduler() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    // Joined without the mutex, which the router takes on each pass before it can see `stopping`.
    if (router.joinable()) router.join();
}

void Scheduler::route() {
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        // Called without the mutex, so clients can send and read their inboxes while the router
        // waits.
        auto received = sidecar->receive(router_tick);
        if (received.event) {
            deliver(std::move(*received.event));
        } else if (received.disconnected) {
            logging::warn(log_target, "le moteur de transcription s'est arrêté");
            std::lock_guard lock(mutex);
            gone = true;
            changed.notify_all();
            return;
        }
    }
}

void Scheduler::deliver(SidecarEvent event) {
    const auto to = addressee(event);
    if (to.session_id == nullptr) {
        // Only a command the engine could not read at all gets an error
        // naming nothing; no transcription can take it for its own.
        if (const auto* error = std::get_if<EngineError>(&event)) {
            logging::error(log_target, "moteur de transcription : {}", error->message);
        } else {
            logging::debug(log_target, "recv unexpected event: {}", describe(event));
        }
        return;
    }
    std::lock_guard lock(mutex);
    const auto found = std::ranges::find_if(
        clients, [&](const Client* client) { return client->session_id == *to.session_id; });
    // Drops answers for clients that have left or begun a new run. If a client went from run 4 to
    // 5, a late partial of run 4 would otherwise enter the new text and lower its `awaiting`.
    if (found == clients.end() || (*found)->current_run != to.run) {
        logging::debug(log_target, "réponse d'une transcription abandonnée ignorée : {}",
                       describe(event));
        return;
    }
    // A final text or an error without a chunk number answers no chunk, so it leaves the count
    // alone. Worked out before the event is moved into the inbox.
    const bool answers_a_chunk =
        std::holds_alternative<Partial>(event) ||
        (std::holds_alternative<EngineError>(event) && std::get<EngineError>(event).chunk_seq);
    if (answers_a_chunk && (*found)->awaiting > 0) --(*found)->awaiting;
    (*found)->inbox.push_back(std::move(event));
    changed.notify_all();
}

bool Scheduler::engine_gone() {
    std::lock_guard lock(mutex);
    return gone;
}

// The session id must differ from those of the clients already joined, because deliver looks at
// the first match only. The rising order number decides who gets a free turn first.
std::shared_ptr<Scheduler::Client> Scheduler::join(std::string session_id, bool live) {
    std::lock_guard lock(mutex);
    std::shared_ptr<Client> client(
        new Client(shared_from_this(), std::move(session_id), live, next_order++));
    clients.push_back(client.get());
    changed.notify_all();
    return client;
}

const Scheduler::Client* Scheduler::live_client() const {
    const auto found =
        std::ranges::find_if(clients, [](const Client* client) { return client->live; });
    return found == clients.end() ? nullptr : *found;
}

// Needs the mutex held. A run being closed still takes a place until its Close has been written:
// with a limit of 2, one open and one closing run keep a third waiting.
std::size_t Scheduler::sessions_open() const {
    return closing + static_cast<std::size_t>(
                         std::ranges::count_if(clients, [](const Client* c) { return c->open; }));
}

// Needs the mutex held, and is more than a question: it also hands out the turn by adding the
// client to `background`, where it stays until leave. A live client needs no such turn but still
// waits for a free engine session.
bool Scheduler::turn_of(Client& client) {
    // A new run waits while the engine is full (a client that lost its turn
    // may still be finishing a send before it closes its own).
    if (!client.open && sessions_open() >= limits.engine_sessions) return false;
    if (client.live) return true;
    if (std::ranges::find(background, &client) != background.end()) return true;
    if (background.size() >= limits.background_sessions) return false;
    // A free turn goes to the oldest transcription waiting for one.
    Client* oldest = nullptr;
    for (Client* waiting : clients) {
        if (waiting->live || std::ranges::find(background, waiting) != background.end()) continue;
        if (oldest == nullptr || waiting->order < oldest->order) oldest = waiting;
    }
    // A younger client is refused even when a turn is free; the oldest takes it when it asks
    // itself.
    if (oldest != &client) return false;
    background.push_back(&client);
    return true;
}

// Needs the mutex held. The run moves from open to `closing`, so the total stays the same until
// send_close lowers it; each Close returned must therefore go to send_close once. A run already
// finalized gives nullopt and is not closed again.
std::optional<Close> Scheduler::close_run(Client& client) {
    if (!client.open) return std::nullopt;
    client.open = false;
    ++closing;
    return Close{client.session_id, client.current_run};
}

void Scheduler::send_close(const std::optional<Close>& close) {
    if (!close) return;
    // Written without the mutex, since the write may take up to its time limit and the router
    // needs the mutex to deliver.
    if (auto sent = sidecar->send(*close, Clock::now() + close_write_limit); !sent) {
        logging::warn(log_target, "fermeture de la transcription {} : {}", close->session_id,
                      sent.error().outermost());
    }
    std::lock_guard lock(mutex);
    // Lowered after a failed write as well, or the place would stay taken for good.
    --closing;
    changed.notify_all();
}

void Scheduler::leave(Client& client) {
    std::optional<Close> close;
    {
        std::lock_guard lock(mutex);
        close = close_run(client);
        // Once both pointers are gone the router cannot reach the client, which is being
        // destroyed. The Close carries its own session id and run, so it can be sent afterwards.
        std::erase(clients, &client);
        std::erase(background, &client);
        changed.notify_all();
    }
    send_close(close);
}

Scheduler::Client::Client(std::shared_ptr<Scheduler> owner, std::string session_id, bool live,
                          std::uint64_t order)
    : owner(std::move(owner)),
      session_id(std::move(session_id)),
      order(order),
      live(live),
      current_run(new_run_number()) {}

Scheduler::Client::~Client() {
    owner->leave(*this);
}

bool Scheduler::Client::has_turn() {
    std::lock_guard lock(owner->mutex);
    return owner->turn_of(*this);
}

bool Scheduler::Client::wait_turn(Clock::time_point deadline) {
    std::unique_lock lock(owner->mutex);
    // The check itself takes the turn, so a true result means the client already holds it. It runs
    // before the first sleep too: a free turn is given even when the deadline has passed. A
    // stopped engine wakes the waiter and gives false.
    return owner->changed.wait_until(lock, deadline, [&] {
        return owner->gone || owner->turn_of(*this);
    }) && !owner->gone;
}

// How many chunks may be unanswered at once; 0 without a turn. Beside a recording, a background
// client gets its smaller allowance only while the live client awaits nothing.
std::size_t Scheduler::Client::in_flight_allowed() {
    std::lock_guard lock(owner->mutex);
    if (!owner->turn_of(*this)) return 0;
    if (live) return owner->limits.in_flight;
    const Client* recording = owner->live_client();
    if (recording == nullptr) return owner->limits.in_flight;
    // The engine answers in order: a backlog chunk sent now would go before the live one's next.
    return recording->awaiting == 0 ? owner->limits.in_flight_beside_live : 0;
}

bool Scheduler::Client::engine_gone() {
    return owner->engine_gone() || owner->sidecar->exited();
}

void Scheduler::Client::end_live() {
    std::lock_guard lock(owner->mutex);
    // From here on the client needs a background turn like the others, ranked by the order in
    // which it joined.
    live = false;
    owner->changed.notify_all();
}

std::uint64_t Scheduler::Client::run() {
    std::lock_guard lock(owner->mutex);
    return current_run;
}

bool Scheduler::Client::run_open() {
    std::lock_guard lock(owner->mutex);
    return open;
}

void Scheduler::Client::new_run() {
    std::optional<Close> close;
    {
        std::lock_guard lock(owner->mutex);
        close = owner->close_run(*this);
        // Changed under the same lock that clears the inbox, so no answer of the old run can slip
        // in between. `awaiting` restarts at 0 because deliver now drops the old run's answers and
        // they would never count down.
        current_run = new_run_number();
        awaiting = 0;
        inbox.clear();
        owner->changed.notify_all();
    }
    owner->send_close(close);
}

Result<void> Scheduler::Client::send_chunk(std::span<const float> samples,
                                           std::uint32_t sample_rate, std::uint64_t chunk_seq,
                                           std::optional<Clock::time_point> deadline) {
    std::uint64_t run_number = 0;
    {
        std::lock_guard lock(owner->mutex);
        run_number = current_run;
        open = true;
        // Counted before the send: a quick answer would otherwise find 0, lower nothing, and leave
        // the count one too high.
        ++awaiting;
    }
    return owner->sidecar->send(
        TranscribeChunk{session_id, pcm_base64(samples), sample_rate, chunk_seq, run_number},
        deadline);
}

Result<void> Scheduler::Client::finalize() {
    std::uint64_t run_number = 0;
    {
        std::lock_guard lock(owner->mutex);
        run_number = current_run;
        // The engine forgets the run once it has read the finalize.
        open = false;
        owner->changed.notify_all();
    }
    return owner->sidecar->send(Finalize{session_id, run_number});
}

Sidecar::Received Scheduler::Client::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(owner->mutex);
    owner->changed.wait_for(lock, timeout, [&] { return !inbox.empty() || owner->gone; });
    // Queued events go out before the engine's end is reported, so a final text that arrived just
    // before it is not lost. On a plain timeout the result has no event and is not marked
    // disconnected.
    if (!inbox.empty()) {
        Sidecar::Received received{std::move(inbox.front()), false};
        inbox.pop_front();
        return received;
    }
    return Sidecar::Received{std::nullopt, owner->gone};
}

}  // namespace varnel::stt
