// Recording commands and the pump, end to end below the microphone: a
// scripted audio host plays the microphone, the scripted engine runs as a
// real child process over real pipes, the database is a real SQLCipher file.
#include "stt/recording_fixture.hpp"

namespace varnel::commands::recording {
namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace)

// Runs recordings from the start command to the stored transcript and compares what they left
// behind: events sent to the app, commands and samples the engine received, database rows and the
// decrypted archive. The usual order is to set the engine's variables and the timings, start the
// engine, start a recording, deliver samples, drain, stop, then wait for the transcript, which is
// finished in the background. Draining before a stop makes sure that the pump has read the
// samples. The last test does without the fixture: it kills a separate recording process and
// recovers its data here.
TEST_F(Recording, RefusedStartsWriteNothing) {
    // No engine is installed yet either, so getting the consent error here also shows that consent
    // is checked first.
    auto no_consent = start_recording(*state, app, std::nullopt, std::nullopt, false);
    ASSERT_FALSE(no_consent);
    EXPECT_EQ(no_consent.error().outermost(), consent_required);

    // The engine is checked before the consultation row is written.
    auto no_engine = start_recording(*state, app, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(no_engine);
    EXPECT_EQ(no_engine.error().outermost(), engine_missing);

    start_engine();
    // An empty file at this path is enough to refuse the start. The engine runs by now and consent
    // is given, so neither of the earlier refusals can hide this one.
    std::ofstream(storage::backup::imported_path(data_dir)).close();
    auto staged = start_recording(*state, app, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().outermost(), import_staged);

    EXPECT_EQ(scalar("SELECT count(*) FROM consultations"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), "0");
    // A session left behind by a refused start would make the next start fail with
    // already_recording, and the pause and stop below would find something to act on.
    EXPECT_FALSE(state->session.lock()->has_value());
    EXPECT_TRUE(app.tray_states.empty());

    for (auto* command : {&pause_recording, &resume_recording}) {
        auto refused = (*command)(*state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().outermost(), no_recording);
    }
    auto stop = stop_recording(*state, app);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().outermost(), no_recording);
}

TEST_F(Recording, ChunksPauseResumeAndStopReachTheEngineTheArchiveAndTheTranscript) {
    start_engine();
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    EXPECT_THAT(app.tray_states, ElementsAre(true));
    EXPECT_EQ(scalar("SELECT state FROM consultations"), "recording");
    EXPECT_EQ(scalar("SELECT patient_ref FROM consultations"), "P-1");
    EXPECT_EQ(scalar("SELECT motif FROM consultations"), "NULL");
    EXPECT_EQ(scalar("SELECT file_path FROM audio_files"), audio_path(data_dir, *Uuid::parse(id)).string());

    // The refused second start must leave the first recording as it was: the chunks below still go
    // to the first id.
    auto second = start_recording(*state, app, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().outermost(), already_recording);

    // Three chunks, delivered in uneven device buffers.
    std::vector<float> sent_audio;
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        const auto samples = tone(chunk, 0.1F * static_cast<float>(i + 1));
        texts.push_back(chunk_text(samples));
        // Buffers of 1000 and 3800 samples put a border inside the chunk, which the pump has to
        // bridge. With bases 0.1, 0.2 and 0.3 the sums are about 504, 984 and 1464, so a chunk cut
        // in the wrong place would show in its text.
        audio.deliver(std::vector<float>(samples.begin(), samples.begin() + 1000), 1000);
        audio.deliver(std::vector<float>(samples.begin() + 1000, samples.end()), chunk - 1000);
        sent_audio.insert(sent_audio.end(), samples.begin(), samples.end());
    }
    // A chunk's text can arrive only after its samples were read, so this wait also makes sure
    // that the pause below drops none of them.
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 3; }));

    ASSERT_TRUE(pause_recording(*state));
    // A second pause is accepted and adds nothing to the first, so one resume is enough
    // afterwards.
    ASSERT_TRUE(pause_recording(*state));
    audio.deliver(tone(2 * chunk, -0.3F), 2 * chunk);  // heard while paused: dropped
    // Without this wait the resume could come first, and the samples meant to be dropped would
    // then be read as part of the recording.
    wait_for_drain();
    ASSERT_TRUE(resume_recording(*state));

    // Silence gets an empty partial: it advances the numbers, emits nothing.
    const std::vector<float> silence(chunk, 0.0F);
    audio.deliver(silence, chunk);
    sent_audio.insert(sent_audio.end(), silence.begin(), silence.end());
    // 1600 samples are a third of a chunk, so they wait in the pump as a remainder until the stop.
    const auto tail = tone(chunk / 3, 0.7F);
    audio.deliver(tail, tail.size());
    sent_audio.insert(sent_audio.end(), tail.begin(), tail.end());
    wait_for_drain();

    auto stopped = stop_recording(*state, app);
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(*stopped, id);

    // The remainder is transcribed after the stop, in the background: its
    // text joins the stored transcript, not the recording panel.
    wait_transcribed(id);
    // Three texts and no more: the silence gave no event, and the tail was transcribed after the
    // stop.
    EXPECT_EQ(payloads("transcript:chunk"), texts);
    texts.push_back(chunk_text(tail));
    const std::string final_text = texts[0] + " " + texts[1] + " " + texts[2] + " " + texts[3];
    EXPECT_TRUE(payloads("transcript:final").empty());
    EXPECT_EQ(count("recording:error"), 0U);
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id)),
              final_text);

    std::vector<std::uint64_t> sequence;
    for (const auto& command : engine_commands()) {
        if (command["cmd"] == "transcribe_chunk") {
            sequence.push_back(command["chunk_seq"].get<std::uint64_t>());
            EXPECT_EQ(command["source_sample_rate"], rate);
            EXPECT_EQ(command["session_id"], id);
        }
    }
    // Numbers 0 to 2 are the three tones, 3 is the silence and 4 the tail. What was heard during
    // the pause took no number.
    EXPECT_THAT(sequence, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(engine_commands().back()["cmd"], "finalize");
    EXPECT_EQ(engine_commands().back()["session_id"], id);

    // What the engine heard is exactly what was archived, remainder included.
    const auto heard = to_floats(read_file(engine_dir / (id + ".pcm")));
    EXPECT_EQ(heard, sent_audio);
    // 3 * 4800 + 4800 + 1600 = 20800 samples, less than the 48000 of a full record, so the archive
    // holds them as one short record.
    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * rate);
    EXPECT_FALSE(archive.damage);
    ASSERT_EQ(archive.records.size(), 1U);
    EXPECT_EQ(archive.records[0], sent_audio);

    EXPECT_EQ(scalar("SELECT state FROM consultations"), "review");
    EXPECT_NE(scalar("SELECT ended_at FROM consultations"), "NULL");
    // The inner select sorts the rows because the joined text has to follow the order in which
    // they were written. Pausing and resuming leave no entry.
    EXPECT_EQ(scalar("SELECT group_concat(event, ',') FROM (SELECT event FROM audit_logs ORDER BY rowid)"),
              "recording_started,recording_stopped");
    EXPECT_THAT(app.tray_states, ElementsAre(true, false));
    EXPECT_FALSE(state->session.lock()->has_value());
}

