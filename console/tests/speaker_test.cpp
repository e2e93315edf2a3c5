// Tones and delays: the recorder's timeline on the virtual clock, the trace
// lines, the silencing at exit and the choice of backend from the settings.
#include "console/console.h"
#include "console/headless.h"
#include "console/start.h"

#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plays tones through sound, nosound and delay and checks what reaches the recorder, the trace,
// the notices or a device file, and which backend speaker_start takes from the [speaker] settings.
// SetUp puts the clock on scale 0, empties the settings and selects the recorder, so each test
// starts from a silent, known state. Clock, settings, trace, notice sink and exit handler are
// shared by the whole process, so they have to be put back before the next test. An exit is turned
// into an exit_called exception, which lets a test look at the speaker after process_exit.
struct exit_called {
    int status;
};

// Throwing keeps the noreturn promise, since control never comes back to the caller, and it leaves
// the test program running.
[[noreturn]] void throw_on_exit(int status) { throw exit_called{status}; }

class SpeakerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_set_scale(0);
        settings_clear();
        speaker_use_recorder();
    }
    // Runs after a failed ASSERT too, so a trace left open, changed settings or the scale of 0 do
    // not reach the next test.
    void TearDown() override
    {
        trace_close();
        settings_clear();
        clock_set_scale(1);
    }
};

TEST_F(SpeakerTest, RecorderKeepsEveryChangeWithItsTime)
{
    sound(2100);
    delay(200);
    nosound();
    sound(500);
    delay(100);
    nosound();
    const auto& events = speaker_recorded();
    // Each entry is a time in ms and a frequency, with 0 for silence. A delay adds no entry but
    // moves the clock, and the two changes at 200 ms are both kept, in order.
    const tone_event expected[] = {{0, 2100}, {200, 0}, {200, 500}, {300, 0}};
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_DOUBLE_EQ(events[i].at_ms, expected[i].at_ms) << i;
        EXPECT_EQ(events[i].hz, expected[i].hz) << i;
    }
    EXPECT_DOUBLE_EQ(clock_now_ms(), 300);
}

TEST_F(SpeakerTest, TonesAndDelaysAreTraced)
{
    // The process id keeps test programs running at the same time from sharing one file.
    const std::string path = ::testing::TempDir() + "console_trace_" + std::to_string(getpid()) + ".txt";
    std::string error;
    ASSERT_TRUE(trace_open(path, error)) << error;
    sound(2100);
    delay(200);
    nosound();
    trace_close();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A line holds the time in ms, the call and its value, parted by tabs. The delay is stamped
    // with its start, so it stands at 0.000 and only nosound shows 200.000.
    EXPECT_EQ(text.str(), "0.000\tsound\t2100\n0.000\tdelay\t200\n200.000\tnosound\n");
    std::remove(path.c_str());
}

TEST_F(SpeakerTest, AToneStillOnIsSilencedAtExit)
{
    process_set_exit_handler(throw_on_exit);
    sound(2100);
    EXPECT_THROW(process_exit(3), exit_called);
    // Taken out before the ASSERT, which could otherwise leave the test with the throwing handler
    // still in place.
    process_set_exit_handler(nullptr);
    ASSERT_FALSE(speaker_recorded().empty());
    // The test never calls nosound, so a closing 0 can only come from the exit.
    EXPECT_EQ(speaker_recorded().back().hz, 0u);
}

TEST_F(SpeakerTest, BackendComesFromTheSettings)
{
    std::string error;
    // Written with a capital on purpose: the name must be accepted in this spelling.
    settings_set("speaker", "backend", "None");
    EXPECT_TRUE(speaker_start(error)) << error;
    settings_set("speaker", "backend", "auto");
    EXPECT_TRUE(speaker_start(error)) << error << ": auto always finds a speaker, if only a silent one";
    settings_set("speaker", "backend", "horn");
    EXPECT_FALSE(speaker_start(error));
    // The message has to quote section, key and value, so that the user can find the entry to
    // change.
    EXPECT_NE(error.find("[speaker] backend = horn"), std::string::npos) << error;
}

// Kept outside the tests because keep_notice is a plain function with no object to store into. The
// list outlives each test, so a test clears it before setting the sink.
std::vector<std::string> notices;
void keep_notice(const std::string& text) { notices.push_back(text); }

