// The streaming writer against the whole-run writer (build_text, then
// encode_text): the same bytes, counts and failures for generated runs, with
// buffers small enough that every run spills, merges in rounds and spools its
// lines to disk; and the scratch files gone afterwards.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/text_output/date_pattern.hpp"
#include "marendo/text_output/encoding.hpp"
#include "marendo/text_output/formatter.hpp"
#include "marendo/text_output/record_stream.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;

// A clock that moves on one second at every reading, so that a writer that
// reads it in another order or another number of times writes other times.
RecordFormatter::Clock ticking_clock() {
    // The count sits behind a shared pointer so that copies of the returned function go on with
    // the same count instead of each starting again. The first reading is 00:00:00, the second
    // 00:00:01 and the one with tick 3661 is 01:01:01.
    auto ticks = std::make_shared<int>(0);
    return [ticks] {
        DateTime moment;
        moment.year = 2026;
        moment.month = 3;
        moment.day = 1;
        const int tick = (*ticks)++;
        moment.hour = (tick / 3600) % 24;
        moment.minute = (tick / 60) % 60;
        moment.second = tick % 60;
        return moment;
    };
}

// The last entry is held apart: generate() draws it by its own small chance and picks evenly among
// the others. A new template that can be written goes before it, or it would take over the failing
// one's place.
const std::vector<std::string> LINE_TEMPLATES = {
    "{id}{tab}{date} {time}{tab}{device}",
    "{no:05d},\"{id}\",\"{name}\",\"{event}\",{status},{raw_time}",
    "{id:<6}{datetime} {name:<8.8}|{card}",  // cut names, ids wider than their column
    "{no} {id} {year}-{month}-{day} {hour}:{minute}:{second} {ip} {door}/{reader} {verify}",
    "{id} {nosuch}",  // fails at the first line
};
// The last entry here, as in FOOTERS, is drawn by its own chance and never by the even pick.
const std::vector<std::string> HEADERS = {"", "สรุป {device} {count} รายการ\n{start}-{end} {now}",
                                          "   ", "{count:>8}", "{nosuch}"};
const std::vector<std::string> FOOTERS = {"", "END {count}", "{now}\n\nจบ", "{count:q}"};
// Thai letters exist in the first three but not in cp1252 or ascii, and cp874 in turn has no "ë".
// Names and headings therefore reach characters the encoding cannot hold, and both writers must
// treat them alike.
const std::vector<std::string> ENCODINGS_TRIED = {"utf-8-sig", "utf-8", "cp874", "cp1252", "ascii"};
// The 0xC3 byte is followed by a space, so that name is not valid UTF-8. "long name here" has 14
// characters, more than the eight that {name:<8.8} leaves.
const std::vector<std::string> NAMES = {
    "สมชาย ใจดี", "Anna", "", "วิภาวดี รัตนประเสริฐกุลวงศ์", "Zoë", "bad\xC3 byte", "long name here"};

// One input for both writers: the settings, the records of each terminal in the order they arrive,
// and the sizes that only the streaming writer uses.
struct GeneratedRun {
    FormatSettings settings;
    std::vector<std::vector<EventRecord>> sources;
    StreamSizes sizes;
};