TEST_F(Recording, TheCommandTableBindsTheRecordingCommands) {
    start_engine();
    platform::MemorySecretStore secrets;
    Dispatcher dispatcher{CommandContext{*state, app, secrets}, core_commands()};
    // Stopping waits for the engine: it must never hold the main thread.
    ASSERT_NE(dispatcher.find("stop_recording"), nullptr);
    EXPECT_EQ(dispatcher.find("stop_recording")->runs, RunsOn::async);
    for (const char* name : {"start_recording", "pause_recording", "resume_recording"}) {
        ASSERT_NE(dispatcher.find(name), nullptr) << name;
        EXPECT_EQ(dispatcher.find(name)->runs, RunsOn::main) << name;
    }

    // A refused start writes no row, so the queries below, which have no WHERE, read the row of
    // the accepted start.
    auto refused = dispatcher.invoke("start_recording", R"({"consentGiven":false})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), consent_required);

    // An empty reference is kept as empty text; an absent reason stays absent.
    auto started = dispatcher.invoke("start_recording", R"({"patientRef":"","consentGiven":true})");
    ASSERT_TRUE(started) << started.error().full();
    const std::string id = (*started)["consultation_id"];
    EXPECT_EQ(scalar("SELECT patient_ref FROM consultations"), "");
    EXPECT_EQ(scalar("SELECT motif FROM consultations"), "NULL");
    EXPECT_EQ(scalar("SELECT consent_given FROM consultations"), "1");
    // Pause and resume have no result to give, which reaches the caller as JSON null, and they
    // accept an empty text as arguments.
    EXPECT_EQ(dispatcher.invoke("pause_recording", "")->dump(), "null");
    EXPECT_EQ(dispatcher.invoke("resume_recording", "")->dump(), "null");
    auto stopped = dispatcher.invoke("stop_recording", "");
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(*stopped, id);
    // Work the dispatcher still runs has to end before the dispatcher and the secrets, both local
    // to this test, are destroyed.
    EXPECT_TRUE(dispatcher.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// A reloaded screen learns from the status what the core is recording.
TEST_F(Recording, TheStatusTellsWhichRecordingRunsAndWhetherItIsPaused) {
    start_engine();
    platform::MemorySecretStore secrets;
    Dispatcher dispatcher{CommandContext{*state, app, secrets}, core_commands()};
    ASSERT_NE(dispatcher.find("recording_status"), nullptr);
    EXPECT_EQ(dispatcher.find("recording_status")->runs, RunsOn::main);
    auto status = [&] {
        auto answered = dispatcher.invoke("recording_status", "");
        EXPECT_TRUE(answered) << answered.error().full();
        // On an error the text "failed" is returned, so the caller's comparison fails normally
        // instead of reading a value that is not there.
        return answered ? *answered : nlohmann::ordered_json("failed");
    };
    EXPECT_EQ(status().dump(), "null");

    // No wait for the microphone here: the status has to name the recording as soon as the start
    // has returned.
    const std::string id = start(false);
    ASSERT_FALSE(id.empty());
    const std::string started_at = scalar("SELECT started_at FROM consultations");
    ASSERT_TRUE(varnel::time::parse_rfc3339(started_at)) << started_at;
    // An ordered_json compares the order of its keys too, so the status has to list them as they
    // are written here.
    const auto running = nlohmann::ordered_json{
        {"consultation_id", id}, {"paused", false}, {"started_at", started_at}};
    EXPECT_EQ(status(), running);

    ASSERT_TRUE(pause_recording(*state));
    // Just the flag may differ: started_at keeps telling when the recording began, not when it was
    // paused.
    auto paused = running;
    paused["paused"] = true;
    EXPECT_EQ(status(), paused);
    ASSERT_TRUE(resume_recording(*state));
    EXPECT_EQ(status(), running);

    ASSERT_TRUE(stop_recording(*state, app));
    EXPECT_EQ(status().dump(), "null");
}

TEST_F(Recording, ADiskFaultIsToldAndTheArchiveCatchesUpWithNothingLost) {
    start_engine();
    const std::string id = start();
    std::vector<float> recorded;
    // Ten chunks of 4800 are exactly one record of 48000 samples, so the record is full and gets
    // written without a stop.
    for (int i = 0; i < 10; ++i) {
        const auto samples = tone(chunk, 0.05F * static_cast<float>(i + 1));
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        audio.deliver(samples, chunk);
    }
    const auto path = audio_path(data_dir, *Uuid::parse(id));
    // The file appears before its first record is written: wait for the record.
    ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        // 48000 samples of 4 bytes plus 12 and 16 make 192028 bytes. For a missing file file_size
        // gives the largest value of its type, which cannot be equal, so the error code itself can
        // be ignored.
        return fs::file_size(path, ignored) == 12 + 4 * 30 * rate + 16;
    }));

    // The archive folder disappears: the doctor is told at once, the
    // transcript goes on, the samples wait in memory.
    fs::remove_all(data_dir / "audio");
    // Eleven chunks are 52800 samples, more than a record, so a write falls due while the folder
    // is gone.
    for (int i = 0; i < 11; ++i) {
        const auto samples = tone(chunk, -0.02F * static_cast<float>(i + 1));
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        audio.deliver(samples, chunk);
    }
    ASSERT_TRUE(eventually([&] { return count("recording:error") == 1; }));
    EXPECT_THAT(payloads("recording:error")[0],
                AllOf(HasSubstr("Écriture de l'audio impossible (open audio file)"),
                      HasSubstr("l'enregistrement continue")));
    // 10 chunks before the fault and 11 after it: the engine gets its audio without going through
    // the archive file.
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 21; }));

    // Space comes back: what was held is written, in order, after the stop at the latest.
    fs::create_directories(data_dir / "audio");
    const auto tail = tone(chunk / 2, 0.3F);
    recorded.insert(recorded.end(), tail.begin(), tail.end());
    audio.deliver(tail, tail.size());
    wait_for_drain();
    ASSERT_TRUE(stop_recording(*state, app));
    // The fault is told once, however often the write was tried before the folder came back.
    EXPECT_EQ(count("recording:error"), 1U);
    const auto archive = audio::decrypt_records(read_file(path), state->audio_key, 30 * rate);
    EXPECT_FALSE(archive.damage);
    std::vector<float> archived;
    for (const auto& record : archive.records) archived.insert(archived.end(), record.begin(), record.end());
    // The first record went with the folder; everything after it is there.
    EXPECT_EQ(archived, std::vector<float>(recorded.begin() + 30 * rate, recorded.end()));
    wait_transcribed(id);
}

