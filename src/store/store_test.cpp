/*
 * Runs the session and token stores against real SQLite files in a sandbox. The fixture gives each
 * test a context and one writer for session "s", which keeps what it knows from save to save, so
 * the order of the calls in a test matters. What was stored is mostly checked with plain SQL over
 * a fresh connection, which sees only committed rows. Several tests replace, lock or damage the
 * file between two calls to show how the stores react.
 */
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "config/paths.h"
#include "store/session_store.h"
#include "store/snapshot_db.h"
#include "store/token_store.h"
#include "testing/expect.h"
#include "testing/sandbox.h"

namespace zelvane::store {
namespace {

using namespace zelvane::testing;
using namespace std::literals;
using chat::History;

History history_of(std::string_view words) {
  History history;
  // Each word becomes one user message, so "a b" gives two messages and "" an empty history.
  for (const auto word : split_words(words)) {
    history.push_back(chat::make_message(chat::MessageRole::User, std::string(word)));
  }
  return history;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path data_dir() { return config::app_dir(config::AppDirKind::Data, context.environment()); }
  fs::path snapshot_file() { return data_dir() / "session_snapshot.db"; }

  // A connection of the test's own, standing in for another process.
  std::unique_ptr<Database> outsider(std::string_view file = "session_snapshot.db") {
    // SQLite creates a missing file but not its folder, and some tests come here before anything
    // was saved.
    must(make_directories(data_dir()));
    return must(Database::open(data_dir() / file));
  }
  std::string select(std::string_view sql, std::string_view file = "session_snapshot.db") {
    // The reader accepts text only, so a query for numbers has to turn them into text, with format
    // or by appending ''. The rows come back joined by spaces.
    return join(must(outsider(file)->query(first_column<std::string>, sql, {})), " ");
  }
  std::string message_rows() {
    // The row id stands in front of the content, so "1a 2b" turning into "1a 2b 3c" shows an
    // append, while new ids show a rewrite.
    return select("SELECT detail_id || content FROM sess_snapshot_detail ORDER BY message_seq");
  }
  // As "content:revision:batch", the batch 0 while a row is current.
  std::string revision_rows() {
    return select(
        "SELECT format('%s:%d:%d', content, revision_id, ifnull(compact_batch_id, 0)) "
        "FROM sess_snapshot_detail ORDER BY detail_id");
  }

  void save(chat::HistoryView history) {
    must(writer.persist_session_snapshot({}, history, context));
  }
  std::optional<SessionSnapshot> load(std::string_view id = "s") {
    return must(load_session_from_db(id, context)).snapshot;
  }

  // The context is made from the sandbox, so the sandbox has to be declared first.
  Sandbox sandbox;
  Context context = sandbox.context();
  SessionWriter writer{"s"};
};

TEST_F(StoreTest, KeepsEverythingButReasoningUnderAKnownFingerprint) {
  const std::string call = R"([{"id":"c","name":"t","arguments":{"a":1,"b":2}}])";
  const std::string stored = R"([{"role":"user","content":"a\u0000é"},)"
                             R"({"role":"assistant","content":"","tool_calls":)" +
                             call + R"(},{"role":"tool","content":"r","tool_call_id":"c"}])";
  const SessionSettings settings{"build", "read-only", "rule", "title", "provider", "id", "name"};
  // The input carries reasoning_content, and the text expected back is the one without it. The
  // content also holds a zero byte, which must survive both storing and loading.
  const auto given =
      replace_all(stored, R"("tool_calls")", R"("reasoning_content":"x","tool_calls")");
  must(writer.persist_session_snapshot(settings, must(chat::parse_messages_json(given)), context));

  const auto snapshot = load();
  EXPECT_EQ(SessionSettings(*snapshot), settings);
  EXPECT_EQ(chat::write_messages_json(snapshot->messages), stored);
  // Role, content, tool calls and tool call id are separated by a zero byte, and 0xFF ends a
  // message. The literal is split after the first \xFF because the "a" of "assistant" would count
  // as another hex digit. The suffix s keeps the zero bytes, at which a plain C string would end.
  const auto hashed =
      "user\0a\0é\0\0\xFF"
      "assistant\0\0"s +
      call + "\0\xFFtool\0r\0\0c\xFF"s;
  EXPECT_EQ(select("SELECT current_revision_fingerprint FROM sess_snapshot_meta"),
            Sha256().update(hashed).hex());
}

TEST_F(StoreTest, AppendsWhenTheHistoryGrewAndRewritesOtherwise) {
  // One writer goes through the steps in order. The same history again writes nothing, and "a b c"
  // adds row 3. A changed message in "a x c" and the shorter "a x" both write new rows, 4 to 6 and
  // then 7 and 8. After the empty history the next id is 9, since ids are not reused.
  const std::pair<std::string_view, std::string_view> steps[] = {{"a b", "1a 2b"},
                                                                 {"a b", "1a 2b"},
                                                                 {"a b c", "1a 2b 3c"},
                                                                 {"a x c", "4a 5x 6c"},
                                                                 {"a x", "7a 8x"},
                                                                 {"", ""},
                                                                 {"y", "9y"}};
  for (const auto& [words, rows] : steps) {
    save(history_of(words));
    EXPECT_EQ(message_rows(), rows) << words;
  }
}

TEST_F(StoreTest, AWriterArchivesWhatOthersSavedMeanwhileAndNothingElse) {
  History history = history_of("a b c");
  save(std::span(history).first(2));
  // Another process, which opened the session before the first save.
  SessionWriter other("s");
  // This writer has not seen a and b, so they move to batch 1 and x starts revision 1. The next
  // save finds x, which is new to the first writer, moves it to batch 2 and writes a, b and c as
  // revision 2.
  must(other.persist_session_snapshot({}, history_of("x"), context));
  save(history);
  EXPECT_EQ(revision_rows(), "a:0:1 b:0:1 x:1:2 a:2:0 b:2:0 c:2:0");
  // Batch 1 was taken from revision 0 and batch 2 from revision 1. The -1 stands for NULL: nothing
  // was compacted, so there is no token count, and the time of the last compaction below stays
  // NULL too.
  EXPECT_EQ(select("SELECT format('%d:%d:%d', compact_batch_id, source_revision_id, "
                   "ifnull(before_tokens, -1)) FROM sess_snapshot_compact_history"),
            "1:0:-1 2:1:-1");
  EXPECT_EQ(select("SELECT format('%d:%d', compact_count, last_compact_at_ms IS NULL) "
                   "FROM sess_snapshot_meta"),
            "2:1");

  // Its own rewrites archive nothing, nor does an outside save that its next one goes on from.
  history[1] = history_of("z").front();
  save(history);
  // A new writer may go on from what is stored: its history only adds d to "a z c", so no batch is
  // made. The first writer then adds e in the same way.
  must(SessionWriter("s").persist_session_snapshot({}, history_of("a z c d"), context));
  save(history_of("a z c d e"));
  EXPECT_EQ(revision_rows(), "a:0:1 b:0:1 x:1:2 a:2:0 z:2:0 c:2:0 d:2:0 e:2:0");
  EXPECT_EQ(select("SELECT current_revision_fingerprint FROM sess_snapshot_meta"),
            FingerprintedHistory(history_of("a z c d e")).fingerprint());

  // Nor does a compaction of its own, after which the other process's save is archived again.
  must(writer.backup_and_compact_snapshot({}, history_of("s"), {}, context));
  save(history_of("s t"));
  must(other.persist_session_snapshot({}, history_of("x y"), context));
  EXPECT_EQ(select("SELECT group_concat(content, '') FROM sess_snapshot_detail "
                   "WHERE compact_batch_id IS NULL"),
            "xy");
  // The compaction made batch 3 out of revision 2. The other writer's "x y" then pushed "s t" from
  // revision 3 into batch 4.
  EXPECT_EQ(select("SELECT format('%d:%d', compact_batch_id, source_revision_id) "
                   "FROM sess_snapshot_compact_history ORDER BY 1"),
            "1:0 2:1 3:2 4:3");
}

TEST_F(StoreTest, UpgradesAnOlderFileAndKeepsItsRows) {
  save(history_of("a b"));
  // The older file is made by dropping columns from a current one. VACUUM INTO then writes a
  // single complete file, which is moved over the one that the store has been using.
  std::string downgrade = "ALTER TABLE sess_snapshot_detail DROP COLUMN revision_id;";
  for (const auto* column : {"provider_id", "model_id", "model_name", "current_revision",
                             "current_revision_fingerprint"}) {
    downgrade += fmt::format("ALTER TABLE sess_snapshot_meta DROP COLUMN {};", column);
  }
  must(outsider()->run_script(downgrade + "VACUUM INTO 'old.db'"));
  fs::rename("old.db", snapshot_file());

  // The restored revision columns default to 0 on both sides, so the two old messages are found
  // again. The next save keeps rows 1 and 2 and adds only the third, although the stored
  // fingerprint was lost.
  EXPECT_EQ(load()->messages.size(), 2);
  save(history_of("a b c"));
  EXPECT_EQ(message_rows(), "1a 2b 3c");
}

TEST_F(StoreTest, FollowsAFileThatIsReplacedOrRemoved) {
  save(history_of("old"));
  // The copy is taken while the history is "old". WAL mode is recorded in the file itself, so the
  // copy is already in that mode when it takes the other's place.
  must(
      outsider()->run_script("VACUUM INTO 'backup.db'; ATTACH 'backup.db' AS backup;"
                             "PRAGMA backup.journal_mode = WAL"));
  save(history_of("newer"));
  fs::rename("backup.db", snapshot_file());
  // The store must notice the new file behind the same name. The integrity check would show if
  // pages from the replaced file's log had been mixed into it.
  EXPECT_EQ(load()->messages.front()->content, "old");
  EXPECT_EQ(select("PRAGMA integrity_check"), "ok");

  fs::remove(snapshot_file());
  EXPECT_FALSE(load());
  save(history_of("again"));
  // The id starts at 1 again, which shows that this is a new file.
  EXPECT_EQ(message_rows(), "1again");
}

TEST_F(StoreTest, LosesNothingWhenTheLogIsDeleted) {
  History history;
  for (const auto* suffixes : {"-wal", "-shm", "-wal -shm"}) {
    history.push_back(history_of("x").front());
    save(history);
    // concat adds to the file name itself, giving "session_snapshot.db-wal" and the like.
    for (const auto suffix : split_words(suffixes)) fs::remove(snapshot_file().concat(suffix));
    history.push_back(history_of("y").front());
    save(history);
    // Within one process, SQLite would find the deleted index again.
    const auto other = must(run_process(
        {"sqlite3", {snapshot_file(), "SELECT COUNT(*) FROM sess_snapshot_detail"}}, "", context));
    // Two messages are added in each round, so the separate process has to count 2, 4 and 6 rows.
    EXPECT_EQ(other.output, fmt::format("{}\n", history.size())) << suffixes;
  }
}

TEST_F(StoreTest, AfterAQuietSpellTheFileAloneHoldsEverything) {
  const auto create = [](Database& database) {
    return database.run_script("CREATE TABLE IF NOT EXISTS t (x)");
  };
  // The object is created with new and never deleted, so no destructor runs on it when the program
  // ends.
  static auto& file = *new DatabaseFile({"quiet.db", "test", create}, 1ms);
  for (const std::string_view expected : {"a", "a a"}) {
    // The lease is a temporary that ends with this statement, so the file is no longer in use when
    // the wait for its log to disappear begins.
    must(must(file.open(Intent::Write, Strictness::Strict, context))
             ->execute("INSERT INTO t VALUES ('a')"));
    while (fs::exists(data_dir() / "quiet.db-wal")) std::this_thread::sleep_for(1ms);
    // Only the main file is copied. A row still sitting in the log would be missing from the copy.
    // The second round shows that the file can be written again after its log has gone.
    fs::copy_file(data_dir() / "quiet.db", data_dir() / "copy.db",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(select("SELECT x FROM t", "copy.db"), expected);
  }
}

TEST_F(StoreTest, ASessionOpenedOnAnUnreadableStoreNeverReplacesAStoredOne) {
  save(history_of("a b"));
  // This writer was opened without knowing what is stored. As session "s" does have rows, both of
  // its writes must fail and leave them alone.
  SessionWriter blind("s", {Origin::UnreadableStore});
  EXPECT_FALSE(blind.persist_session_snapshot({}, history_of("x"), context));
  EXPECT_FALSE(blind.persist_session_metadata({"build"}, context));
  EXPECT_EQ(message_rows(), "1a 2b");

  // Nothing is stored under this id, so saving is allowed. The second save meets the row that this
  // writer made itself and must pass as well.
  SessionWriter fresh("new", {Origin::UnreadableStore});
  for (const auto* words : {"x", "x y"}) {
    must(fresh.persist_session_snapshot({}, history_of(words), context));
  }
}

TEST_F(StoreTest, OddMessagesAreReadButABadRowFailsTheLoad) {
  save(history_of("a"));
  must(outsider()->execute(
      "UPDATE sess_snapshot_detail SET role = 'Assistant', content = NULL, tool_calls = '[{'"));
  // An unknown role reads as user, NULL content as empty text, and the cut-off tool calls are
  // dropped.
  EXPECT_EQ(chat::write_messages_json(load()->messages), R"([{"role":"user","content":""}])");

  // A blob is not text, and this mismatch is passed on instead of being patched over.
  must(outsider()->execute("UPDATE sess_snapshot_detail SET content = x'00'"));
  EXPECT_EQ(error_of(load_session_from_db("s", context)).message(),
            "failed to load session from database");
}

TEST_F(StoreTest, ALockedFileFailsTheLoadWhileADamagedOneLoadsNothing) {
  auto other = outsider();
  // The lock is taken before the store has opened the file, so the load already meets it on its
  // first access.
  must(other->run_script("BEGIN EXCLUSIVE"));
  EXPECT_EQ(error_of(load_session_from_db("s", context)).message(),
            "failed to load session from database");
  // The load has to keep trying for at least a second, measured on the sandbox clock, before it
  // gives up.
  EXPECT_GE(sandbox.clock().skipped(), 1s);
  // Closing the connection releases the lock, so that the next failures come from the damage
  // alone.
  other.reset();

  // These bytes are no SQLite file. Loading treats that as no session, while a strict open and a
  // save report it.
  sandbox.write(snapshot_file(), std::string(4096, 'x'));
  EXPECT_FALSE(load());
  EXPECT_EQ(error_of(open_snapshot_db_strict(Intent::Read, context)).message(),
            "failed to set WAL journal mode");
  EXPECT_EQ(error_of(writer.persist_session_snapshot({}, {}, context)).message(),
            "Failed to persist session snapshot: failed to get session snapshot db");
}

TEST_F(StoreTest, AnotherWriterDelaysSavesButNotLoads) {
  save(history_of("a"));
  const auto other = outsider();
  must(other->run_script("BEGIN IMMEDIATE"));
  // describe() gives the whole chain of causes down to SQLite's own text, where message() gives
  // the outermost part.
  EXPECT_EQ(error_of(writer.persist_session_snapshot({}, {}, context)).describe(),
            "Failed to persist session snapshot: failed to save session to database: database is "
            "locked");
  // The other connection still holds the write lock here, and reading goes on beside it.
  EXPECT_EQ(load()->messages.size(), 1);
}

TEST_F(StoreTest, SettingsAloneNeverCreateARowButBringAClearedOneBack) {
  // Without a stored row there is nothing to update, so the call succeeds with false.
  EXPECT_FALSE(must(writer.persist_session_metadata({"build"}, context)));
  save(history_of("a"));
  must(clear_session(*must(open_snapshot_db(Intent::Write, context)), "s"));
  EXPECT_THAT(must(list_sessions_from_db(context)), IsEmpty());

  // Writing the settings resets the clear time, which makes the session visible again. Its message
  // still has row id 1, so clearing had not deleted it.
  EXPECT_TRUE(must(writer.persist_session_metadata({"build"}, context)));
  EXPECT_EQ(load()->agent_mode, "build");
  EXPECT_EQ(message_rows(), "1a");
}

TEST_F(StoreTest, ACancelledTurnIsSavedButARetiredSessionIsNot) {
  std::stop_source cancel;
  cancel.request_stop();
  // The stop was requested before the save began, and the save must still go through.
  must(writer.persist_session_snapshot({}, history_of("a"), context.with_stop(cancel.get_token())));

  writer.retire();
  // The parameter is generic because the three calls return different types of Result.
  const auto retired = [](const auto& written) {
    return !written && written.error().is(ErrorKind::Cancelled);
  };
  EXPECT_TRUE(retired(writer.persist_session_snapshot({}, history_of("b"), context)));
  EXPECT_TRUE(retired(writer.persist_session_metadata({"build"}, context)));
  EXPECT_TRUE(retired(writer.backup_and_compact_snapshot({}, history_of("c"), {}, context)));
  EXPECT_EQ(message_rows(), "1a");
}

TEST_F(StoreTest, CompactionMovesTheSnapshotFileAsideAndLaterSavesAppend) {
  save(history_of("a b"));
  const fs::path file = data_dir() / "sessions/s/snapshot.json";
  std::vector<std::string> backups;
  for (const auto* text : {"first", "second"}) {
    sandbox.write(file, text);
    backups.push_back(
        must(writer.backup_and_compact_snapshot({"build"}, history_of("x"), {9, 1}, context))
            .value());
  }
  // Both texts can still be read, so the second backup got a name of its own and did not overwrite
  // the first.
  EXPECT_EQ(sandbox.read(backups[0]) + sandbox.read(backups[1]), "firstsecond");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(load()->agent_mode, "build");

  save(history_of("x y"));
  // The first compaction moves a and b to batch 1, the second moves x to batch 2, and the last
  // save adds y to revision 2. Current rows have a NULL batch, which %d prints as 0.
  EXPECT_EQ(select("SELECT format('%s:%d:%d', content, revision_id, compact_batch_id) "
                   "FROM sess_snapshot_detail ORDER BY detail_id"),
            "a:0:1 b:0:1 x:1:2 x:2:0 y:2:0");
}

TEST_F(StoreTest, CompactionNamesWhatFailed) {
  // The empty id already fails at the backup step. The unknown id has no snapshot file to move,
  // gets past that step and fails in the database, where it has no row.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "Failed to backup snapshot: session_id is empty"},
      {"never-saved",
       "Failed to persist compacted session snapshot: failed to compact session snapshot in "
       "database"}};
  for (const auto& [id, message] : cases) {
    const auto result = SessionWriter(id).backup_and_compact_snapshot({}, {}, {}, context);
    EXPECT_EQ(error_of(result).message(), message);
  }
}

TEST_F(StoreTest, EveryIdHasAFolderOfItsOwnAndPlainOnesKeepTheirName) {
  // Letters, digits, "_" and "-" stay, and other bytes become "%" with two hex digits, so "ü"
  // gives two escapes for its two UTF-8 bytes. Up to 128 characters are kept whole. Longer names
  // are cut to 63 characters plus "~" and a 64-digit hash, which makes 128 again.
  const std::string digest_of_long = Sha256().update(std::string(129, 'a')).hex();
  // Escaped, this id has 62 + 3 + 70 = 135 characters. A cut after 63 would leave a lone "%", so
  // just the 62 letters remain in front of the "~".
  const std::string cut_escape = std::string(62, 'a') + "." + std::string(70, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"Plain_id-1", "Plain_id-1"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {"my.session", "my%2Esession"},
      {"..", "%2E%2E"},
      {"../s", "%2E%2E%2Fs"},
      {"a b%", "a%20b%25"},
      {"ü", "%C3%BC"},
      {std::string(129, 'a'), std::string(63, 'a') + "~" + digest_of_long},
      // The cut falls inside an escape, which goes whole.
      {cut_escape, std::string(62, 'a') + "~" + Sha256().update(cut_escape).hex()},
  };
  for (const auto& [id, folder] : cases) {
    const fs::path file = data_dir() / "sessions" / folder / "snapshot.json";
    // The file holds the id itself, so reading the backup later proves that it came from this
    // session's folder.
    sandbox.write(file, id);
    SessionWriter own(id);
    must(own.persist_session_snapshot({}, history_of("a"), context));
    const auto backup = must(own.backup_and_compact_snapshot({}, {}, {}, context));
    ASSERT_TRUE(backup) << folder;
    EXPECT_EQ(fs::path(*backup).parent_path(), file.parent_path());
    EXPECT_EQ(sandbox.read(*backup), id);
  }
  // One compaction for each of the nine ids.
  EXPECT_EQ(select("SELECT COUNT(*) || '' FROM sess_snapshot_compact_history"), "9");
}

TEST_F(StoreTest, ManySessionsSaveAtOnceWithoutEverMeetingALock) {
  constexpr int SESSIONS = 64;
  const History history = history_of("a b c d");
  // Opens the store once before the threads start, so that they do not compete over the first
  // opening.
  load();
  std::vector<std::jthread> threads;
  for (int number = 0; number < SESSIONS; ++number) {
    // The id is held by value because `number` changes while the thread runs. The context and the
    // history are shared by reference and outlive the threads.
    threads.emplace_back([&, id = std::to_string(number)] {
      SessionWriter own(id);
      for (std::size_t count = 1; count <= history.size(); ++count) {
        EXPECT_TRUE(own.persist_session_snapshot({}, std::span(history).first(count), context));
        queue_token_record({.request_id = fmt::format("{}/{}", id, count), .output_tokens = 1},
                           context);
      }
    });
  }
  // Destroying a jthread joins it, so the saves are done after this line.
  threads.clear();

  // 64 sessions with four messages each make 256 rows, and as many token records with one output
  // token each.
  EXPECT_EQ(select("SELECT COUNT(*) || '' FROM sess_snapshot_detail"), "256");
  wait_for_token_records();
  EXPECT_EQ(must(read_token_report("", context)).device.output_total, 256);
  // A wait for a lock would have slept on this clock, so zero means that no save had to wait for
  // another.
  EXPECT_EQ(sandbox.clock().skipped(), 0s);
}

TEST_F(StoreTest, TokenTotalsCountEachRequestOnceAndRestartAfterAClear) {
  // Queued: a clear takes in every record handed over before it.
  const auto record = [&](std::string request, std::string model) {
    queue_token_record(
        {request, 1,  "q",   "s", "p", model, 1000,    800,      200,          50, 5,       100,
         300,     50, 550.5, 600, 80,  true,  "reply", "served", std::nullopt, 7,  "device"},
        context);
  };
  const auto totals = [&] {
    // Records are written in the background, so the report is read only once the queue is empty.
    wait_for_token_records();
    auto report = must(read_token_report("device", context));
    // The device's sum goes in front of the models, so one list shows both.
    report.models.insert(report.models.begin(), report.device);
    std::vector<std::string> lines;
    for (const TokenTotals& each : report.models) {
      lines.push_back(fmt::format("{} {} {} {} {}", each.name, each.input_total, each.output_total,
                                  each.input_cache_read_total, each.input_cache_write_total));
    }
    return lines;
  };
  record("1", "a");
  // The same request id a second time must not count again.
  record("1", "a");
  record("2", "B");
  // The columns are input, output, cache read and cache write. A request adds 200, 50, 800 and
  // 100, and the device line is the sum of requests 1 and 2.
  EXPECT_THAT(totals(),
              ElementsAre("device 400 100 1600 200", "B 200 50 800 100", "a 200 50 800 100"));

  // Used before the clear, and so cleared with the rest.
  record("4", "a");
  must(clear_token_usage(context));
  EXPECT_THAT(totals(), ElementsAre("device 0 0 0 0"));
  // This record is handed over after the clear, so the totals start again with it alone.
  record("3", "a");
  EXPECT_THAT(totals(), ElementsAre("device 200 50 800 100", "a 200 50 800 100"));
  // The filter on the clear time leaves out the cleared requests, so request 3 is the only row
  // printed.
  EXPECT_EQ(
      select("SELECT format('%s %d %.1f %d %s %d', request_id, effective_input_tokens, api_cost,"
             " is_estimated, server_model, server_created) FROM request_tokens_detail"
             " WHERE clear_usage_timestamp_ms IS NULL",
             "session_record.db"),
      "3 300 550.5 1 served 7");
}

}  // namespace
}  // namespace zelvane::store