// Every choice is drawn from the one generator passed in, so adding, removing or moving a draw
// changes the rest of this run and all the runs after it.
GeneratedRun generate(std::mt19937& random) {
    // The list must not be empty, as size() - 1 would wrap round to a huge index.
    const auto pick = [&random](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
    };
    // The draw runs from 0 to 99, so chance(0) would never hold and chance(100) always would.
    const auto chance = [&random](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    GeneratedRun run;
    FormatSettings& s = run.settings;
    // Failing templates now and then, most runs writable.
    s.line_template = chance(8) ? LINE_TEMPLATES.back()
                                : LINE_TEMPLATES[std::uniform_int_distribution<std::size_t>(
                                      0, LINE_TEMPLATES.size() - 2)(random)];
    // With five headers the remainder is taken by 4, giving index 0 to 3, so the last is reached
    // only through the 6 percent.
    s.header = chance(6) ? HEADERS.back() : HEADERS[random() % (HEADERS.size() - 1)];
    s.footer = chance(6) ? FOOTERS.back() : FOOTERS[random() % (FOOTERS.size() - 1)];
    s.encoding = pick(ENCODINGS_TRIED);
    s.line_ending = chance(50) ? "CRLF" : "LF";
    s.remove_duplicate = chance(60);
    s.skip_without_id = chance(50);
    s.merge_devices = chance(50);
    s.buddhist_year = chance(30);
    s.english_event_names = chance(50);

    // More than one terminal, up to four, only makes sense when their records are merged into one
    // text; otherwise there is a single source.
    const std::size_t source_count = s.merge_devices ? 1 + random() % 4 : 1;
    // Zero is a possible size, so a run without any records can come up too.
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 400)(random);
    run.sources.resize(source_count);
    // Terminals send their events in time order mostly: some runs are sorted,
    // some nearly, some not at all.
    const int disorder = std::uniform_int_distribution<int>(0, 2)(random);
    std::vector<EventRecord> all;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t source = random() % source_count;
        EventRecord r;
        if (!all.empty() && chance(15)) {
            r = all[random() % all.size()];  // a duplicate, perhaps from another terminal
        } else {
            r.device_name = "ประตู " + std::to_string(source);
            r.device_host = "10.0.0." + std::to_string(source + (chance(10) ? 1 : 0));
            // Both an empty number and one of blanks occur, for skip_without_id. The others come
            // from only 40 values, so the same person turns up often.
            r.employee_no = chance(12) ? (chance(50) ? "" : "  ") : std::to_string(random() % 40);
            // Fourteen digits, too wide for the {id:<6} column; it replaces whatever number was
            // drawn above, blank ones included.
            if (chance(5)) r.employee_no = "12345678901234";
            r.person_name = pick(NAMES);
            r.card_no = std::to_string(random() % 1000);
            r.door_no = std::to_string(1 + random() % 2);
            r.reader_no = "1";
            r.major = 5;
            r.minor = chance(80) ? 75 : static_cast<std::int64_t>(random() % 200);
            r.verify_mode = chance(50) ? "face" : "card";
            r.attendance = chance(50) ? "checkIn" : "checkOut";
            r.serial_no = std::to_string(i);
            // Seven in a hundred keep neither a timestamp nor a raw time.
            if (!chance(7)) {
                // For record 10 the sorted kind gives 70 seconds, the nearly sorted one 41 to 70,
                // and the last anything below 5000.
                const int second = disorder == 0 ? static_cast<int>(i) * 7
                                   : disorder == 1
                                       ? static_cast<int>(i) * 7 - static_cast<int>(random() % 30)
                                       : static_cast<int>(random() % 5000);
                DateTime t;
                t.year = 2026;
                t.month = 3;
                // Early records of a nearly sorted run can fall below zero, as 7 - 29 = -22 for
                // record 1, hence the floor at zero. A value of 4321 seconds becomes 01:12:01 on
                // day 1.
                t.day = 1 + std::max(second, 0) / 86400 % 28;
                t.hour = std::max(second, 0) / 3600 % 24;
                t.minute = std::max(second, 0) / 60 % 60;
                t.second = std::max(second, 0) % 60;
                // Half the times carry an offset and half do not, so both kinds meet in one sort.
                if (chance(50)) t.utc_offset_seconds = 7 * 3600;
                r.timestamp = t;
                r.time_raw = plain_datetime(t);
            }
        }
        // Copied here before the move below empties the record, since later duplicates are taken
        // from this list.
        all.push_back(r);
        run.sources[source].push_back(std::move(r));
    }
    // Buffers this small make longer runs spill while records are still being added. The merge
    // width starts at two, as merging one run at a time would never reduce their number.
    run.sizes.buffer_bytes = std::uniform_int_distribution<std::size_t>(150, 4000)(random);
    run.sizes.merge_width = std::uniform_int_distribution<std::size_t>(2, 5)(random);
    run.sizes.spool_bytes = std::uniform_int_distribution<std::size_t>(1, 3000)(random);
    return run;
}

// The count is that of all records read, before any are skipped or dropped as duplicates. "now" is
// a text no clock would give, so a writer that used it where the other reads its clock would show.
ValueTable context_for(const GeneratedRun& run) {
    std::int64_t read = 0;
    for (const auto& source : run.sources) read += static_cast<std::int64_t>(source.size());
    return ValueTable{{"device", std::string("AllDevices")},
                      {"ip", std::string("")},
                      {"start", std::string("20260301")},
                      {"end", std::string("20260328")},
                      {"count", read},
                      {"now", std::string("caller")}};
}

// The examples are compared along with the numbers, so both writers must pick the same records to
// show.
void expect_same_counts(const TextCounts& streamed, const TextCounts& whole) {
    EXPECT_EQ(streamed.read, whole.read);
    EXPECT_EQ(streamed.written, whole.written);
    EXPECT_EQ(streamed.skipped, whole.skipped);
    EXPECT_EQ(streamed.duplicates, whole.duplicates);
    EXPECT_EQ(streamed.cut, whole.cut);
    EXPECT_EQ(streamed.id_too_long, whole.id_too_long);
    EXPECT_EQ(streamed.cut_examples, whole.cut_examples);
    EXPECT_EQ(streamed.id_examples, whole.id_examples);
}