TEST_F(Recording, ADiskRefusingTooLongWarnsThenStopsTheRecordingAndKeepsWhatIsWritten) {
    // At this rate a record is 30 s: the doctor is warned once two records
    // wait in memory, and the microphone closes at three.
    state->timings.unwritten_audio_warning = std::chrono::seconds(60);
    state->timings.unwritten_audio_limit = std::chrono::seconds(90);
    const std::size_t record = 30 * rate;
    start_engine();
    // Both rounds share one app state and the events pile up in app, so the counts are taken from
    // told_before onwards and the rows are picked by id.
    for (const bool disk_returns : {true, false}) {
        SCOPED_TRACE(disk_returns ? "the disk comes back before the stop"
                                  : "the disk never comes back");
        const auto told_before = count("recording:error");
        const std::string id = start();
        const auto path = audio_path(data_dir, *Uuid::parse(id));
        std::vector<float> recorded;
        auto deliver = [&](int chunks, float base) {
            for (int i = 0; i < chunks; ++i) {
                // Neighbouring chunks differ by 0.001 in their base, so a lost, repeated or
                // swapped chunk would show when the archive is compared.
                const auto samples = tone(chunk, base + 0.001F * static_cast<float>(i));
                recorded.insert(recorded.end(), samples.begin(), samples.end());
                audio.deliver(samples, chunk);
            }
            // The pump goes on making passes after it has closed the microphone, so this wait also
            // ends for the delivery that crosses the limit.
            wait_for_drain();
        };
        deliver(10, 0.1F);
        ASSERT_TRUE(eventually([&] {
            std::error_code ignored;
            return fs::file_size(path, ignored) == audio::record_bytes(record);
        }));

        // The disk refuses: the archive folder turns into a file.
        fs::rename(data_dir / "audio", data_dir / "audio.away");
        std::ofstream(data_dir / "audio") << "plein";
        // 20 chunks are 96000 samples, or 60 s at this rate. That gives two events, the failed
        // write and the warning, while the microphone stays open.
        deliver(20, -0.1F);
        ASSERT_TRUE(eventually([&] { return count("recording:error") == told_before + 2; }))
            << ::testing::PrintToString(payloads("recording:error"));
        EXPECT_TRUE(microphone_open());
        // 15 chunks are 45 s, but 30 s are left before the limit of 90 s. The first 10 chunks fill
        // the third waiting record and the last 5 are not kept.
        deliver(15, 0.2F);
        ASSERT_TRUE(eventually([&] { return count("recording:error") == told_before + 3; }))
            << ::testing::PrintToString(payloads("recording:error"));
        EXPECT_TRUE(eventually([&] { return !microphone_open(); }));
        const auto told = payloads("recording:error");
        EXPECT_THAT(told[told_before],
                    HasSubstr("Écriture de l'audio impossible (open audio file)"));
        // The 30 s in this text are the limit of 90 s less the 60 s already waiting.
        EXPECT_EQ(told[told_before + 1],
                  "L'audio n'a pas pu être écrit sur le disque depuis 1 min : libérez de la place, "
                  "l'enregistrement s'arrêtera dans 30 s.");
        EXPECT_EQ(
            told[told_before + 2],
            "L'audio n'a pas pu être écrit sur le disque depuis 1 min : l'enregistrement est "
            "arrêté. "
            "L'audio déjà écrit est conservé ; libérez de la place pour garder aussi les 1 min en "
            "attente, puis cliquez sur « Arrêter la consultation ».");
        // The first record, then exactly what memory held at the limit.
        const std::vector<float> kept(recorded.begin(), recorded.begin() + 4 * record);

        const auto give_back_the_folder = [&] {
            // The plain file has to go first, since a folder cannot be renamed onto it.
            fs::remove(data_dir / "audio");
            fs::rename(data_dir / "audio.away", data_dir / "audio");
        };
        if (disk_returns) {
            give_back_the_folder();
            // Written while the doctor has not stopped yet.
            EXPECT_TRUE(eventually([&] {
                std::error_code ignored;
                // The three waiting records are written without a stop, so the pump still tries
                // the disk after it has closed the microphone.
                return fs::file_size(path, ignored) == 4 * audio::record_bytes(record);
            }));
        }
        auto stopped = stop_recording(*state, app);
        ASSERT_TRUE(stopped) << stopped.error().full();
        EXPECT_EQ(scalar("SELECT state FROM consultations WHERE id = '" + id + "'"), "review");
        // 144000 samples are the three records of 48000 that the stop could not write. The folder
        // comes back after the stop, so the archive read below holds the first record alone.
        if (!disk_returns) {
            EXPECT_THAT(
                payloads("recording:error").back(),
                HasSubstr("Audio non enregistré : 144000 échantillons n'ont pas pu être écrits"));
            give_back_the_folder();
        }
        const auto archive = audio::decrypt_records(read_file(path), state->audio_key, record);
        EXPECT_FALSE(archive.damage);
        std::vector<float> archived;
        for (const auto& each : archive.records)
            archived.insert(archived.end(), each.begin(), each.end());
        EXPECT_EQ(archived, disk_returns
                                ? kept
                                : std::vector<float>(recorded.begin(), recorded.begin() + record));
        // The transcript gets complete in both rounds, even when part of the audio never reached
        // the disk.
        wait_transcribed(id);
    }
}

