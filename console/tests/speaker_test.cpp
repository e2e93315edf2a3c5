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
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef M2_SOUND_ALSA
#include <alsa/asoundlib.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Carries the status out of process_exit as an exception, so that the test process lives on to
// look at the recording.
struct exit_called {
    int status;
};

// Must not return: the throw unwinds from process_exit back into the EXPECT_THROW that called it.
[[noreturn]] void throw_on_exit(int status) { throw exit_called{status}; }

class SpeakerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The timeline and trace tests expect their first tone at 0 ms, so the virtual clock has
        // to read 0 after this call.
        clock_set_scale(0);
        settings_clear();
        // Closes whatever backend the previous test left open, then empties the recording; in that
        // order, the closing silence of a tone left on cannot show up in the new test.
        speaker_use_recorder();
    }
    void TearDown() override
    {
        // Covers a test that an ASSERT left early; after the trace test it is a second close.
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
    // nosound and sound(500) come with no delay between them, so both stand at 200 and neither is
    // merged away; the last silence is at 200 + 100 = 300.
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
    const std::string path = ::testing::TempDir() + "console_trace_" + std::to_string(getpid()) + ".txt";
    std::string error;
    ASSERT_TRUE(trace_open(path, error)) << error;
    sound(2100);
    delay(200);
    nosound();
    // Closed before reading, so that the file holds every line.
    trace_close();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A delay is stamped with the time it begins, 0.000, and the nosound after it with 200.000;
    // nosound has no argument and so no third column.
    EXPECT_EQ(text.str(), "0.000\tsound\t2100\n0.000\tdelay\t200\n200.000\tnosound\n");
    std::remove(path.c_str());
}

// Opening the recorder registered the exit hook, which sends tone(0) to a backend still sounding.
// Closing the recorder keeps its list, so the silence can be read afterwards.
TEST_F(SpeakerTest, AToneStillOnIsSilencedAtExit)
{
    process_set_exit_handler(throw_on_exit);
    sound(2100);
    EXPECT_THROW(process_exit(3), exit_called);
    // Taken out before the ASSERT, which could otherwise leave the test with the throwing handler
    // still set.
    process_set_exit_handler(nullptr);
    ASSERT_FALSE(speaker_recorded().empty());
    EXPECT_EQ(speaker_recorded().back().hz, 0u);
}

TEST_F(SpeakerTest, BackendComesFromTheSettings)
{
    std::string error;
    // The table spells it "none": the capital checks that case does not matter.
    settings_set("speaker", "backend", "None");
    EXPECT_TRUE(speaker_start(error)) << error;
    settings_set("speaker", "backend", "auto");
    EXPECT_TRUE(speaker_start(error)) << error << ": auto always finds a speaker, if only a silent one";
    settings_set("speaker", "backend", "horn");
    EXPECT_FALSE(speaker_start(error));
    EXPECT_NE(error.find("[speaker] backend = horn"), std::string::npos) << error;
}

// The fixture does not empty this list, so each test clears it before setting the sink.
std::vector<std::string> notices;
void keep_notice(const std::string& text) { notices.push_back(text); }

// Which backend opens depends on the machine, so only the count and the prefix are checked; the
// silent fallback gives one notice too.
TEST_F(SpeakerTest, AutoSaysWhichSpeakerItTook)
{
    notices.clear();
    notice_set_sink(keep_notice);
    settings_set("speaker", "backend", "auto");
    std::string error;
    EXPECT_TRUE(speaker_start(error)) << error;
    notice_set_sink(nullptr);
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
    EXPECT_NE(error.find("backend = alsa: cannot open the ALSA device no_such_pcm: "), std::string::npos) << error;
}