TEST(StreamingWriter, WritesTheWholeRunWritersBytesForGeneratedRuns) {
    // A fixed seed repeats the same runs each time with one standard library; the distributions
    // may draw differently in another.
    std::mt19937 random(20260301);
    testing::TempDir dir;
    int failing = 0, spilled = 0;
    for (int round = 0; round < 400; ++round) {
        const GeneratedRun run = generate(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + run.settings.line_template + " | " +
                     run.settings.header + " | " + run.settings.footer + " | " +
                     run.settings.encoding + (run.settings.remove_duplicate ? " dup" : "") +
                     (run.settings.skip_without_id ? " skip" : "") + " sources " +
                     std::to_string(run.sources.size()));
        const ValueTable context = context_for(run);

        std::string expected, expected_error;
        TextCounts whole;
        try {
            // Only pointers are handed over; the records stay in run, which outlives the call.
            std::vector<const std::vector<EventRecord>*> parts;
            for (const auto& source : run.sources) parts.push_back(&source);
            const RecordFormatter formatter(run.settings, {}, ticking_clock());
            expected =
                encode_text(formatter.build_text(parts, context, &whole), run.settings.encoding);
        } catch (const FormatError& error) {
            expected_error = error.what();
        }

        std::string streamed, streamed_error;
        TextCounts counts;
        std::vector<std::string> lines_heard;
        bool went_to_disk = false;
        {
            // The formatter gets a clock of its own, starting at zero again as the other one did.
            // The block ends the stream and its prepared text before the directory is checked
            // below.
            const RecordFormatter formatter(run.settings, {}, ticking_clock());
            RecordStream stream(formatter, dir.path(), run.sources.size(), run.sizes);
            // Sources are fed interleaved, as terminals read at once are.
            std::vector<std::size_t> next(run.sources.size(), 0);
            // Up to seven records from each terminal in turn: sources of 10 and 3 give 7 and 3 in
            // the first round, then the last 3. add() stands outside the try, so a format failure
            // is expected from prepare() or write() alone.
            for (bool more = true; more;) {
                more = false;
                for (std::size_t s = 0; s < run.sources.size(); ++s) {
                    for (int k = 0; k < 7 && next[s] < run.sources[s].size(); ++k)
                        stream.add(s, run.sources[s][next[s]++]);
                    more = more || next[s] < run.sources[s].size();
                }
            }
            // Looked at before prepare(), so that it tells of spills made by add() and not of
            // files written later.
            went_to_disk = !fs::is_empty(dir.path());
            try {
                const PreparedText text = stream.prepare(
                    context, [&](const EventRecord& r) { lines_heard.push_back(r.serial_no); });
                text.write(run.settings.encoding,
                           [&streamed](std::string_view piece) { streamed.append(piece); });
                counts = text.counts();
            } catch (const FormatError& error) {
                streamed_error = error.what();
            }
        }
        failing += !expected_error.empty();
        spilled += went_to_disk;
        EXPECT_EQ(streamed_error, expected_error);
        // Failing rounds are compared too: expected is then still empty, so write() must not have
        // handed over any piece before it failed.
        EXPECT_EQ(streamed, expected);
        if (expected_error.empty()) {
            expect_same_counts(counts, whole);
            // The callback given to prepare() is heard once for each line written, not for skipped
            // records or duplicates.
            EXPECT_EQ(static_cast<std::int64_t>(lines_heard.size()), whole.written);
        }
        EXPECT_TRUE(fs::is_empty(dir.path())) << "scratch files left behind";
    }
    // The generator reaches what it is meant to reach.
    EXPECT_GT(failing, 10);
    // Guards against a change to the generator that would leave the comparison passing on easy
    // runs only.
    EXPECT_GT(spilled, 100);
}

// A terminal that failed takes its records out of the merged file, and its
// scratch files with them.
TEST(StreamingWriter, ADroppedSourceLeavesNothingBehind) {
    testing::TempDir dir;
    FormatSettings settings;
    settings.header = "{count}";
    settings.line_ending = "LF";
    settings.encoding = "utf-8";
    const RecordFormatter formatter(settings, {}, ticking_clock());
    // Only the buffer is made small; the other sizes keep their defaults.
    StreamSizes small;
    small.buffer_bytes = 200;
    RecordStream stream(formatter, dir.path(), 2, small);
    EventRecord kept;
    kept.employee_no = "7";
    kept.device_name = "A";
    // Fifty records pass through a buffer of 200 bytes, so source 1 has spilled by the time the
    // directory is looked at.
    for (int i = 0; i < 50; ++i) {
        EventRecord dropped;
        dropped.employee_no = std::to_string(100 + i);
        stream.add(1, dropped);
    }
    stream.add(0, kept);
    EXPECT_FALSE(fs::is_empty(dir.path()));
    stream.drop(1);
    // Of 51 records added, the 50 of the dropped source no longer count as read.
    EXPECT_EQ(stream.read(), 1);
    std::string text;
    // The table says 0, yet the header comes out as 1: the stream puts in its own count. The
    // prepared text is a temporary that ends with this statement, so the directory must be empty
    // while the stream itself still lives.
    stream.prepare({{"count", std::int64_t{0}}}).write("utf-8", [&text](std::string_view piece) {
        text.append(piece);
    });
    // The kept record has no time, so its line takes one from the clock. It is the second reading,
    // 00:00:01, as the first has already been used.
    EXPECT_EQ(text, "1\n7\t01/03/2026 00:00:01\tA\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace marendo