TEST_F(Recording, AChunkTheEngineRefusedIsSentAgainAndItsSpeechIsNotLost) {
    // The engine refuses chunk 1, which is the second one since the numbers start at 0. It does so
    // once: the same chunk is accepted when it is sent again.
    env.set("FAKE_ENGINE_ERROR_ON", "1");
    start_engine();
    const std::string id = start();
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        const auto samples = tone(chunk, 0.1F * static_cast<float>(i + 1));
        texts.push_back(chunk_text(samples));
        audio.deliver(samples, chunk);
    }
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 3; }));
    // The texts arrive in spoken order although chunk 1 needed a second try, and the single error
    // shows that the refusal was told once.
    EXPECT_THAT(payloads("transcript:chunk"), ElementsAre(texts[0], texts[1], texts[2]));
    EXPECT_THAT(payloads("recording:error"), ElementsAre(std::string(platform::words::engine_error_prefix) + "chunk 1 refusé"));
    wait_for_drain();
    ASSERT_TRUE(stop_recording(*state, app));
    wait_transcribed(id);
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id)),
              texts[0] + " " + texts[1] + " " + texts[2]);
}

TEST_F(Recording, AFinalStillAwaitedDoesNotReachTheNextPatientsRecording) {
    // The final answer takes 1.5 s, which leaves the first consultation unfinished while the
    // second one starts. The variable is set before the engine because a child process gets its
    // environment when it is started.
    env.set("FAKE_ENGINE_FINAL_DELAY_MS", "1500");
    start_engine();
    const std::string first = start();
    const auto first_audio = tone(chunk, 0.4F);
    audio.deliver(first_audio, chunk);
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 1; }));
    ASSERT_TRUE(stop_recording(*state, app));

    // The next consultation starts while the first one's final text is awaited.
    const std::string second = start();
    const auto second_audio = tone(chunk, -0.2F);
    audio.deliver(second_audio, chunk);
    // The count runs over both recordings, as app still holds the event of the first one.
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 2; }));
    ASSERT_TRUE(stop_recording(*state, app));
    wait_transcribed(first);
    wait_transcribed(second);

    EXPECT_THAT(payloads("transcript:chunk"), ElementsAre(chunk_text(first_audio), chunk_text(second_audio)));
    EXPECT_TRUE(payloads("transcript:final").empty());
    // The lock is taken after both waits, since holding it during them would keep the background
    // work from the database.
    auto db = state->db->lock();
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*db, *Uuid::parse(first)),
              chunk_text(first_audio));
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*db, *Uuid::parse(second)),
              chunk_text(second_audio));
}

TEST_F(Recording, AKilledEngineIsReportedTheRecordingGoesOnAndTheNextStartRestartsIt) {
    start_engine();
    const std::string id = start();
    const auto before = tone(chunk, 0.3F);
    audio.deliver(before, chunk);
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 1; }));
    const pid_t first_pid = state->sidecar()->pid();
    // A process cannot catch SIGKILL, so the engine ends without a last message, as in a crash.
    ASSERT_EQ(kill(first_pid, SIGKILL), 0);

    const auto after = tone(chunk, 0.6F);
    audio.deliver(after, chunk);
    // Waiting for at least one error here and finding exactly one after the stop shows that
    // neither the later chunk nor the stop tells the same failure again.
    ASSERT_TRUE(eventually([&] { return count("recording:error") >= 1; }));
    wait_for_drain();
    auto stopped = stop_recording(*state, app);
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(count("recording:error"), 1U);
    EXPECT_THAT(payloads("recording:error")[0], HasSubstr("moteur de transcription s'est arrêté"));

    // The audio after the engine died is archived all the same.
    std::vector<float> all = before;
    all.insert(all.end(), after.begin(), after.end());
    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * rate);
    // Two chunks are 9600 samples, well below a full record, so they are in the one record written
    // by the stop.
    ASSERT_EQ(archive.records.size(), 1U);
    EXPECT_EQ(archive.records[0], all);
    EXPECT_EQ(scalar("SELECT state FROM consultations"), "review");

    // The next start brings a new engine up.
    start();
    EXPECT_NE(state->sidecar()->pid(), first_pid);
    EXPECT_FALSE(state->sidecar()->exited());
}