// One variable of the environment set (or unset) for the life of the object.
struct environment_variable {
    // A copy, since the pointer from getenv may not survive the setenv that follows.
    std::string name, old;
    // Tells an unset variable from an empty one, which must be restored differently.
    bool had;
    environment_variable(const char* n, const char* value) : name(n), had(std::getenv(n) != nullptr)
    {
        if (had)
            old = std::getenv(n);
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    // Objects for the same variable nest, as they are destroyed in reverse order: the later
    // PULSE_SERVER object puts back "unset", then the earlier one the value from before the test.
    ~environment_variable()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Looks for what the test cannot hide through the environment. It is wider than the backend's own
// look: a capture-only device counts as well, which at worst skips the test.
bool has_sound_card()
{
    DIR* devices = opendir("/dev/snd");
    bool found = false;
    while (devices && !found)
        if (const dirent* entry = readdir(devices); !entry)
            break;
        else
            found = std::string(entry->d_name).rfind("pcmC", 0) == 0;
    if (devices)
        closedir(devices);
    return found || access("/etc/asound.conf", F_OK) == 0 || access("/run/pulse/native", F_OK) == 0;
}

// Whether ALSA has read its configuration, which every open of a device
// does first.
bool alsa_configuration_read() { return snd_config != nullptr; }

TEST_F(SpeakerTest, AutoOpensAlsaOnlyWhereASoundServerOrCardMayBe)
{
    if (has_sound_card())
        GTEST_SKIP() << "this machine has a sound card or a system-wide sound server";
    const std::string empty = testing::TempDir() + "m2-no-sound-" + std::to_string(getpid());
    mkdir(empty.c_str(), 0700);
    // The empty directory hides .asoundrc and the sockets of a user's sound server; the other
    // variables are unset because a value would count as a sign of sound or move the socket path.
    environment_variable home("HOME", empty.c_str()), runtime("XDG_RUNTIME_DIR", empty.c_str()),
        server("PULSE_SERVER", nullptr), pulse_runtime("PULSE_RUNTIME_PATH", nullptr),
        config("ALSA_CONFIG_PATH", nullptr);
    settings_set("speaker", "backend", "auto");
    std::string error;

    // An earlier test in this process may have opened ALSA and left its configuration loaded,
    // which would spoil the check below.
    snd_config_update_free_global();
    ASSERT_FALSE(alsa_configuration_read());
    EXPECT_TRUE(speaker_start(error)) << error;
    EXPECT_FALSE(alsa_configuration_read()) << "auto opened ALSA with neither a sound server nor a card about";

    // A sound server named (even one that is not there) is tried.
    environment_variable named("PULSE_SERVER", ("unix:" + empty + "/no-server").c_str());
    // True whether or not ALSA opens, as auto goes on to the next backend; the loaded
    // configuration is what shows the attempt.
    EXPECT_TRUE(speaker_start(error)) << error;
    EXPECT_TRUE(alsa_configuration_read()) << "auto did not try ALSA with a sound server named";
    speaker_use_recorder();
    rmdir(empty.c_str());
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
    // The limit is half of 48000, so 30000 is refused within the call itself and the notice comes
    // on this thread, not the writer's; 2100 passes without one.
    sound(30000);
    nosound();
    notice_set_sink(nullptr);
    speaker_use_recorder();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "speaker: 30000 Hz is beyond the sound card's 23999 Hz; silent instead");
}
#else
// The name is known but left out of the build, so the message differs from the one for an unknown
// name such as "horn".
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
    settings_set("speaker", "device", "/nonexistent/speaker");
    EXPECT_FALSE(speaker_start(error));
    EXPECT_NE(error.find("backend = pcspkr: cannot open /nonexistent/speaker"), std::string::npos) << error;
}

// A named device is taken without asking whether it plays tones, so an ordinary file can stand in
// for it and collect the raw events.
TEST_F(SpeakerTest, PcSpeakerGetsToneEvents)
{
    const std::string path = ::testing::TempDir() + "console_pcspkr_" + std::to_string(getpid());
    // The backend opens without creating, so the file has to exist first.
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
    while (in.read(reinterpret_cast<char*>(&event), sizeof event))
        events.push_back(event);
    std::remove(path.c_str());
    // The last 0 has no nosound behind it: it comes from switching to the recorder while 500 still
    // sounds.
    const int expected[] = {2100, 0, 500, 0};
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, EV_SND);
        EXPECT_EQ(events[i].code, SND_TONE);
        EXPECT_EQ(events[i].value, expected[i]) << i;
    }
}

} // namespace
