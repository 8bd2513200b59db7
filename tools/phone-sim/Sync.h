#pragma once

// The phone's side of staying in step with the DAW: its own transport (a tempo map over the
// mix's stream frames, which the groove's rhythm follows), the notes its lanes play sent as
// PhoneNotes, its transport sent as PhoneTransport, LaneLag reports when asked for, and the
// DAW's transport followed from DawTransport.

#include <cstdint>
#include <string>
#include <vector>

struct SyncOptions
{
    bool notes = true; // send PhoneNotes for what the lanes play
    double transportEvery = 0.1; // seconds between PhoneTransport messages; 0: never
    double lagReportEvery = 0.0; // seconds between LaneLag reports; 0: never
    bool follow = true; // follow DawTransport
};

const char* syncUsage();
bool parseSyncOption (const std::string& arg, const std::string& value, SyncOptions& options);

class PhoneSync
{
public:
    PhoneSync (const SyncOptions& options, double rate, int laneLag);

    // A new session whose frame 0 is at this phone-clock time (nanoseconds).
    void start (uint64_t clockAtFrameZero);

    // The beat at a mix frame and the bar length; false while the transport is stopped.
    bool beatAt (int64_t frame, double& beat, double& tempo, int& beatsPerBar) const;

    // Frames to send after the Audio packet of mix frames first .. first + count - 1.
    std::string framesAfterPacket (int64_t first, int count);

    // Acts on a frame from the plug-in; nextFrame is the first mix frame not yet produced,
    // where a change of the DAW's transport takes effect. Returns extra JSON fields for the
    // frame's log line (each starting with ", ").
    std::string onFrame (uint8_t type, const uint8_t* payload, size_t size, int64_t nextFrame);

private:
    struct Segment
    {
        int64_t frame;
        double beat;
        double tempo;
        bool playing;
        int beatsPerBar;
    };

    const Segment& segmentAt (int64_t frame) const;
    uint64_t clockOf (int64_t frame) const;
    void note (std::string& records, int& count, int64_t frame, uint8_t lane, uint8_t status, uint8_t data1, uint8_t data2) const;

    SyncOptions options;
    double rate;
    int laneLag;
    uint64_t clockStart = 0;
    std::vector<Segment> segments;

    struct PendingOff
    {
        int64_t frame;
        uint8_t lane, status, data1;
    };
    std::vector<PendingOff> pendingOffs;
    bool loopsHeld = false;
    int64_t nextTransportFrame = 0;
    int64_t nextLagFrame = 0;
};