TEST_F(Recording, MicrophoneFailuresReachTheDoctor) {
    start_engine();
    // The start succeeds without a microphone because the pump opens it later on its own thread.
    // The failure therefore arrives as an event, and waiting for an open microphone would time
    // out.
    audio.script->has_device = false;
    start(false);
    ASSERT_TRUE(eventually([&] { return count("recording:error") == 1; }));
    EXPECT_THAT(payloads("recording:error"), ElementsAre("Micro indisponible : aucun micro par défaut"));
    ASSERT_TRUE(stop_recording(*state, app));

    // A recording thread that drains late (here: a long tick) lets the ring fill.
    state->timings.pump_tick = std::chrono::seconds(2);
    audio.script->has_device = true;
    start();
    audio.fail_stream("device unplugged");
    // The buffer holds ten samples more than the ring, so some are lost even if the ring was
    // empty.
    audio.deliver(std::vector<float>(audio::ring_capacity + 10, 0.0F), audio::ring_capacity + 10);
    ASSERT_TRUE(eventually([&] { return count("recording:error") == 3; }))
        << ::testing::PrintToString(payloads("recording:error"));
    const auto errors = payloads("recording:error");
    // The lost samples are told before the lost microphone, although the stream failed first. The
    // entry at index 0 belongs to the recording before this one.
    EXPECT_THAT(errors[1], HasSubstr("Audio perdu"));
    EXPECT_EQ(errors[2], audio::recorder::microphone_lost_message);
    ASSERT_TRUE(stop_recording(*state, app));
    EXPECT_EQ(count("recording:error"), 3U);
}

// Unplugged mid-consultation, then plugged back: the doctor is told in plain
// words, what follows goes on in the same archive and transcript, and the
// gap is in the audit trail for the review.
TEST_F(Recording, AMicrophoneLostAndBackGoesOnInTheSameRecordingWithTheGapKept) {
    state->timings.microphone_retry = std::chrono::milliseconds(20);
    start_engine();
    platform::MemorySecretStore secrets;
    Dispatcher dispatcher{CommandContext{*state, app, secrets}, core_commands()};
    const std::string id = start();
    const auto before = tone(chunk, 0.2F);
    audio.deliver(before, chunk);
    // Draining first fixes the place of the gap: 4800 samples have been read, which is the
    // at_sample expected in the audit entry.
    wait_for_drain();

    // Unplugged, and no microphone at all for a while: the tries find nothing.
    {
        // The device is taken away before the stream fails. In the other order a try after 20 ms
        // could still find it and open it again. The lock guards the script against the pump's
        // thread.
        std::lock_guard lock(audio.script->mutex);
        audio.script->has_device = false;
    }
    audio.fail_stream("le flux d'entrée s'est arrêté (périphérique perdu ?)");
    ASSERT_TRUE(eventually([&] { return count("recording:error") == 1; }));
    EXPECT_THAT(payloads("recording:error"),
                ElementsAre(std::string(audio::recorder::microphone_lost_message)));
    EXPECT_THAT(
        payloads("recording:error")[0],
        HasSubstr("Rebranchez le micro ou choisissez-en un autre : l'enregistrement reprendra."));
    ASSERT_EQ(app.json_payloads("recording:microphone").size(), 1U);
    EXPECT_EQ(app.json_payloads("recording:microphone")[0]["state"], "lost");
    EXPECT_EQ(app.json_payloads("recording:microphone")[0]["consultation_id"], id);
    EXPECT_FALSE(microphone_open());
    // Two drains are at least four passes. With a tick of 10 ms this leaves time for tries 20 ms
    // apart, which have to find nothing.
    wait_for_drain();
    wait_for_drain();
    EXPECT_FALSE(microphone_open());

    // Another microphone that cannot record at this consultation's rate: told once, not taken.
    {
        std::lock_guard lock(audio.script->mutex);
        // The one range on offer, 44100 to 48000 Hz, leaves out the consultation's 1600 Hz.
        // Samples taken at another rate would not fit an archive whose earlier part was recorded
        // at 1600.
        audio.script->default_config = platform::InputConfig{2, 48000, platform::SampleFormat::f32};
        audio.script->ranges =
            std::vector<platform::InputConfigRange>{{2, 44100, 48000, platform::SampleFormat::f32}};
        audio.script->has_device = true;
    }
    ASSERT_TRUE(eventually([&] { return count("recording:error") == 2; }));
    EXPECT_EQ(payloads("recording:error")[1], audio::recorder::microphone_other_rate_message);
    wait_for_drain();
    wait_for_drain();
    EXPECT_FALSE(microphone_open());
    // Still two after more passes: the tries go on, but the wrong rate is not told again for each
    // of them.
    EXPECT_EQ(count("recording:error"), 2U);

    // The microphone is back: the recording goes on without a word from the doctor.
    {
        std::lock_guard lock(audio.script->mutex);
        // The range now covers 1600 Hz while the default configuration still says 48000, so the
        // microphone can be taken back only by asking for the consultation's rate instead of the
        // default.
        audio.script->ranges =
            std::vector<platform::InputConfigRange>{{1, 1000, 48000, platform::SampleFormat::f32}};
    }
    ASSERT_TRUE(eventually([&] { return microphone_open(); }));
    ASSERT_TRUE(eventually([&] { return app.json_payloads("recording:microphone").size() == 2; }));
    const auto back = app.json_payloads("recording:microphone")[1];
    EXPECT_EQ(back["state"], "back");
    EXPECT_EQ(back["from_seconds"], app.json_payloads("recording:microphone")[0]["from_seconds"]);
    // Both ends are whole seconds and still have to differ, even for a gap much shorter than a
    // second.
    EXPECT_GT(back["to_seconds"].get<int>(), back["from_seconds"].get<int>());
    const auto after = tone(chunk, -0.4F);
    audio.deliver(after, chunk);
    wait_for_drain();

    // Lost again, and the consultation ends before any microphone is back.
    {
        std::lock_guard lock(audio.script->mutex);
        audio.script->has_device = false;
    }
    audio.fail_stream("device unplugged");
    ASSERT_TRUE(eventually([&] { return app.json_payloads("recording:microphone").size() == 3; }));
    ASSERT_TRUE(stop_recording(*state, app));
    // Lost, back, lost: a stop while the microphone is away sends no further event.
    EXPECT_EQ(app.json_payloads("recording:microphone").size(), 3U);
    // The three errors are the first loss, the wrong rate and the second loss.
    EXPECT_EQ(count("recording:error"), 3U);
    wait_transcribed(id);

    // The archive and the transcript hold what was heard before and after the gap.
    std::vector<float> heard = before;
    // The two chunks lie side by side, 9600 samples in one record: no silence is put in for the
    // gap, so its place has to come from the audit entry.
    heard.insert(heard.end(), after.begin(), after.end());
    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * rate);
    EXPECT_FALSE(archive.damage);
    ASSERT_EQ(archive.records.size(), 1U);
    EXPECT_EQ(archive.records[0], heard);
    EXPECT_EQ(
        storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id)),
        chunk_text(before) + " " + chunk_text(after));

    // Each gap is audited once, the last one up to the stop, and the review reads them.
    EXPECT_EQ(
        scalar(
            "SELECT group_concat(event, ',') FROM (SELECT event FROM audit_logs ORDER BY rowid)"),
        "recording_started,microphone_lost,microphone_lost,recording_stopped");
    const auto first_details =
        nlohmann::json::parse(scalar("SELECT details_json FROM audit_logs WHERE event = "
                                     "'microphone_lost' ORDER BY rowid LIMIT 1"));
    EXPECT_EQ(first_details["at_sample"], chunk);
    EXPECT_EQ(first_details["until_stop"], false);
    auto gaps = dispatcher.invoke("recording_gaps", nlohmann::json{{"consultationId", id}}.dump());
    ASSERT_TRUE(gaps) << gaps.error().full();
    ASSERT_EQ(gaps->size(), 2U);
    EXPECT_EQ((*gaps)[0], (nlohmann::ordered_json{{"from_seconds", back["from_seconds"]},
                                                  {"to_seconds", back["to_seconds"]},
                                                  {"until_stop", false}}));
    EXPECT_EQ((*gaps)[1]["until_stop"], true);
    // The ends are whole seconds, so the second gap may seem to begin up to one second before the
    // stated end of the first.
    EXPECT_GE((*gaps)[1]["from_seconds"].get<int>(), back["to_seconds"].get<int>() - 1);

    // Another consultation has no gap; an id that is not one is refused.
    EXPECT_EQ(dispatcher
                  .invoke("recording_gaps",
                          R"({"consultationId":"0f8a2c1e-5b7d-4e39-9a61-3c2b8d4f7e10"})")
                  ->dump(),
              "[]");
    EXPECT_FALSE(dispatcher.invoke("recording_gaps", R"({"consultationId":"pas-un-id"})"));
}

