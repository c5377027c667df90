// The posix MIDI devices against a real JACK server (run by
// scripts/test-jack.sh).  The other side of every connection is a client of
// the test's own on bare libjack; `jack_lsp` is the independent view of the
// patchbay.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jack_peer.h"
#include "platform/posix/internal.h"

namespace {

using jackpeer::Peer;
using jackpeer::WaitUntil;
namespace pm = timer::posix;

Peer* gWatch = nullptr;  // a client that only counts xruns

std::string Unique(const std::string& base) {
    return base + "-" + std::to_string(getpid() % 10000);
}

bool IsOurs(const std::string& port) {
    return port.rfind("TIMER:", 0) == 0;
}

// What the device lists must be: the patchbay's MIDI ports less our own,
// in name order.
std::vector<std::string> Expected(std::vector<std::string> ports) {
    ports.erase(std::remove_if(ports.begin(), ports.end(), IsOurs), ports.end());
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::string CapsName(uintptr_t idOrHandle) {
    MIDIOUTCAPSA caps;
    if (pm::MidiOutGetDevCaps(idOrHandle, &caps, sizeof caps) != MMSYSERR_NOERROR) return "<error>";
    return caps.szPname;
}

// Device number of the output that reaches that port, or -1.
int OutputNumber(const std::string& port) {
    const uint32_t n = pm::MidiOutGetNumDevs();
    for (uint32_t i = 0; i < n; ++i)
        if (CapsName(i) == port.substr(0, 31)) return int(i);
    return -1;
}

std::vector<std::string> Bytes(const std::vector<jackpeer::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        char buf[64] = {};
        int at = 0;
        for (int i = 0; i < e.size && i < 12; ++i)
            at += snprintf(buf + at, sizeof buf - at, i ? " %02X" : "%02X", e.bytes[i]);
        out.push_back(buf);
    }
    return out;
}

std::string Hex(std::initializer_list<int> bytes) {
    std::string s;
    char b[4];
    for (int v : bytes) {
        snprintf(b, sizeof b, "%02X", v);
        if (!s.empty()) s += ' ';
        s += b;
    }
    return s;
}

// A peer with one input port, and an output device of ours opened on it.
class OutputFixture : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<Peer>(Unique("sink"));
        port_ = peer_->AddInput("in");
        peer_->Activate();
        ASSERT_TRUE(WaitUntil([&] { return OutputNumber(port_) >= 0; }, 3000)) << port_;
        ASSERT_EQ(pm::MidiOutOpen(&handle_, uint32_t(OutputNumber(port_)), 0, 0, 0), MMSYSERR_NOERROR);
    }
    void TearDown() override {
        if (handle_) pm::MidiOutClose(handle_);
        peer_.reset();
    }
    std::vector<std::string> ReceivedAfter(size_t count) {
        WaitUntil([&] { return peer_->ReceivedCount() >= count; }, 2000);
        return Bytes(peer_->Received());
    }

    std::unique_ptr<Peer> peer_;
    std::string port_;
    uintptr_t handle_ = 0;
};