TEST_F(SpeakerTest, AutoSaysWhichSpeakerItTook)
{
    notices.clear();
    notice_set_sink(keep_notice);
    settings_set("speaker", "backend", "auto");
    std::string error;
    EXPECT_TRUE(speaker_start(error)) << error;
    notice_set_sink(nullptr);
    // ASSERT rather than EXPECT, because the next line reads the first element. There, rfind from
    // position 0 tests only whether the text starts with the prefix.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("speaker: ", 0), 0u) << notices[0];
}

#ifdef M2_SOUND_ALSA
TEST_F(SpeakerTest, AlsaRefusesAMissingDeviceClearly)
{
    settings_set("speaker", "backend", "alsa");
    settings_set("speaker", "device", "no_such_pcm");
    std::string error;
    EXPECT_FALSE(speaker_start(error));
    // The compared text stops at the colon, which leaves the wording of the reason open.
    EXPECT_NE(error.find("backend = alsa: cannot open the ALSA device no_such_pcm: "), std::string::npos) << error;
}

TEST_F(SpeakerTest, AToneTheSoundCardCannotPlayGetsANoticeAndTheStationGoesOn)
{
    settings_set("speaker", "backend", "alsa");
    settings_set("speaker", "device", "null"); // ALSA's plugin that takes every sample and plays none
    std::string error;
    ASSERT_TRUE(speaker_start(error)) << error;
    notices.clear();
    notice_set_sink(keep_notice);
    sound(2100);
    // Above the 23999 Hz limit, so this is the one call that may raise a notice; 2100 Hz and
    // nosound must raise none.
    sound(30000);
    nosound();
    notice_set_sink(nullptr);
    // TearDown does not change the speaker, so the test leaves the ALSA device itself, ahead of an
    // ASSERT that could end it early.
    speaker_use_recorder();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "speaker: 30000 Hz is beyond the sound card's 23999 Hz; silent instead");
}
#else
TEST_F(SpeakerTest, ABuildWithoutAlsaRefusesItByName)
{
    settings_set("speaker", "backend", "alsa");
    std::string error;
    EXPECT_FALSE(speaker_start(error));
    EXPECT_NE(error.find("backend = alsa: this build has no alsa backend (built without ALSA"), std::string::npos)
        << error;
}
#endif

TEST_F(SpeakerTest, AMissingPcSpeakerIsAClearError)
{
    std::string error;
    settings_set("speaker", "backend", "pcspkr");
    // The directory does not exist either, so opening fails whether or not the machine has a
    // speaker.
    settings_set("speaker", "device", "/nonexistent/speaker");
    EXPECT_FALSE(speaker_start(error));
    EXPECT_NE(error.find("backend = pcspkr: cannot open /nonexistent/speaker"), std::string::npos) << error;
}

TEST_F(SpeakerTest, PcSpeakerGetsToneEvents)
{
    const std::string path = ::testing::TempDir() + "console_pcspkr_" + std::to_string(getpid());
    // An empty ordinary file takes the place of the speaker device, so the events written to it
    // can be read back.
    std::ofstream(path).close();
    settings_set("speaker", "backend", "pcspkr");
    settings_set("speaker", "device", path);
    std::string error;
    ASSERT_TRUE(speaker_start(error)) << error;
    sound(2100);
    nosound();
    sound(500);
    speaker_use_recorder(); // switching away silences the tone and closes the device
    std::ifstream in(path, std::ios::binary);
    std::vector<input_event> events;
    input_event event{};
    // Reads one whole event at a time; an incomplete one at the end fails the read and is not
    // counted.
    while (in.read(reinterpret_cast<char*>(&event), sizeof event))
        events.push_back(event);
    std::remove(path.c_str());
    // The values are frequencies, with 0 for off. The last 0 answers no nosound call: it comes
    // from switching to the recorder while 500 Hz was still on.
    const int expected[] = {2100, 0, 500, 0};
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, EV_SND);
        EXPECT_EQ(events[i].code, SND_TONE);
        EXPECT_EQ(events[i].value, expected[i]) << i;
    }
}

} // namespace