TEST_F(Recording, QuittingStopsTheRecordingWithinTheDeadline) {
    // The engine would take 60 s for its final answer against a deadline of 2 s, so the quit
    // cannot wait for it and still be on time.
    env.set("FAKE_ENGINE_FINAL_DELAY_MS", "60000");
    start_engine();
    const std::string id = start();
    // 4900 samples are one chunk and a remainder of 100. The remainder gives no text before the
    // stop, hence the single event awaited below.
    const auto samples = tone(chunk + 100, 0.2F);
    audio.deliver(samples, samples.size());
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") == 1; }));
    wait_for_drain();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto stopped = stop_recording_on_quit(*state, app, deadline);
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_FALSE(state->session.lock()->has_value());
    EXPECT_EQ(scalar("SELECT state FROM consultations"), "review");
    EXPECT_THAT(app.tray_states, ElementsAre(true, false));
    // The last audio, remainder included, is in the archive.
    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * rate);
    ASSERT_EQ(archive.records.size(), 1U);
    EXPECT_EQ(archive.records[0], samples);
    // Nothing to do without a recording.
    EXPECT_TRUE(stop_recording_on_quit(*state, app, std::chrono::steady_clock::now()));
}

TEST_F(Recording, ASlowEngineLosesNothingAndTheTranscriptIsFinishedAfterTheStop) {
    // Each 3-s chunk takes the engine a while, and the microphone delivers
    // a minute of audio much faster than that.
    env.set("FAKE_ENGINE_DELAY_MS", "300");
    start_engine();
    const std::string id = start();
    std::vector<float> recorded;
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        const auto samples = tone(chunk, 0.01F * static_cast<float>(i + 1));
        texts.push_back(chunk_text(samples));
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        audio.deliver(samples, chunk);
    }
    // The panel is told how far behind the text is.
    ASSERT_TRUE(eventually([&] {
        for (const auto& progress : progress_of(app, id)) {
            // 9 s are three chunks waiting. The search goes through the past events and not just
            // the latest, so a backlog that has already shrunk again is still found.
            if (progress["recording"] == true && progress["pending_seconds"].get<int>() >= 9) return true;
        }
        return false;
    })) << ::testing::PrintToString(progress_of(app, id));
    wait_for_drain();

    // A report asked for now would see half the consultation: refused.
    auto early = reports::generate_cr(*state, id);
    ASSERT_FALSE(early);
    EXPECT_THAT(early.error().outermost(), HasSubstr("La transcription n'est pas terminée"));

    ASSERT_TRUE(stop_recording(*state, app));
    auto status = transcription_status(*state, id);
    ASSERT_TRUE(status);
    // The stop returned with chunks still waiting. Had it waited for the engine, the state would
    // be complete here.
    EXPECT_EQ((*status)["state"], "running");
    EXPECT_GT((*status)["pending_seconds"].get<int>(), 0);

    wait_transcribed(id);
    std::string all_texts;
    for (const auto& text : texts) all_texts += (all_texts.empty() ? "" : " ") + text;
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id)),
              all_texts);
    // The last progress says it is complete, with nothing pending.
    const auto last = progress_of(app, id).back();
    EXPECT_EQ(last["state"], "complete");
    EXPECT_EQ(last["pending_seconds"], 0);
    // The review the stop opened asks for the report: nothing is queued behind its back.
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_cr"), "0");

    std::vector<std::uint64_t> sequence;
    for (const auto& command : engine_commands()) {
        if (command["cmd"] == "transcribe_chunk") sequence.push_back(command["chunk_seq"].get<std::uint64_t>());
    }
    // 96000 samples divide into exactly 20 chunks, so no remainder follows, and a chunk sent twice
    // would raise the count.
    ASSERT_EQ(sequence.size(), 20U);
    for (std::size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], i);
    EXPECT_EQ(engine_commands().back()["cmd"], "finalize");
    EXPECT_EQ(engine_commands().back()["session_id"], id);

    const auto archive = audio::decrypt_records(read_file(audio_path(data_dir, *Uuid::parse(id))),
                                                state->audio_key, 30 * rate);
    EXPECT_FALSE(archive.damage);
    std::vector<float> archived;
    for (const auto& record : archive.records) archived.insert(archived.end(), record.begin(), record.end());
    EXPECT_EQ(archived, recorded);
    EXPECT_EQ(to_floats(read_file(engine_dir / (id + ".pcm"))), recorded);
}