TEST(JackDevices, ListOtherClientsPortsInNameOrderAsThePatchbayShowsThem) {
    Peer peer(Unique("lister"));
    peer.AddInput("zeta");
    peer.AddInput("alpha");
    peer.AddInput("a port whose name is far too long for the caps");
    peer.AddOutput("out-b");
    peer.AddOutput("out-a");
    peer.Activate();

    // Ports of our own (an open device) are in the patchbay, not in the lists.
    const std::string alpha = peer.Name() + ":alpha";
    ASSERT_TRUE(WaitUntil([&] { return OutputNumber(alpha) >= 0; }, 3000));
    uintptr_t out = 0;
    ASSERT_EQ(pm::MidiOutOpen(&out, uint32_t(OutputNumber(alpha)), 0, 0, 0), MMSYSERR_NOERROR);

    jackpeer::Patchbay bay = jackpeer::ListWithJackLsp();
    EXPECT_TRUE(std::count_if(bay.midiOutputs.begin(), bay.midiOutputs.end(), IsOurs) >= 2)
        << "the mapper port and the device's port are ours";
    EXPECT_NE(std::find(bay.midiOutputs.begin(), bay.midiOutputs.end(), "TIMER:TIMER"),
              bay.midiOutputs.end());

    const auto outputs = Expected(bay.midiInputs);
    const auto inputs = Expected(bay.midiOutputs);
    ASSERT_TRUE(WaitUntil([&] { return pm::MidiOutGetNumDevs() == outputs.size(); }, 3000));
    ASSERT_TRUE(WaitUntil([&] { return pm::MidiInGetNumDevs() == inputs.size(); }, 3000));
    for (uint32_t i = 0; i < outputs.size(); ++i) {
        MIDIOUTCAPSA caps;
        std::memset(&caps, 0x55, sizeof caps);
        ASSERT_EQ(pm::MidiOutGetDevCaps(i, &caps, sizeof caps), MMSYSERR_NOERROR);
        EXPECT_EQ(std::string(caps.szPname), outputs[i].substr(0, 31)) << i;
        EXPECT_EQ(caps.wTechnology, MOD_MIDIPORT);
        EXPECT_EQ(caps.wChannelMask, 0xFFFF);
        EXPECT_EQ(caps.dwSupport, 0u);
        EXPECT_EQ(caps.wVoices, 0);
    }
    // Every input device can be opened, in the same order.
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        uintptr_t in = 0;
        EXPECT_EQ(pm::MidiInOpen(&in, i, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR) << inputs[i];
        EXPECT_EQ(pm::MidiInClose(in), MMSYSERR_NOERROR);
    }

    // A handle stands for its device; the mapper is ours.
    EXPECT_EQ(CapsName(out), alpha);
    EXPECT_EQ(CapsName(MIDI_MAPPER), "TIMER");
    MIDIOUTCAPSA caps;
    ASSERT_EQ(pm::MidiOutGetDevCaps(MIDI_MAPPER, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wTechnology, MOD_MAPPER);

    // Only as much as the caller's record holds is written.
    std::memset(&caps, 0x55, sizeof caps);
    ASSERT_EQ(pm::MidiOutGetDevCaps(0, &caps, 8), MMSYSERR_NOERROR);
    EXPECT_EQ(static_cast<unsigned char>(caps.szPname[0]), 0x55);

    // Numbers past the lists.
    const uint32_t n = pm::MidiOutGetNumDevs();
    uintptr_t h = 1;
    EXPECT_EQ(pm::MidiOutGetDevCaps(n, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(pm::MidiOutOpen(&h, n, 0, 0, 0), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(pm::MidiInOpen(&h, pm::MidiInGetNumDevs(), nullptr, 0, CALLBACK_FUNCTION),
              MMSYSERR_BADDEVICEID);
    EXPECT_EQ(pm::MidiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(pm::MidiOutGetDevCaps(out, &caps, sizeof caps), MMSYSERR_BADDEVICEID) << "closed handle";
}

TEST(JackDevices, NumbersFollowPortsComingAndGoing) {
    auto late = std::make_unique<Peer>(Unique("late"));
    const std::string port = late->AddInput("in");
    late->Activate();
    ASSERT_TRUE(WaitUntil([&] { return OutputNumber(port) >= 0; }, 3000));
    const uint32_t with = pm::MidiOutGetNumDevs();
    late.reset();
    EXPECT_TRUE(WaitUntil([&] { return pm::MidiOutGetNumDevs() == with - 1; }, 3000));
    EXPECT_LT(OutputNumber(port), 0);
}

TEST_F(OutputFixture, SendsEachMessageWithTheLengthOfItsStatus) {
    struct Case {
        uint32_t message;
        std::string bytes;  // what arrives; empty: nothing
    } cases[] = {
        {0x403C90, Hex({0x90, 0x3C, 0x40})},    // note-on
        {0x00457F80, Hex({0x80, 0x7F, 0x45})},  // note-off
        {0x7F07B3, Hex({0xB3, 0x07, 0x7F})},    // controller
        {0xFFFF05C2, Hex({0xC2, 0x05})},        // program change: one data byte
        {0x0040D1, Hex({0xD1, 0x40})},          // channel pressure
        {0x554000E0, Hex({0xE0, 0x00, 0x40})},  // pitch bend; the top byte is no part of it
        {0x7F01F2, Hex({0xF2, 0x01, 0x7F})},    // song position
        {0x03F3, Hex({0xF3, 0x03})},            // song select
        {0x55F6, Hex({0xF6})},                  // tune request: status only
        {0xF8, Hex({0xF8})},                    // clock
        {0xFC, Hex({0xFC})},                    // stop
        {0x00C03C90, Hex({0x90, 0x3C, 0x40})},  // data bytes never carry bit 7
        {0x3C45, ""},                           // no status byte
        {0xF0, ""},                             // system-exclusive is never sent
        {0, ""},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(pm::MidiOutShortMsg(handle_, c.message), MMSYSERR_NOERROR);
        if (!c.bytes.empty()) expected.push_back(c.bytes);
    }
    EXPECT_EQ(ReceivedAfter(expected.size()), expected);
}

TEST_F(OutputFixture, SystemExclusiveArrivesWholeAsOneEventInItsPlace) {
    const std::vector<uint8_t> gsReset = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    // Longer than the receiver keeps: its size and first bytes tell it came whole.
    std::vector<uint8_t> bulk(200, 0x55);
    bulk.front() = 0xF0;
    bulk[1] = 0x43;
    bulk.back() = 0xF7;
    ASSERT_EQ(pm::MidiOutShortMsg(handle_, 0x403C90), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutLongMsg(handle_, gsReset.data(), uint32_t(gsReset.size())), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutLongMsg(handle_, bulk.data(), uint32_t(bulk.size())), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutShortMsg(handle_, 0x003C80), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitUntil([&] { return peer_->ReceivedCount() >= 4; }, 2000));
    const auto got = peer_->Received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(Bytes({got[0]})[0], Hex({0x90, 0x3C, 0x40}));
    EXPECT_EQ(got[1].size, gsReset.size());
    EXPECT_TRUE(std::equal(gsReset.begin(), gsReset.end(), got[1].bytes));
    EXPECT_EQ(got[2].size, bulk.size());
    EXPECT_TRUE(std::equal(bulk.begin(), bulk.begin() + 12, got[2].bytes));
    EXPECT_EQ(Bytes({got[3]})[0], Hex({0x80, 0x3C, 0x00}));
}

TEST_F(OutputFixture, ResetSilencesEveryChannelAndTheNotesLeftSounding) {
    const uint32_t sent[] = {
        0x403C90,  // ch 0 note 60 on ...
        0x403E90,  // ch 0 note 62 on ...
        0x003C80,  // ... 60 off
        0x003E90,  // ... 62 off by velocity 0
        0x403D91,  // ch 1 note 61 stays on
        0x404599,  // ch 9 notes 69 and 1 stay on
        0x400199,
    };
    for (uint32_t m : sent) ASSERT_EQ(pm::MidiOutShortMsg(handle_, m), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutReset(handle_), MMSYSERR_NOERROR);

    std::vector<std::string> expected;
    for (int ch = 0; ch < 16; ++ch) {
        expected.push_back(Hex({0xB0 | ch, 64, 0}));
        if (ch == 1) expected.push_back(Hex({0x81, 61, 64}));
        if (ch == 9) {
            expected.push_back(Hex({0x89, 1, 64}));
            expected.push_back(Hex({0x89, 69, 64}));
        }
        expected.push_back(Hex({0xB0 | ch, 120, 0}));
        expected.push_back(Hex({0xB0 | ch, 123, 0}));
    }
    auto got = ReceivedAfter(std::size(sent) + expected.size());
    ASSERT_EQ(got.size(), std::size(sent) + expected.size());
    got.erase(got.begin(), got.begin() + std::size(sent));
    EXPECT_EQ(got, expected);

    // Every channel was silenced and nothing sounded since: a second reset
    // sends nothing (the note after it comes next).
    ASSERT_EQ(pm::MidiOutReset(handle_), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutShortMsg(handle_, 0x403C90), MMSYSERR_NOERROR);
    got = ReceivedAfter(std::size(sent) + expected.size() + 1);
    ASSERT_EQ(got.size(), std::size(sent) + expected.size() + 1);
    EXPECT_EQ(got.back(), Hex({0x90, 60, 64}));
}

// A stop silences each channel itself (sustain off, All Sound Off, All
// Notes Off) and then resets the port: the reset silences only the
// channels that may still sound, so a stop sends its silence once.
TEST_F(OutputFixture, ResetSilencesOnlyTheChannelsThatMaySoundSinceTheirSilence) {
    std::vector<uint32_t> sent;
    for (uint32_t ch = 0; ch < 16; ++ch) {
        if (ch == 3) sent.push_back(0x7F40B3);  // ch 3: the pedal goes down, All Notes Off holds
        if (ch == 5) sent.push_back(0x404895);  // ch 5: note 72 before the silence
        if (ch != 3) sent.push_back(0xB0 | ch | 64u << 8);
        sent.push_back(0xB0 | ch | 120u << 8);
        sent.push_back(0xB0 | ch | 123u << 8);
        if (ch == 7) sent.push_back(0x403097);  // ch 7: note 48 after the silence
        if (ch == 9) sent.push_back(0x00E9);    // ch 9: a pitch bend sounds nothing
    }
    for (uint32_t m : sent) ASSERT_EQ(pm::MidiOutShortMsg(handle_, m), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutReset(handle_), MMSYSERR_NOERROR);
    const std::vector<std::string> expected = {
        Hex({0xB3, 64, 0}), Hex({0xB3, 120, 0}), Hex({0xB3, 123, 0}),  // held by the pedal
        Hex({0xB7, 64, 0}), Hex({0x87, 48, 64}), Hex({0xB7, 120, 0}), Hex({0xB7, 123, 0}),  // sounded again
    };
    auto got = ReceivedAfter(sent.size() + expected.size());
    ASSERT_EQ(got.size(), sent.size() + expected.size());
    got.erase(got.begin(), got.begin() + sent.size());
    EXPECT_EQ(got, expected);
}

TEST_F(OutputFixture, CloseDeliversWhatWasSentBeforeIt) {
    for (uint32_t i = 0; i < 500; ++i)
        ASSERT_EQ(pm::MidiOutShortMsg(handle_, 0x90 | ((i % 128) << 8) | (1u << 16)), 0u);
    ASSERT_EQ(pm::MidiOutClose(handle_), MMSYSERR_NOERROR);
    handle_ = 0;
    EXPECT_EQ(ReceivedAfter(500).size(), 500u);
}

TEST_F(OutputFixture, SendsFromSeveralThreadsAllArrive) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                while (pm::MidiOutShortMsg(handle_, 0xB0 | t | (uint32_t(i % 128) << 8)) != 0)
                    std::this_thread::yield();
            }
        });
    for (auto& th : threads) th.join();
    const auto got = ReceivedAfter(kThreads * kEach);
    ASSERT_EQ(got.size(), size_t(kThreads * kEach));
    // Each thread's messages in its own order.
    for (int t = 0; t < kThreads; ++t) {
        int next = 0;
        for (const auto& e : peer_->Received())
            if (e.bytes[0] == (0xB0 | t)) {
                EXPECT_EQ(e.bytes[1], next++ % 128);
            }
        EXPECT_EQ(next, kEach);
    }
}

// Each send leaves one period after it was made, at the frame matching its
// time: the spacing of the sends survives, not only their order.  Sends a
// millisecond apart that went out at the start of the next cycle (the
// spacing lost) would share a frame two or three at a time; with the
// spacing kept every send has a frame of its own, unless a late cycle
// (load) bunches a few.  The latencies are printed; only a gross miss fails.
TEST_F(OutputFixture, KeepsTheSpacingOfSends) {
    constexpr int kCount = 60;
    std::vector<uint64_t> sentAt;
    for (int i = 0; i < kCount; ++i) {
        sentAt.push_back(peer_->Now());
        ASSERT_EQ(pm::MidiOutShortMsg(handle_, 0x90 | (uint32_t(i) << 8) | (100u << 16)), 0u);
        usleep(700 + 97 * (i % 7));
    }
    ASSERT_TRUE(WaitUntil([&] { return peer_->ReceivedCount() >= size_t(kCount); }, 2000));
    const auto got = peer_->Received();
    std::vector<double> latencyUs;
    for (int i = 0; i < kCount; ++i) latencyUs.push_back(double(got[i].timeUs) - double(sentAt[i]));
    const auto [lo, hi] = std::minmax_element(latencyUs.begin(), latencyUs.end());
    const double periodUs = 1e6 * peer_->Period() / peer_->Rate();
    std::set<uint32_t> frames;
    for (int i = 0; i < kCount; ++i) frames.insert(got[i].frame);
    printf("send-to-port latency %.0f..%.0f us (period %.0f us); %zu of %d sends on frames of their own\n",
           *lo, *hi, periodUs, frames.size(), kCount);
    EXPECT_GT(*lo, 0.0);
    EXPECT_LT(*hi, 50'000.0) << "a send was held far longer than a period";
    EXPECT_GT(frames.size(), size_t(kCount / 2)) << "the sends' spacing was lost";
}

TEST_F(OutputFixture, VolumeIsRefusedSoTheLibraryScalesVelocities) {
    uint32_t volume = 0x12345678;
    EXPECT_EQ(pm::MidiOutGetVolume(handle_, &volume), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(volume, 0x12345678u);
    EXPECT_EQ(pm::MidiOutSetVolume(handle_, 0x80008000), MMSYSERR_NOTSUPPORTED);
    MIDIOUTCAPSA caps;
    ASSERT_EQ(pm::MidiOutGetDevCaps(handle_, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.dwSupport & (MIDICAPS_VOLUME | MIDICAPS_LRVOLUME), 0u);
}

TEST_F(OutputFixture, ValuesThatAreNoOpenHandleAreRefused) {
    uintptr_t closed = 0;
    ASSERT_EQ(pm::MidiOutOpen(&closed, uint32_t(OutputNumber(port_)), 0, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutClose(closed), MMSYSERR_NOERROR);
    uint32_t v;
    for (uintptr_t bad : {uintptr_t{0}, uintptr_t{1}, closed, handle_ ^ 0x100u, handle_ | 0x7Fu,
                          reinterpret_cast<uintptr_t>(&v)}) {
        EXPECT_EQ(pm::MidiOutShortMsg(bad, 0x403C90), MMSYSERR_INVALHANDLE) << bad;
        EXPECT_EQ(pm::MidiOutReset(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiOutGetVolume(bad, &v), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiOutSetVolume(bad, 0), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiOutClose(bad), MMSYSERR_INVALHANDLE);
    }
    EXPECT_EQ(pm::MidiOutShortMsg(handle_, 0x403C90), MMSYSERR_NOERROR) << "the open one is untouched";
}

TEST(JackMapper, IsOurPortTimerAndKeepsItsConnectionAcrossReopen) {
    Peer synth(Unique("synth"));
    const std::string in = synth.AddInput("in");
    synth.Activate();

    uintptr_t h = 0;
    ASSERT_EQ(pm::MidiOutOpen(&h, MIDI_MAPPER, 0, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(jack_connect(synth.client(), "TIMER:TIMER", in.c_str()), 0);
    EXPECT_EQ(CapsName(h), "TIMER");
    ASSERT_EQ(pm::MidiOutShortMsg(h, 0x403C90), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitUntil([&] { return synth.ReceivedCount() == 1; }, 2000));
    ASSERT_EQ(pm::MidiOutClose(h), MMSYSERR_NOERROR);

    // Two mapper handles share the port; the user's connection stayed.
    uintptr_t a = 0, b = 0;
    ASSERT_EQ(pm::MidiOutOpen(&a, MIDI_MAPPER, 0, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutOpen(&b, MIDI_MAPPER, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_NE(a, b);
    ASSERT_EQ(pm::MidiOutShortMsg(a, 0x403D90), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiOutShortMsg(b, 0x403E90), MMSYSERR_NOERROR);
    // Each handle silences only the notes it sounded.
    ASSERT_EQ(pm::MidiOutReset(a), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitUntil([&] { return synth.ReceivedCount() >= 3 + 48 + 1; }, 2000));
    const auto got = Bytes(synth.Received());
    EXPECT_EQ(std::count(got.begin(), got.end(), Hex({0x80, 0x3D, 64})), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), Hex({0x80, 0x3E, 64})), 0);
    EXPECT_EQ(pm::MidiOutClose(a), MMSYSERR_NOERROR);
    EXPECT_EQ(pm::MidiOutClose(b), MMSYSERR_NOERROR);
}

// ---- Input -----------------------------------------------------------------

struct Call {
    uintptr_t handle;
    uint32_t message;
    uintptr_t p1, p2;
    pthread_t thread;
};

struct Recorder {
    std::mutex lock;
    std::vector<Call> calls;
    std::atomic<int> data{0};
    // Optional behaviour inside the callback.
    std::function<void(uintptr_t handle, uint32_t message, uintptr_t p1)> inside;

    std::vector<Call> Data() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.message == MIM_DATA) out.push_back(c);
        return out;
    }
    std::vector<uint32_t> Kinds() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint32_t> out;
        for (const Call& c : calls) out.push_back(c.message);
        return out;
    }
};

void TIMERAPI Record(HMIDIIN h, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* r = reinterpret_cast<Recorder*>(instance);
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->calls.push_back(Call{reinterpret_cast<uintptr_t>(h), message, p1, p2, pthread_self()});
    }
    if (r->inside) r->inside(reinterpret_cast<uintptr_t>(h), message, p1);
    if (message == MIM_DATA) r->data.fetch_add(1);
}

class InputFixture : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<Peer>(Unique("keys"));
        port_ = peer_->AddOutput("out");
        peer_->Activate();
        ASSERT_TRUE(WaitUntil([&] { return InputNumber() >= 0; }, 3000));
        ASSERT_EQ(pm::MidiInOpen(&handle_, uint32_t(InputNumber()), &Record,
                                 reinterpret_cast<uintptr_t>(&rec_), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }
    void TearDown() override {
        if (handle_) pm::MidiInClose(handle_);
        peer_.reset();
    }
    // The input devices have no caps here: find ours by opening each in turn
    // and sending a probe is overkill; the lists are in name order, so the
    // patchbay tells the number.
    int InputNumber() {
        const auto inputs = Expected(jackpeer::ListWithJackLsp().midiOutputs);
        const auto it = std::find(inputs.begin(), inputs.end(), port_);
        if (it == inputs.end() || pm::MidiInGetNumDevs() != inputs.size()) return -1;
        return int(it - inputs.begin());
    }
    void SendSoon(const std::vector<std::vector<uint8_t>>& messages, uint64_t spacingUs) {
        uint64_t t = peer_->Now() + 20'000;
        for (const auto& m : messages) {
            sendTimes_.push_back(t);
            ASSERT_TRUE(peer_->Send(0, t, m));
            t += spacingUs;
        }
    }

    std::unique_ptr<Peer> peer_;
    std::string port_;
    uintptr_t handle_ = 0;
    Recorder rec_;
    std::vector<uint64_t> sendTimes_;
};

TEST_F(InputFixture, OpenSaysMimOpenOnTheOpeningThread) {
    const auto kinds = rec_.Kinds();
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0], MIM_OPEN);
    EXPECT_TRUE(pthread_equal(rec_.calls[0].thread, pthread_self()));
    EXPECT_EQ(rec_.calls[0].handle, handle_);
}

TEST_F(InputFixture, DeliversShortMessagesPackedAndStampedSinceStart) {
    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    const uint64_t startedAt = peer_->Now();
    const size_t lateBefore = peer_->LateSends();
    const std::vector<std::vector<uint8_t>> sent = {
        {0x90, 0x3C, 0x64}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},  // system-exclusive: not passed on
        {0xC3, 0x11},       {0xF8},
        {0xE0, 0x00, 0x40}, {0xFE},
        {0x80, 0x3C, 0x00}, {0xB5, 0x40, 0x7F},
    };
    SendSoon(sent, 7'300);
    const std::vector<uint32_t> expected = {0x643C90, 0x11C3, 0xF8, 0x4000E0, 0xFE, 0x3C80, 0x7F40B5};
    const bool all = WaitUntil([&] { return rec_.data.load() >= int(expected.size()); }, 3000);
    usleep(20'000);
    const auto data = rec_.Data();
    for (const Call& c : data) printf("  got %06lX at %lu ms\n", (unsigned long)c.p1, (unsigned long)c.p2);
    ASSERT_TRUE(all);
    ASSERT_EQ(data.size(), expected.size());
    // A send that this thread scheduled after its frame had passed (held up
    // by load) went out late, at a frame of JACK's choosing.
    const bool sentOnTime = peer_->LateSends() == lateBefore;
    if (!sentOnTime) printf("  the peer sent late (a loaded machine): the stamps are not compared\n");
    size_t k = 0;
    uint64_t firstSentAt = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i][0] == 0xF0) continue;
        EXPECT_EQ(data[k].message, MIM_DATA);
        EXPECT_EQ(data[k].p1, expected[k]) << k;
        EXPECT_EQ(data[k].handle, handle_);
        EXPECT_FALSE(pthread_equal(data[k].thread, pthread_self()))
            << "input callbacks run on a thread of their own";
        // Milliseconds since the start, from the frame the message had: the
        // spacing of the frames exactly (whatever the load, frames are
        // frames); against the test's own clock, never early and never
        // grossly late (this thread may be held up between the start and
        // reading the clock).
        const double wantMs = (double(sendTimes_[i]) - double(startedAt)) / 1000.0;
        EXPECT_GE(double(data[k].p2), wantMs - 1.5) << k;
        if (k == 0) firstSentAt = sendTimes_[i];
        if (sentOnTime) {
            EXPECT_LE(double(data[k].p2), wantMs + 50) << k;
            const double spacingMs = (double(sendTimes_[i]) - double(firstSentAt)) / 1000.0;
            EXPECT_NEAR(double(data[k].p2) - double(data[0].p2), spacingMs, 1.5) << k;
        }
        ++k;
    }
}

TEST_F(InputFixture, DeliversNothingBeforeStartNorAfterStop) {
    SendSoon({{0x90, 0x40, 0x40}}, 0);
    usleep(60'000);
    EXPECT_EQ(rec_.data.load(), 0);

    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    SendSoon({{0x90, 0x41, 0x40}}, 0);
    ASSERT_TRUE(WaitUntil([&] { return rec_.data.load() == 1; }, 2000));

    for (auto stop : {&pm::MidiInStop, &pm::MidiInReset}) {
        ASSERT_EQ(stop(handle_), MMSYSERR_NOERROR);
        SendSoon({{0x90, 0x42, 0x40}}, 0);
        usleep(60'000);
        EXPECT_EQ(rec_.data.load(), 1);
    }
    // Started again, with a new time base: the stamp is at most the time
    // from the restart to the message's frame (the old base would add the
    // 120 ms and more since the first start).
    const uint64_t restartedAt = peer_->Now();
    const size_t lateBefore = peer_->LateSends();
    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    SendSoon({{0x90, 0x43, 0x40}}, 0);
    ASSERT_TRUE(WaitUntil([&] { return rec_.data.load() == 2; }, 2000));
    if (peer_->LateSends() == lateBefore) {
        EXPECT_LE(double(rec_.Data().back().p2),
                  (double(sendTimes_.back()) - double(restartedAt)) / 1000.0 + 1.5);
    }
}

// As on Windows: once stop (or close) returns, no callback of the device
// runs, even one that had begun.
TEST_F(InputFixture, StopAndCloseWaitForARunningCallback) {
    std::atomic<bool> inside{false}, finished{false};
    rec_.inside = [&](uintptr_t, uint32_t message, uintptr_t) {
        if (message != MIM_DATA) return;
        inside = true;
        usleep(80'000);
        finished = true;
    };
    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    SendSoon({{0x90, 0x40, 0x40}, {0x90, 0x41, 0x40}}, 1000);
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 2000));
    ASSERT_EQ(pm::MidiInStop(handle_), MMSYSERR_NOERROR);
    EXPECT_TRUE(finished.load());
    usleep(100'000);
    EXPECT_EQ(rec_.data.load(), 1) << "the second message came after the stop";

    inside = finished = false;
    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    SendSoon({{0x90, 0x42, 0x40}}, 0);
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 2000));
    ASSERT_EQ(pm::MidiInClose(handle_), MMSYSERR_NOERROR);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(rec_.Kinds().back(), MIM_CLOSE);
    handle_ = 0;
}

TEST_F(InputFixture, StopAndCloseFromInsideTheCallbackDoNotWaitForIt) {
    std::atomic<int> stops{0};
    std::atomic<bool> closed{false};
    rec_.inside = [&](uintptr_t h, uint32_t message, uintptr_t p1) {
        if (message != MIM_DATA) return;
        if (p1 == 0x404090) stops += pm::MidiInStop(h) == MMSYSERR_NOERROR;
        if (p1 == 0x404190) closed = pm::MidiInClose(h) == MMSYSERR_NOERROR;
    };
    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    SendSoon({{0x90, 0x40, 0x40}, {0x90, 0x40, 0x41}}, 1000);
    ASSERT_TRUE(WaitUntil([&] { return stops.load() == 1; }, 2000));
    usleep(40'000);
    EXPECT_EQ(rec_.data.load(), 1);

    ASSERT_EQ(pm::MidiInStart(handle_), MMSYSERR_NOERROR);
    SendSoon({{0x90, 0x41, 0x40}, {0x90, 0x41, 0x41}}, 1000);
    ASSERT_TRUE(WaitUntil([&] { return closed.load(); }, 2000));
    // The callback that closed has returned once it counted its message.
    ASSERT_TRUE(WaitUntil([&] { return rec_.data.load() == 2; }, 2000));
    usleep(40'000);
    EXPECT_EQ(rec_.Kinds().back(), MIM_CLOSE);
    EXPECT_EQ(pm::MidiInStart(handle_), MMSYSERR_INVALHANDLE);
    handle_ = 0;
}

TEST_F(InputFixture, ValuesThatAreNoOpenHandleAreRefused) {
    for (uintptr_t bad : {uintptr_t{0}, uintptr_t{7}, handle_ ^ 0x100u, handle_ ^ 0x10000000u}) {
        EXPECT_EQ(pm::MidiInStart(bad), MMSYSERR_INVALHANDLE) << bad;
        EXPECT_EQ(pm::MidiInStop(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiInReset(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(pm::MidiInClose(bad), MMSYSERR_INVALHANDLE);
    }
    uintptr_t h = 0;
    EXPECT_EQ(pm::MidiInOpen(&h, 0, &Record, 0, 0x00010000 /* window callback */), 10u /* INVALFLAG */);
    EXPECT_EQ(h, 0u);
}

// A peer goes away under an open output and an open input and comes back
// with ports of the same names (as a network master does): sends meanwhile
// are dropped, and both connect again by themselves.
TEST(JackReconnect, OpenPortsConnectAgainToAPeerWhosePortsComeBack) {
    const std::string name = Unique("again");
    auto peer = std::make_unique<Peer>(name);
    const std::string in = peer->AddInput("in");
    const std::string out = peer->AddOutput("out");
    peer->Activate();
    auto inputNumber = [&] {
        const auto inputs = Expected(jackpeer::ListWithJackLsp().midiOutputs);
        const auto it = std::find(inputs.begin(), inputs.end(), out);
        return it == inputs.end() || pm::MidiInGetNumDevs() != inputs.size() ? -1 : int(it - inputs.begin());
    };
    ASSERT_TRUE(WaitUntil([&] { return OutputNumber(in) >= 0 && inputNumber() >= 0; }, 3000));
    uintptr_t o = 0, i = 0;
    Recorder rec;
    ASSERT_EQ(pm::MidiOutOpen(&o, uint32_t(OutputNumber(in)), 0, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiInOpen(&i, uint32_t(inputNumber()), &Record, reinterpret_cast<uintptr_t>(&rec),
                             CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(pm::MidiInStart(i), MMSYSERR_NOERROR);

    peer.reset();
    ASSERT_TRUE(WaitUntil([&] { return OutputNumber(in) < 0; }, 3000));
    EXPECT_EQ(pm::MidiOutShortMsg(o, 0x403C90), MMSYSERR_NOERROR);  // to nobody

    peer = std::make_unique<Peer>(name);
    ASSERT_EQ(peer->AddInput("in"), in);
    ASSERT_EQ(peer->AddOutput("out"), out);
    peer->Activate();
    jack_port_t* back = jack_port_by_name(peer->client(), in.c_str());
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return jack_port_connected(back) > 0 && peer->OutputConnected(0); }, 3000))
        << "our ports did not connect again";
    ASSERT_EQ(pm::MidiOutShortMsg(o, 0x403E90), MMSYSERR_NOERROR);
    ASSERT_TRUE(peer->Send(0, peer->Now() + 20'000, {0x91, 0x40, 0x50}));
    ASSERT_TRUE(WaitUntil([&] { return peer->ReceivedCount() >= 1 && rec.data.load() >= 1; }, 3000));
    EXPECT_EQ(Bytes(peer->Received()), std::vector<std::string>{Hex({0x90, 0x3E, 0x40})});
    ASSERT_EQ(rec.Data().size(), 1u);
    EXPECT_EQ(rec.Data()[0].p1, 0x504091u);
    EXPECT_EQ(pm::MidiInClose(i), MMSYSERR_NOERROR);
    EXPECT_EQ(pm::MidiOutClose(o), MMSYSERR_NOERROR);
}

// Exit 75 when a failure may be JACK's own loss (an xrun was logged).
class XrunWatch : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { before_ = gWatch->Xruns(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (gWatch->Xruns() != before_)
            printf("  (%d xruns during %s)\n", gWatch->Xruns() - before_, info.name());
        if (info.result()->Failed() && gWatch->Xruns() != before_) nearXrun = true;
    }
    bool nearXrun = false;

private:
    int before_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<Peer> watch;
    try {
        watch = std::make_unique<Peer>(Unique("xrun-watch"));
        watch->Activate();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s (run through scripts/test-jack.sh)\n", e.what());
        return 2;
    }
    gWatch = watch.get();
    auto* listener = new XrunWatch;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    const int rc = RUN_ALL_TESTS();
    if (rc != 0) printf("xruns during the run: %d\n", watch->Xruns());
    const bool retry = rc != 0 && listener->nearXrun;
    watch.reset();
    return retry ? 75 : rc;
}