TEST_F(Recording, QuittingMidBacklogLeavesTheRestForTheNextStart) {
    // 12 chunks at 0.5 s need 6 s. Once the first text is there, 11 chunks or 5.5 s may remain
    // against the 3 s deadline below, so the quit has to leave some undone.
    env.set("FAKE_ENGINE_DELAY_MS", "500");
    start_engine();
    const std::string id = start();
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i) {
        const auto samples = tone(chunk, 0.02F * static_cast<float>(i + 1));
        texts.push_back(chunk_text(samples));
        audio.deliver(samples, chunk);
    }
    ASSERT_TRUE(eventually([&] { return count("transcript:chunk") >= 1; }));
    wait_for_drain();
    // Both stops share one point in time, so the second gets what the first left of the 3 s and
    // not another 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    ASSERT_TRUE(stop_recording_on_quit(*state, app, deadline));
    ASSERT_TRUE(state->transcriptions.stop_all(deadline));
    EXPECT_EQ(scalar("SELECT complete FROM transcription_progress"), "0");
    // The old state has to be gone before the database is opened again, as after a real restart.
    state.reset();

    // The next start: a fast engine finishes from the archive, and the
    // transcript holds every chunk's text once, in order.
    env.set("FAKE_ENGINE_DELAY_MS", "0");
    auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
    ASSERT_TRUE(connection) << connection.error().full();
    // The keys are those of SetUp, since the archive written before the restart cannot be
    // decrypted with another one. The short timings and the scripted microphone are not set again,
    // as nothing is recorded from here on.
    state = app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
    // The engine's files are still in place. start_engine would install them again and throw on
    // the existing link, so the command is called directly.
    ASSERT_TRUE(start_speech_engine(*state));
    resume_transcriptions(*state, app);
    wait_transcribed(id);
    std::string all_texts;
    for (const auto& text : texts) all_texts += (all_texts.empty() ? "" : " ") + text;
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id)),
              all_texts);
    // Nobody is on its review after a restart: the report follows through the retry queue.
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_cr WHERE consultation_id = '" + id + "'"), "1");
}

TEST_F(Recording, TranscribingAgainFromTheAudioReplacesTheTranscript) {
    start_engine();
    const std::string id = start();
    const auto samples = tone(2 * chunk, 0.25F);
    audio.deliver(samples, samples.size());
    wait_for_drain();
    ASSERT_TRUE(stop_recording(*state, app));
    wait_transcribed(id);
    {
        auto db = state->db->lock();
        // Spoiling the stored text makes sure that the check below cannot pass on the old
        // transcript. The lock ends with the block, before the new transcription needs the
        // database.
        ASSERT_TRUE(storage::repository::transcripts::upsert_partial(*db, *Uuid::parse(id), "texte abîmé", 0.1F));
    }

    ASSERT_TRUE(retranscribe(*state, app, id));
    // This wait relies on retranscribe having taken back the complete state before it returns.
    // Otherwise it would end at once on the state of the first transcription.
    wait_transcribed(id);
    const std::vector<float> first(samples.begin(), samples.begin() + chunk);
    const std::vector<float> second(samples.begin() + chunk, samples.end());
    EXPECT_EQ(storage::repository::transcripts::get_by_consultation(*state->db->lock(), *Uuid::parse(id)),
              chunk_text(first) + " " + chunk_text(second));
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE event = 'transcript_retranscribed'"), "1");

    // Without its audio, a consultation cannot be transcribed again.
    fs::remove(audio_path(data_dir, *Uuid::parse(id)));
    auto refused = retranscribe(*state, app, id);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().outermost(), HasSubstr("L'audio de cette consultation n'est plus conservé"));
}

TEST_F(Recording, ARecordingWithNothingLeftToTranscribeIsCompleteEvenWithoutTheEngine) {
    start_engine();
    const std::string id = start();
    // The engine goes before any sound came: nothing is left to transcribe.
    const pid_t engine = state->sidecar()->pid();
    ASSERT_EQ(kill(engine, SIGKILL), 0);
    // The exit is noticed with some delay, and the stop must find the engine already known as
    // gone.
    ASSERT_TRUE(eventually([&] { return state->sidecar()->exited(); }));
    ASSERT_TRUE(stop_recording(*state, app));
    wait_transcribed(id);
    // The report is no longer held back for a transcript that cannot grow.
    auto report = reports::generate_cr(*state, id);
    // The report still fails here, for another reason, so the check just rules out the message
    // about the unfinished transcript.
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().outermost(), Not(HasSubstr("La transcription n'est pas terminée")));
}

TEST_F(Recording, TheEngineStartsOnlyWhenFullyInstalledAndOnlyOnce) {
    auto missing = start_speech_engine(*state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(),
              platform::words::engine_not_installed);
    install_engine();
    // Everything but the mark is in place, so the mark alone decides. install_engine writes it
    // last for the same reason: its presence says that the rest is there.
    fs::remove(sidecar_install_mark_path(data_dir));
    EXPECT_FALSE(start_speech_engine(*state));  // an installation cut short
    EXPECT_FALSE(state->sidecar());

    std::ofstream(sidecar_install_mark_path(data_dir)).close();
    ASSERT_TRUE(start_speech_engine(*state));
    const auto engine = state->sidecar();
    ASSERT_TRUE(engine);
    // Starting again succeeds but keeps the running engine, so a caller may ask for it without
    // checking first.
    ASSERT_TRUE(start_speech_engine(*state));
    EXPECT_EQ(state->sidecar(), engine);

    ASSERT_EQ(kill(engine->pid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return engine->exited(); }));
    ASSERT_TRUE(start_speech_engine(*state));
    // An engine that has exited does not count as started: the same call now brings up a new one.
    EXPECT_NE(state->sidecar(), engine);
    EXPECT_FALSE(state->sidecar()->exited());
}

}  // namespace
}  // namespace varnel::commands::recording

namespace varnel::commands::recording {
namespace {

// The app killed mid-recording: at the next start the consultation is
// recovered, and its archive opens record by record up to the last flush.
TEST(RecordingCrash, AKilledAppLeavesARecoverableConsultationAndArchive) {
    // The app has to die without cleaning up, which takes a process of its own, so the folders and
    // the engine are laid out by hand instead of through the fixture.
    TempDir dir;
    const fs::path data_dir = dir / "data";
    fs::create_directories(data_dir / "sidecar/.venv/bin");
    fs::create_symlink(EngineEnv::python(), sidecar_python_path(data_dir));
    fs::copy_file(EngineEnv::script(), sidecar_script_path(data_dir));
    std::ofstream(sidecar_install_mark_path(data_dir)).close();
    {
        // The child opens the same database with the same key.
        auto created = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
        ASSERT_TRUE(created) << created.error().full();
    }

    int out[2];
    // O_CLOEXEC keeps both ends of the pipe out of the child, while the copy that dup2 makes as
    // its standard output stays open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = VARNEL_RECORD_CHILD;
    std::string data_arg = data_dir.string();
    // The argument list takes pointers to writable characters, hence the two local strings, which
    // have to live until the spawn call has returned.
    char* argv[] = {program.data(), data_arg.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end left open, fgets would wait for ever if the child ended without
    // printing.
    close(out[1]);
    FILE* from_child = fdopen(out[0], "r");
    char line[64] = {};
    const bool got_id = std::fgets(line, sizeof line, from_child) != nullptr;
    std::fclose(from_child);
    if (!got_id) {
        // The child may be alive even though it printed nothing, so it is killed and reaped before
        // the test gives up.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the recording child did not start";
    }
    // An id is 36 characters long, and the cut drops the newline printed after it.
    const auto id = Uuid::parse(std::string_view(line).substr(0, 36));
    ASSERT_TRUE(id) << line;

    const std::size_t record_samples = 30 * test_support::generated_rate;
    const std::size_t record_bytes = 12 + 4 * record_samples + 16;
    const auto archive_path = audio_path(data_dir, *id);
    // Two records are 60 s of audio, about 6 s at ten times real time, so 120 s leaves a wide
    // margin.
    const bool flushed_twice = eventually([&] {
        std::error_code ignored;
        // On an error file_size gives the largest value of its type, which would pass as big
        // enough, so the second condition rules it out.
        return fs::file_size(archive_path, ignored) >= 2 * record_bytes &&
               fs::file_size(archive_path, ignored) != static_cast<std::uintmax_t>(-1);
    }, std::chrono::seconds(120));
    // The kill comes before the assertion so that the child ends in either case. After waitpid the
    // process is gone, and its hold on the database with it.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(flushed_twice);

    auto connection = storage::db::open(data_dir / "varnel.db", test_support::test_key(1));
    ASSERT_TRUE(connection) << connection.error().full();
    ASSERT_TRUE(app::recovery::recover_orphans(*connection));
    auto row = storage::query(*connection, "SELECT state, ended_at IS NULL FROM consultations WHERE id = ?1",
                              id->to_string());
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->text(0), "review");
    // When the killed recording ended is not known, so recovery leaves ended_at empty and moves
    // just the state.
    EXPECT_EQ(row->integer(1), 1);

    const auto archive = audio::decrypt_records(read_file(archive_path), test_support::test_key(2),
                                                record_samples);
    ASSERT_GE(archive.records.size(), 2U);
    // Only a record cut by the kill itself may be missing at the end.
    if (archive.damage) {
        EXPECT_THAT(*archive.damage, HasSubstr("incomplet"));
    }
    std::uint64_t n = 0;
    for (const auto& record : archive.records) {
        // A short record is written at a stop, which the child never reached, so the surviving
        // records are full ones.
        ASSERT_EQ(record.size(), record_samples);
        // n runs on from record to record, so a missing, repeated or swapped record breaks the
        // comparison. After the loop it is the number of archived samples.
        for (float sample : record) ASSERT_EQ(sample, test_support::generated_sample(n++));
    }

    // The next start transcribes what the transcript is missing from the
    // archive: every archived sample ends up in a chunk's text, none twice.
    // (The text may also cover audio the kill kept out of the archive.)
    auto state = app::AppState::new_empty(std::move(*connection), test_support::test_key(2), data_dir);
    test_support::FakeAppHandle app;
    ASSERT_TRUE(start_speech_engine(*state));
    resume_transcriptions(*state, app);
    ASSERT_TRUE(eventually([&] {
        auto status = transcription_status(*state, id->to_string());
        return status && (*status)["state"] == "complete";
    }, std::chrono::seconds(120)));
    auto text = storage::repository::transcripts::get_by_consultation(*state->db->lock(), *id);
    // The first test catches a failed query, the second a consultation without a transcript, hence
    // the double dereference below.
    ASSERT_TRUE(text && *text);
    std::uint64_t transcribed = 0;
    std::set<std::string> sums;
    std::istringstream words(**text);
    for (std::string word; words >> word;) {
        // The transcript is a row of texts such as "n=4800 sum=504.000000", split here at the
        // spaces. Two such chunks add 9600 to the count.
        if (word.starts_with("n=")) transcribed += std::stoull(word.substr(2));
        if (word.starts_with("sum=")) {
            // The sum serves as the mark of its chunk: insert reports false when the same sum came
            // before, which means audio transcribed twice.
            EXPECT_TRUE(sums.insert(word).second) << "twice: " << word;
        }
    }
    EXPECT_GE(transcribed, n);
}

}  // namespace
}  // namespace varnel::commands::recording
